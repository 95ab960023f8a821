// Loads an image from another local server under each name given: ?other=<port>&names=a,b.
var query = new URLSearchParams(location.search);
var other = query.get("other");
query.get("names").split(",").forEach(function (name) {
  var image = document.createElement("img");
  image.src = "http://" + name + ":" + other + "/from-" + name + ".png";
  document.body.appendChild(image);
});
