// Runs the checks of the desktop host's test in order and reports each result to the
// application ("fixture_report"), which prints it for the test.
(function () {
  "use strict";
  var bridge = window.__ORVEX__;
  var status = document.getElementById("status");

  function report(key, value) {
    status.textContent = key;
    return bridge.invoke("fixture_report", { key: key, value: value === undefined ? null : value });
  }

  function settle(promise) {
    return promise.then(
      function (value) { return { ok: value }; },
      function (error) { return { err: String(error) }; }
    );
  }

  // The bound of every wait for an event: the event ends the wait, and the bound only turns a
  // lost one into a report. It holds beside other suites on two cores kept busy by four
  // more loops, where the clip's play and seeks took over 60 s.
  var kEventLimit = 120000;

  function delay(ms) {
    return new Promise(function (resolve) { setTimeout(resolve, ms); });
  }

  function withTimeout(promise, ms, what) {
    return Promise.race([promise, delay(ms).then(function () { return { timeout: what }; })]);
  }

  function commands() {
    var version = settle(bridge.invoke("updater_get_version"));
    var unknown = settle(bridge.invoke("no_such_command", { a: 1 }));
    var set = settle(bridge.invoke("set_clip_sound_enabled", { enabled: false }));
    var badArgs = settle(bridge.invoke("set_clip_sound_enabled", { enabled: "no" }));
    var thrown = settle(bridge.invoke("fixture_throw"));
    return Promise.all([version, unknown, set, badArgs, thrown]).then(function (r) {
      return settle(bridge.invoke("get_clip_sound_enabled")).then(function (after) {
        return report("commands", { version: r[0], unknown: r[1], set: r[2], badArgs: r[3], thrown: r[4],
                                    after: after });
      });
    });
  }

  function eventRoundTrip() {
    var received = new Promise(function (resolve) {
      bridge.listen("fixture-echoed", function (e) { resolve(e.payload); });
    });
    var answered = settle(bridge.invoke("fixture_echo", { text: "hello from the page" }));
    return Promise.all([answered, withTimeout(received, kEventLimit, "event")]).then(function (r) {
      return report("event", { answer: r[0], payload: r[1] });
    });
  }

  function binaryAnswer() {
    return bridge.invoke("fixture_bytes").then(function (buffer) {
      var bytes = new Uint8Array(buffer);
      return report("bytes", {
        kind: Object.prototype.toString.call(buffer),
        length: bytes.length,
        head: Array.from(bytes.slice(0, 4)),
        at256: bytes[256],
      });
    }).then(function () {
      // An open file's bytes, asked for as a request (the answer streams from the file).
      return bridge.invoke("fixture_file", {}, { request: true });
    }).then(function (buffer) {
      var bytes = new Uint8Array(buffer);
      var wrong = bytes.findIndex(function (b, i) { return b !== i % 251; });
      return report("fileBytes", { kind: Object.prototype.toString.call(buffer), length: bytes.length, firstWrong: wrong });
    });
  }

  // Bytes as an argument: a Uint8Array (posted as a form), a plain array (JSON, refused: bytes
  // come as a form's parts only), one over the cap, and a form posted to the host's /invoke.
  function byteArguments() {
    var bytes = new Uint8Array(70000);
    for (var i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 256;
    bytes.set([0x1a, 0x45, 0xdf, 0xa3]); // a WebM file's first bytes
    var edit = settle(bridge.invoke("save_rendered_edit", { bytes: bytes, projectName: "page bytes",
                                                            extension: "webm" }));
    var font = settle(bridge.invoke("import_custom_font", { fileName: "Page Font.ttf",
                                                            bytes: bytes.slice(0, 1000) }));
    var plain = settle(bridge.invoke("import_custom_font", { fileName: "Plain Font.ttf",
                                                             bytes: Array.from(bytes.subarray(0, 1000)) }));
    var tooLarge = settle(bridge.invoke("import_custom_font", { fileName: "big.ttf",
                                                                bytes: new Uint8Array(26214401) }));
    // A form posted by hand, written out as bytes (as the bridge does): the host takes it as a
    // call with bytes. One the engine writes (a FormData with a file) is refused, not read.
    function post(body, type) {
      return fetch("orvex://localhost/invoke/save_rendered_edit?call=9", {
        method: "POST", body: body, headers: type ? { "Content-Type": type } : {} }).then(
        function (res) {
          return res.text().then(function (text) { return { status: res.status, body: text }; });
        },
        function (e) { return { failed: String(e) }; });
    }
    var text = "--fixture\r\nContent-Disposition: form-data; name=\"bytes\"; filename=\"blob\"\r\n\r\n" +
      "\x1a\x45\xdf\xa3\x00\r\n--fixture\r\nContent-Disposition: form-data; name=\"args\"\r\n\r\n" +
      JSON.stringify({ projectName: "posted bytes", extension: "webm" }) + "\r\n--fixture--\r\n";
    var written = Uint8Array.from(text, function (c) { return c.charCodeAt(0); });
    var form = new FormData();
    form.append("bytes", new Blob([bytes.subarray(0, 5)]));
    form.append("args", "{}");
    var posted = post(written, "multipart/form-data; boundary=fixture");
    var engineForm = posted.then(function () { return post(form); });
    return Promise.all([edit, font, tooLarge, posted, engineForm, plain]).then(function (r) {
      return report("byteArguments", { edit: r[0], font: r[1], tooLarge: r[2], posted: r[3], engineForm: r[4],
                                       plain: r[5] });
    });
  }

  function storage(info) {
    var before = localStorage.getItem("orvex-fixture");
    localStorage.setItem("orvex-fixture", "written by run " + info.run);
    return report("storage", { before: before, origin: location.origin });
  }

  function fetchStatus(url, headers) {
    return fetch(url, { headers: headers || {} }).then(
      function (r) {
        return r.arrayBuffer().then(function (body) {
          return { status: r.status, length: body.byteLength, range: r.headers.get("Content-Range"),
                   type: r.headers.get("Content-Type") };
        });
      },
      function (e) { return { failed: String(e) }; }
    );
  }

  function assets(info) {
    var src = bridge.convertFileSrc(info.video);
    return Promise.all([
      fetchStatus(src, { Range: "bytes=10-19" }),
      fetchStatus(src),
      fetchStatus(bridge.convertFileSrc("/no/such/file.mp4")),
      fetchStatus("orvex://localhost/missing-page.html"),
    ]).then(function (r) {
      return report("assets", { src: src, range: r[0], whole: r[1], missingFile: r[2], missingPage: r[3] });
    });
  }

  function once(target, name) {
    return new Promise(function (resolve) {
      target.addEventListener(name, function handler() {
        target.removeEventListener(name, handler);
        resolve();
      });
    });
  }

  function nextFrames() {
    return new Promise(function (resolve) {
      requestAnimationFrame(function () { requestAnimationFrame(resolve); });
    });
  }

  // The centre pixel of the video's picture drawn on a canvas; none (transparent) until
  // the player has a frame to give.
  function centrePixel(v) {
    var canvas = document.createElement("canvas");
    canvas.width = v.videoWidth;
    canvas.height = v.videoHeight;
    var context = canvas.getContext("2d");
    context.drawImage(v, 0, 0);
    var p = context.getImageData(canvas.width / 2, canvas.height / 2, 1, 1).data;
    return p[3] === 0 ? null : [p[0], p[1], p[2]];
  }

  // The picture the video shows once it has seeked to `time` (tries for up to 60 s).
  function colourAt(v, time) {
    var seeked = once(v, "seeked");
    v.currentTime = time;
    function attempt(left) {
      return nextFrames().then(function () {
        var pixel = centrePixel(v);
        if (pixel || left === 0) return pixel;
        return delay(100).then(function () { return attempt(left - 1); });
      });
    }
    return seeked.then(function () { return attempt(600); });
  }

  function video(info) {
    var v = document.createElement("video");
    v.muted = true;
    v.preload = "auto";
    document.getElementById("media").appendChild(v);
    var failed = once(v, "error").then(function () { return { error: v.error && v.error.code }; });
    var metadata = once(v, "loadedmetadata");
    v.src = bridge.convertFileSrc(info.video);
    var played = metadata
      .then(function () { var p = once(v, "playing"); v.play(); return p; })
      .then(function () { return once(v, "timeupdate"); })
      .then(function () { v.pause(); return colourAt(v, 4); })
      .then(function (late) {
        return colourAt(v, 1).then(function (early) {
          return { duration: v.duration, width: v.videoWidth, early: early, late: late };
        });
      });
    return withTimeout(Promise.race([played, failed]), kEventLimit, "video").then(function (r) {
      return report("video", r);
    });
  }

  // A frame the page makes itself (an opaque origin) must not reach the application:
  // it tells the page what it found and tries to call the application itself. A frame
  // of another origin must not load at all (the test's web server sees no request).
  function frames(info) {
    var got = new Promise(function (resolve) {
      window.addEventListener("message", function (e) {
        if (e.data && e.data.frame === "data") resolve({ origin: e.origin, found: e.data.found });
      });
    });
    var probe =
      "<script>var found={webkit:typeof window.webkit,bridge:typeof window.__ORVEX__};" +
      "try{window.webkit.messageHandlers.orvex.postMessage(JSON.stringify({id:4242,name:'fixture_report'," +
      "args:{key:'from-frame',value:location.href}}))}catch(e){}" +
      "try{parent.__ORVEX__.invoke('fixture_report',{key:'from-frame-parent'})}catch(e){found.parent=String(e.name)}" +
      "parent.postMessage({frame:'data',found:found},'*');<\/script>";
    var data = document.createElement("iframe");
    data.src = "data:text/html," + encodeURIComponent(probe);
    var web = document.createElement("iframe");
    web.src = info.web + "/frame";
    document.body.appendChild(data);
    document.body.appendChild(web);
    return withTimeout(got, kEventLimit, "frames")
      .then(function (r) { return delay(1000).then(function () { return r; }); })
      .then(function (r) { return report("frames", r); });
  }

  // A page that loads the application's script and image, a local file's image and a
  // local clip, then posts what became of each: "ran" or "loaded", else "refused" (a
  // refused script fires no event: it just never runs).
  function loadsProbe(info, name) {
    var on = function (key, loaded) {
      return " " + loaded + "=\"loads." + key + "='loaded'\" onerror=\"loads." + key + "='refused'\"";
    };
    var waited = ["image"];
    var html = "<script>var loads={};<\/script><script src='orvex://localhost/probe.js'><\/script>" +
      "<img src='orvex://localhost/mark.svg'" + on("image", "onload") + ">";
    if (info.image) {
      waited.push("file");
      html += "<img src='" + bridge.convertFileSrc(info.image) + "'" + on("file", "onload") + ">";
    }
    if (info.video) {
      waited.push("video");
      html += "<video preload=auto src='" + bridge.convertFileSrc(info.video) + "'" +
        on("video", "onloadedmetadata") + "></video>";
    }
    // A video does not hold the page's load event back: up to 10 s for every answer.
    return html + "<script>var left=1200;function done(){" +
      "if(Object.keys(loads).length<" + waited.length + "&&left-->0)return setTimeout(done,50);" +
      "loads.script=window.orvexProbe||'refused';parent.postMessage({probe:'" + name + "',loads:loads},'*')}" +
      "addEventListener('load',done)<\/script>";
  }

  // What a frame of the application's own origin (srcdoc) and one of an opaque origin
  // (data:) load of the application's origin and of local files.
  function loads(info) {
    var found = {};
    var got = new Promise(function (resolve) {
      window.addEventListener("message", function (e) {
        if (!e.data || !e.data.probe) return;
        found[e.data.probe] = e.data.loads;
        if (found.own && found.data) resolve(found);
      });
    });
    var own = document.createElement("iframe");
    own.srcdoc = loadsProbe(info, "own");
    var data = document.createElement("iframe");
    data.src = "data:text/html," + encodeURIComponent(loadsProbe(info, "data"));
    [own, data].forEach(function (frame) {
      frame.style.display = "none";
      document.body.appendChild(frame);
    });
    return withTimeout(got, kEventLimit, "loads").then(function (r) { return report("loads", r); });
  }

  function painted() {
    return nextFrames().then(function () { return report("painted", true); });
  }

  // Last: the page tries to leave the application's origin.
  function leave(info) {
    var popup = window.open(info.web + "/popup", "_blank");
    location.href = info.web + "/top";
    return delay(2000).then(function () {
      return report("left", { popup: popup === null ? null : "opened", location: location.href });
    });
  }

  if (!bridge) return;
  report("bridge", { label: bridge.window.label, transport: window.__ORVEX_TRANSPORT__, origin: location.origin })
    .then(function () { return bridge.invoke("fixture_info"); })
    .then(function (info) {
      return commands()
        .then(eventRoundTrip)
        .then(binaryAnswer)
        .then(byteArguments)
        .then(function () { return storage(info); })
        .then(function () { return assets(info); })
        .then(function () { return video(info); })
        .then(function () { return frames(info); })
        .then(function () { return loads(info); })
        .then(painted)
        .then(function () { return leave(info); });
    })
    .then(function () { return report("done", true); })
    .catch(function (e) { return report("failed", String(e)); });
})();
