// The camera of the Recorder tab's webcam layers: one shared stream (video only), opened
// when a visible camera layer is drawn and stopped once none is on the stage or the tab
// is left; layers drawn together wait on one open.
// Needs: state.sceneSources, state.activeTab. Its state is
// `state.camera`. Plain page-global functions; the page's single thread.
// Prefix: cam.
// Provides: ensureWebcamStreamForVideo, camHolds, camReleaseIfUnused.

state.camera = {
  activeWebcamStream: null,
  pending: null, // the open in flight, shared by every layer that asks meanwhile
};

function camLive(stream) {
  return !!stream && stream.getVideoTracks().some((t) => t.readyState === "live");
}

function camNeeded() {
  return state.activeTab === "recorder" && state.sceneSources.some((s) => s.type === "video_device" && s.visible);
}

// Whether the video element shows the open stream already.
function camHolds(video) {
  const stream = state.camera.activeWebcamStream;
  return camLive(stream) && video.srcObject === stream;
}

function camOpen() {
  const cam = state.camera;
  if (camLive(cam.activeWebcamStream)) return Promise.resolve(cam.activeWebcamStream);
  if (!cam.pending) {
    cam.pending = navigator.mediaDevices.getUserMedia({ video: true, audio: false }).then((stream) => {
      cam.pending = null;
      cam.activeWebcamStream = stream;
      camReleaseIfUnused(); // the layer went, or the tab was left, while the camera opened
      return stream;
    }, (err) => {
      cam.pending = null;
      throw err;
    });
  }
  return cam.pending;
}

function camReleaseIfUnused() {
  const cam = state.camera;
  if (!cam.activeWebcamStream || camNeeded()) return;
  for (const track of cam.activeWebcamStream.getTracks()) track.stop();
  cam.activeWebcamStream = null;
}

// Attaches the shared stream to `video` and plays it; false when there is no camera to open.
async function ensureWebcamStreamForVideo(video) {
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== "function") return false;
  let stream;
  try {
    stream = await camOpen();
  } catch (e) {
    return false; // any refusal: no device, no permission, unmet constraints
  }
  if (video.srcObject !== stream) video.srcObject = stream;
  video.play().catch(() => {});
  return true;
}
