// The page side of the application, given to the application's own pages only:
// commands (invoke), events (listen), URLs of local files (convertFileSrc) and the
// page's own window. One message channel for every host; only the transport differs,
// chosen by the host before this script runs:
//   window.__ORVEX_TRANSPORT__ = "websocket"  the http host: ws(s)://<host>/ws?window=<label>
//   window.__ORVEX_TRANSPORT__ = "webkit"     the desktop host: postMessage out,
//                                              __receive / __receiveBinary in
// Page -> host: {"id":n,"name":"<command>","args":{...}}; a call with arguments given as
// bytes, or one made with invoke(name, args, {request: true}), is a form POSTed to
// /invoke/<command>?window=<label>&call=<n> of the page's origin instead (an "args" part, a
// file part a byte argument), whose body is the answer as the socket would frame it.
// Host -> page: {"id":n,"ok":value} | {"id":n,"err":"text"} | {"event":"name","payload":value},
// and raw answers as binary: an 8-byte little-endian id, then the bytes (over the
// webkit transport: __receiveBinary(id, base64)). Every call is answered once.
// Over the websocket transport only: {"goto":"<address>"} before the host closes the socket
// of a destroyed window names the page of the window now shown, which this page then loads.
// A page whose socket closes otherwise says so on screen: its window was closed, or the
// application ended.
(function () {
  "use strict";
  if (window.__ORVEX__) return;

  var transportName = window.__ORVEX_TRANSPORT__ === "webkit" ? "webkit" : "websocket";
  var label = typeof window.__ORVEX_WINDOW__ === "string" ? window.__ORVEX_WINDOW__ : "main";
  var nextId = 1;
  var calls = new Map(); // id -> {resolve, reject, sent}
  var listeners = new Map(); // event name -> Set of handlers
  var movedTo = null; // the address the host named for this page once its window went

  function take(id) {
    var call = calls.get(id);
    if (call) calls.delete(id);
    return call;
  }

  function fail(id, text) {
    var call = take(id);
    if (call) call.reject(text);
  }

  function dispatchEvent(name, payload) {
    var handlers = listeners.get(name);
    if (!handlers) return;
    Array.from(handlers).forEach(function (handler) {
      try {
        handler({ event: name, payload: payload });
      } catch (e) {
        console.error("orvex: a listener of " + name + " failed", e);
      }
    });
  }

  function receive(message) {
    var m = message;
    if (typeof m === "string") {
      try {
        m = JSON.parse(m);
      } catch (e) {
        return;
      }
    }
    if (!m || typeof m !== "object") return;
    if (typeof m.event === "string") return dispatchEvent(m.event, m.payload);
    if (typeof m.goto === "string") {
      movedTo = m.goto;
      return;
    }
    var call = take(m.id);
    if (!call) return;
    if (Object.prototype.hasOwnProperty.call(m, "err")) call.reject(String(m.err));
    else call.resolve(m.ok === undefined ? null : m.ok);
  }

  function receiveBinary(id, buffer) {
    var call = take(id);
    if (call) call.resolve(buffer);
  }

  function receiveBinaryFrame(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 8) return;
    var view = new DataView(buffer);
    var id = view.getUint32(0, true) + view.getUint32(4, true) * 4294967296;
    receiveBinary(id, buffer.slice(8));
  }

  function base64ToBuffer(text) {
    // The engine's own decoder where it has one: several times faster on a clip's bytes.
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text).buffer;
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes.buffer;
  }

  // A notice over the whole page, set as text: the page is no longer connected.
  function showNotice(title, detail) {
    if (!document.body || typeof document.createElement !== "function") return;
    var box = document.createElement("div");
    box.id = "orvex-ended-notice";
    box.setAttribute("role", "alert");
    box.style.cssText = "position:fixed;inset:0;z-index:2147483647;display:flex;flex-direction:column;" +
      "align-items:center;justify-content:center;gap:10px;padding:24px;text-align:center;" +
      "background:rgba(7,6,13,0.94);color:#f6f6fb;font:14px system-ui,sans-serif;";
    var head = document.createElement("strong");
    head.style.fontSize = "20px";
    head.textContent = title;
    var text = document.createElement("span");
    text.style.color = "#b6b4cf";
    text.textContent = detail;
    box.appendChild(head);
    box.appendChild(text);
    document.body.appendChild(box);
  }

  // Calls wait in a queue until the socket is open. The socket is never opened again
  // once it closes: the host closed the window or ended, or it refused this page (a
  // page left open from an earlier run holds a token that is no longer good), and a
  // new socket would fare no better. Every call waiting, sent, or made later is then
  // rejected with the reason.
  function websocketTransport() {
    var socket = null;
    var queue = []; // [{id, text}] not sent yet
    var ended = null; // why calls are rejected, once the socket is gone

    function url() {
      var scheme = location.protocol === "https:" ? "wss://" : "ws://";
      return scheme + location.host + "/ws?window=" + encodeURIComponent(label);
    }

    function sendNow(item) {
      var call = calls.get(item.id);
      if (!call) return;
      call.sent = true;
      socket.send(item.text);
    }

    function end(reason) {
      ended = reason;
      socket = null;
      queue = [];
      calls.forEach(function (call, id) {
        fail(id, reason);
      });
    }

    function connect() {
      var ws;
      var opened = false;
      try {
        ws = new WebSocket(url());
      } catch (e) {
        return end("the application is not reachable: " + String((e && e.message) || e));
      }
      ws.binaryType = "arraybuffer";
      ws.onopen = function () {
        opened = true;
        socket = ws;
        while (queue.length && socket === ws) sendNow(queue.shift());
      };
      ws.onmessage = function (e) {
        if (typeof e.data === "string") receive(e.data);
        else receiveBinaryFrame(e.data);
      };
      // A refused handshake shows as an error, then a close (some WebSocket classes
      // give only the error); the first one ends the transport.
      ws.onerror = function () {
        if (!opened) lost({ code: 1006, reason: "" });
      };
      ws.onclose = lost;
      function lost(e) {
        if (ended) return;
        if (!opened)
          return end("the application refused this page (it may be left from an earlier run): open it again from the application");
        if (e.code === 1000) {
          end("the application closed this window");
          if (movedTo) location.replace(movedTo);
          else showNotice("This window was closed", "Orvex closed this window.");
          return;
        }
        // Going away (1001) is the application ending; a connection dropped on this
        // machine (1006) is the program gone as well.
        end(e.code === 1001 ? "the application has ended" :
          "the connection to the application closed" + (e.reason ? ": " + e.reason : ""));
        showNotice("Orvex has ended", "This page is no longer connected. Start Orvex again, then open the " +
          "address it lists for this window.");
      }
    }

    connect();
    return {
      post: function (id, name, args) {
        if (ended) return fail(id, ended);
        postCall(id, name, args, function () {
          return ended;
        });
      },
      send: function (id, text) {
        if (ended) fail(id, ended);
        else if (socket && socket.readyState === WebSocket.OPEN) sendNow({ id: id, text: text });
        else queue.push({ id: id, text: text });
      },
    };
  }

  // A call with byte arguments goes as a form to POST /invoke/<name> of the page's own origin
  // instead (either host), its bytes as file parts: the engine streams those, where one
  // socket or script message costs the bytes' base64 and moves several times slower. The
  // same page, cookie and window label; `ended` tells why the transport is gone, if it is.
  function postCall(id, name, args, ended) {
    var form = new FormData();
    var parts = [];
    var plain = {};
    Object.keys(args).forEach(function (key) {
      if (!isBytes(args[key])) plain[key] = args[key];
      else if (transportName === "webkit") parts.push([key, args[key]]);
      else form.append(key, new Blob([args[key]]));
    });
    form.append("args", JSON.stringify(plain));
    parts.push(["args", new TextEncoder().encode(JSON.stringify(plain))]);
    var request = { method: "POST", body: form, credentials: "same-origin" };
    // WebKitGTK hands a scheme request a body of plain bytes, but fails on one that holds
    // blobs (a FormData's files): its form is written out here instead, one copy of the bytes.
    if (transportName === "webkit") {
      var boundary = "orvex-" + Array.from(crypto.getRandomValues(new Uint8Array(16)), function (b) {
        return (b + 256).toString(16).slice(1);
      }).join("");
      request.body = multipartBody(parts, boundary);
      request.headers = { "Content-Type": "multipart/form-data; boundary=" + boundary };
    }
    calls.get(id).sent = true;
    fetch(location.origin + "/invoke/" + encodeURIComponent(name) + "?window=" + encodeURIComponent(label) +
      "&call=" + id, request)
      .then(function (res) {
        if (!res.ok) {
          return res.text().then(function (text) {
            fail(id, text || "the application answered " + res.status);
          });
        }
        // A value or an error comes framed as on the socket, under this call's id; bytes come
        // as they are, the answer of this call (no head to cut off, which would copy them all).
        var binary = (res.headers.get("Content-Type") || "").indexOf("application/octet-stream") === 0;
        return (binary ? res.arrayBuffer() : res.text()).then(function (body) {
          if (binary) receiveBinary(id, body);
          else receive(body);
          fail(id, "the application's answer could not be read");
        });
      })
      .catch(function (e) {
        fail(id, ended() || "the application is not reachable: " + String((e && e.message) || e));
      });
  }

  // The multipart/form-data body of [name, bytes] parts, as a browser writes a form's files.
  function multipartBody(parts, boundary) {
    var encoder = new TextEncoder();
    var pieces = [];
    parts.forEach(function (part) {
      var name = part[0].replace(/"/g, "%22").replace(/\r/g, "%0D").replace(/\n/g, "%0A");
      pieces.push(encoder.encode("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
        "\"; filename=\"blob\"\r\nContent-Type: application/octet-stream\r\n\r\n"));
      var bytes = part[1];
      pieces.push(bytes instanceof ArrayBuffer ? new Uint8Array(bytes)
        : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
      pieces.push(encoder.encode("\r\n"));
    });
    pieces.push(encoder.encode("--" + boundary + "--\r\n"));
    var body = new Uint8Array(pieces.reduce(function (n, p) { return n + p.length; }, 0));
    pieces.reduce(function (at, p) {
      body.set(p, at);
      return at + p.length;
    }, 0);
    return body;
  }

  function webkitTransport() {
    return {
      post: function (id, name, args) {
        postCall(id, name, args, function () {
          return null;
        });
      },
      send: function (id, text) {
        var handlers = window.webkit && window.webkit.messageHandlers;
        if (!handlers || !handlers.orvex) return fail(id, "the application is not reachable");
        calls.get(id).sent = true;
        handlers.orvex.postMessage(text);
      },
    };
  }

  var transport = transportName === "webkit" ? webkitTransport() : websocketTransport();

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // Whether some argument of a call's argument object is given as bytes.
  function hasBytes(args) {
    return !!args && typeof args === "object" && !Array.isArray(args) && Object.keys(args).some(function (k) {
      return isBytes(args[k]);
    });
  }

  // A byte argument goes only in a form (postsCall); one named "args" would take the form's
  // part for the others.
  function callText(id, name, args) {
    if (hasBytes(args)) throw new Error("a byte argument may not be named \"args\"");
    return JSON.stringify({ id: id, name: String(name), args: args === undefined ? {} : args });
  }

  // Whether a call goes as a form: one whose arguments hold bytes (but for one named "args"),
  // or one asked to with {request: true} (a large answer in bytes: the engine receives a
  // request's body off the page's thread, where it assembles a message on it).
  function postsCall(args, options) {
    if (args && isBytes(args.args)) return false;
    return hasBytes(args) || !!(options && options.request);
  }

  function invoke(name, args, options) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      if (postsCall(args, options)) {
        calls.set(id, { resolve: resolve, reject: reject, sent: false });
        try {
          transport.post(id, String(name), args);
        } catch (e) {
          fail(id, String((e && e.message) || e));
        }
        return;
      }
      var text;
      try {
        text = callText(id, name, args);
      } catch (e) {
        reject(String((e && e.message) || e));
        return;
      }
      calls.set(id, { resolve: resolve, reject: reject, sent: false });
      transport.send(id, text);
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("the handler must be a function");
    var handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    // Each listen gets its own entry, so one function listened twice unlistens once.
    var entry = function (e) {
      handler(e);
    };
    handlers.add(entry);
    return Promise.resolve(function unlisten() {
      handlers.delete(entry);
      if (handlers.size === 0 && listeners.get(event) === handlers) listeners.delete(event);
    });
  }

  function convertFileSrc(path) {
    var encoded = encodeURIComponent(String(path));
    if (transportName === "webkit") return "orvex://localhost/asset/" + encoded;
    return location.origin + "/asset/" + encoded;
  }

  function windowCall(action, args) {
    return function () {
      return invoke("__window:" + action, args ? args.apply(null, arguments) : {});
    };
  }

  var api = {
    invoke: invoke,
    listen: listen,
    convertFileSrc: convertFileSrc,
    window: {
      label: label,
      minimize: windowCall("minimize"),
      toggleMaximize: windowCall("toggle_maximize"),
      close: windowCall("close"),
      hide: windowCall("hide"),
      show: windowCall("show"),
      startDragging: windowCall("start_dragging"),
      setIgnoreCursorEvents: windowCall("set_ignore_cursor_events", function (on) {
        return { ignore: !!on };
      }),
      setShape: windowCall("set_shape", function (rects) {
        return { rects: rects };
      }),
    },
    __receive: receive,
    __receiveBinary: function (id, base64) {
      receiveBinary(id, base64ToBuffer(base64));
    },
  };
  Object.defineProperty(window, "__ORVEX__", { value: api, writable: false, configurable: false });

  // Drag regions: a primary press directly on an element marked data-orvex-drag-region
  // (not on a child such as a button) moves the window; a double click maximises it.
  function onDragRegion(e) {
    return e.button === 0 && e.target instanceof Element && e.target.hasAttribute("data-orvex-drag-region");
  }
  function ignore() {}
  document.addEventListener("mousedown", function (e) {
    if (onDragRegion(e) && e.detail <= 1) api.window.startDragging().catch(ignore);
  });
  document.addEventListener("dblclick", function (e) {
    if (onDragRegion(e)) api.window.toggleMaximize().catch(ignore);
  });

  // Window shape: the elements marked data-orvex-window-shape are all that the page
  // paints of its transparent window. Their boxes as laid out (without transforms, so a
  // card that slides in is taken where it comes to rest) with their corner radius go to
  // the host once the page has loaded and again whenever one changes size; where no
  // compositor draws transparency, the host shows the window in that shape only.
  function layoutBox(element) {
    var x = 0;
    var y = 0;
    for (var e = element; e; e = e.offsetParent) {
      x += e.offsetLeft;
      y += e.offsetTop;
    }
    var radius = parseFloat(getComputedStyle(element).borderTopLeftRadius) || 0;
    return { x: x, y: y, width: element.offsetWidth, height: element.offsetHeight, radius: radius };
  }
  function followShape() {
    if (typeof document.querySelectorAll !== "function" || typeof ResizeObserver !== "function") return;
    var marked = Array.prototype.slice.call(document.querySelectorAll("[data-orvex-window-shape]"));
    if (marked.length === 0) return;
    var sent = "";
    var observer = new ResizeObserver(function () {
      var rects = marked.filter(function (e) { return e.isConnected; }).map(layoutBox);
      var text = JSON.stringify(rects);
      if (text === sent) return;
      sent = text;
      api.window.setShape(rects).catch(ignore);
    });
    marked.forEach(function (e) {
      observer.observe(e, { box: "border-box" });
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", followShape);
  else followShape();
})();
