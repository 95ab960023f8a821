// The update server's host name the side pages name in their texts (the build's default
// update host). Plain page-global constant; the page's single thread.
const ORVEX_UPDATE_HOST_NAME = "updates.orvex.app";
