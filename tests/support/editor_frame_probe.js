// A probe of the editor's drawing filter, run in the main page of either engine (headless
// Chromium through page.evaluate, WebKitGTK through the desktop host's test hook, as
// `return <this expression>`): one frame of the first listed clip, played from its asset
// address, is drawn into the compositor's drawing canvas plain, graded (the noir look, a
// contrast grade) with a vignette, and graded with a vignette and a text layer. It answers
// whether the engine applies a drawing filter (edCompCanvasFilterWorks) and, per drawing,
// the mean colour spread of the centre (0 for grey), the mean brightness of a corner and of
// the centre, and how much the text changed its box; `ready` is false while the engine
// still hands over a blank frame for any of the drawings (try again).
(async () => {
  const W = 320;
  const H = 180;
  const clip = state.clips.find((c) => /\.mp4$/i.test(c.file_name)) || state.clips[0];
  const video = document.createElement("video");
  video.muted = true;
  video.crossOrigin = "anonymous";
  video.preload = "auto";
  video.style.cssText = "position:fixed;left:-5000px;top:0;width:320px;height:180px";
  document.body.appendChild(video);
  try {
    const loaded = new Promise((resolve, reject) => {
      video.addEventListener("loadeddata", resolve, { once: true });
      video.addEventListener("error", () => reject(new Error("the clip did not load")), { once: true });
    });
    video.src = convertFileSrc(clip.file_path);
    await loaded;
    await new Promise((resolve) => {
      video.addEventListener("seeked", resolve, { once: true });
      video.currentTime = 1;
    });
    const project = { adjust: { contrast: 10, vignette: 100 }, filter: { type: "noir", strength: 80 }, effect: { type: "none" } };
    const textBox = [W / 2 - 90, H - 60, 180, 44];
    const draw = (graded, withText) => {
      const canvas = edCompDrawingCanvas(W, H);
      const ctx = canvas.getContext("2d", { willReadFrequently: true });
      ctx.fillStyle = "#000";
      ctx.fillRect(0, 0, W, H);
      ctx.filter = graded ? computeEditorFilterString(project) || "none" : "none";
      ctx.drawImage(video, 0, 0, W, H);
      ctx.filter = "none";
      if (graded) {
        const g = ctx.createRadialGradient(W / 2, H / 2, 0.25 * W, W / 2, H / 2, 0.68 * W);
        g.addColorStop(0, "rgba(0,0,0,0)");
        g.addColorStop(1, "rgba(0,0,0,0.85)");
        ctx.fillStyle = g;
        ctx.fillRect(0, 0, W, H);
      }
      if (withText) {
        ctx.font = "700 36px sans-serif";
        ctx.textAlign = "center";
        ctx.textBaseline = "middle";
        ctx.fillStyle = "#ffffff";
        ctx.fillText("GG WP", W / 2, textBox[1] + textBox[3] / 2);
      }
      const data = ctx.getImageData(0, 0, W, H).data;
      canvas.remove();
      return data;
    };
    const region = (data, x0, y0, w, h, fn) => {
      let sum = 0;
      for (let y = y0; y < y0 + h; y++)
        for (let x = x0; x < x0 + w; x++) sum += fn((y * W + x) * 4, data);
      return sum / (w * h);
    };
    const luma = (i, d) => 0.299 * d[i] + 0.587 * d[i + 1] + 0.114 * d[i + 2];
    const spread = (i, d) => Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]);
    const facts = (data) => ({
      spread: region(data, 100, 50, 120, 60, spread),
      corner: region(data, 0, 0, 40, 24, luma),
      centre: region(data, 130, 70, 60, 40, luma),
    });
    // The seeked frame can reach a canvas a moment after "seeked" (seconds on a busy
    // machine): drawn until it has a picture, three seconds at most.
    let plainData = draw(false, false);
    for (let tries = 0; tries < 30 && facts(plainData).spread <= 20; tries++) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      plainData = draw(false, false);
    }
    const gradedData = draw(true, false);
    const textData = draw(true, true);
    const [bx, by, bw, bh] = textBox;
    const text = region(textData, bx, by, bw, bh, (i, d) => Math.abs(luma(i, d) - luma(i, gradedData)));
    const plain = facts(plainData);
    const graded = facts(gradedData);
    // A blank frame leaves the black fill: every drawing must have had a picture.
    const pictured = plain.spread > 20 && graded.centre > 0 && facts(textData).centre > 0;
    return { filterWorks: edCompCanvasFilterWorks(), ready: pictured, plain, graded, text };
  } finally {
    video.removeAttribute("src");
    video.load();
    video.remove();
  }
})()
