// Opens a frame of another local server under each name given: ?other=<port>&names=a,b.
// (Frames, as a browser layer's: the pages' policy lets pictures come over plain http
// only from the app itself.)
var query = new URLSearchParams(location.search);
var other = query.get("other");
query.get("names").split(",").forEach(function (name) {
  var frame = document.createElement("iframe");
  frame.src = "http://" + name + ":" + other + "/from-" + name + ".html";
  document.body.appendChild(frame);
});
