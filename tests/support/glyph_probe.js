// A probe of the fonts a page gets, run in the main page of either engine (headless
// Chromium through page.evaluate, WebKitGTK through the desktop host's test hook, as
// `return (<this expression>)(characters)`): each character is drawn on a canvas in the
// page's own font at 32 px and answered back when it draws nothing or draws exactly what an
// unassigned code point draws (the fallback box an engine shows when no font has the
// character). Answers {reference, boxes}: the ink of the reference box, and the characters
// that fell back.
((characters) => {
  const SIZE = 64;
  const canvas = document.createElement("canvas");
  canvas.width = SIZE;
  canvas.height = SIZE;
  const g = canvas.getContext("2d", { willReadFrequently: true });
  g.font = "32px " + getComputedStyle(document.body).fontFamily;
  g.textBaseline = "middle";
  const draw = (text) => {
    g.clearRect(0, 0, SIZE, SIZE);
    g.fillStyle = "#000";
    g.fillText(text, 8, SIZE / 2);
    return g.getImageData(0, 0, SIZE, SIZE).data;
  };
  const ink = (pixels) => {
    let n = 0;
    for (let i = 3; i < pixels.length; i += 4) if (pixels[i]) n++;
    return n;
  };
  const same = (a, b) => a.every((v, i) => v === b[i]);
  // Two unassigned code points: no font has them, so both draw the fallback box.
  const references = ["\u0378", "\u{2FFFD}"].map(draw);
  const boxes = characters.filter((c) => {
    const pixels = draw(c);
    return ink(pixels) === 0 || references.some((r) => same(r, pixels));
  });
  return { reference: ink(references[0]), referencesAgree: same(references[0], references[1]), boxes };
})
