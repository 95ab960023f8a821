// Loaded by the probes of the desktop host's test: proof that a page ran the
// application's script.
window.orvexProbe = "ran";
