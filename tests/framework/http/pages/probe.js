// Opens a frame of another local server under each name given, as a browser layer does:
// ?other=<port>&names=a,b.
var query = new URLSearchParams(location.search);
var other = query.get("other");
query.get("names").split(",").forEach(function (name) {
  var frame = document.createElement("iframe");
  frame.src = "http://" + name + ":" + other + "/from-" + name + ".html";
  document.body.appendChild(frame);
});
