// Loads an image from another local server, named both ways, given as ?other=<port>.
var other = new URLSearchParams(location.search).get("other");
["127.0.0.1", "localhost"].forEach(function (name) {
  var image = document.createElement("img");
  image.src = "http://" + name + ":" + other + "/from-" + name + ".png";
  document.body.appendChild(image);
});
