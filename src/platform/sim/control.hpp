#pragma once
// The virtual desktop's control: one JSON message in, one JSON answer out, given once the
// change is applied (for a key chord: once the keyboard hook has run for every key). The
// control socket speaks it line by line; tests call it in-process.
//
// Messages ({"op": ..., "id": optional, echoed in the answer}):
//   observe                                  the desktop, live Direct3D objects, captures,
//                                            sounds played, addresses opened, registry
//   front        window                      to the front and the foreground
//   resize       window, width, height, [x, y]
//   set_window   window, [visible, minimized, maximized, title, content]
//   close        window
//   open_window  window: {...}               answers the new handle
//   start_process process: {pid, image, protected}, [windows: [...]]
//   end_process  pid                         closes its windows
//   key_chord    keys: ["Alt", "F10"]        pressed in order, released in reverse
//   key          key, down
//   inject_failure call, code, [times]       e.g. "CreateTexture2D", "0x887A0005", 1
//   clear_failures
//   audio_endpoint, audio_session, audio_observe   the desktop's sound (audio/audio_control.cpp)
// `window` is a handle (number) or a title (the topmost window with exactly that title).
// Answers: {"ok": true, ...} or {"ok": false, "error": text}.
#include "platform/sim/sim_only.hpp"

#include <nlohmann/json.hpp>

namespace orvex::platform::sim {

nlohmann::json handle_control_message(const nlohmann::json& message);

}  // namespace orvex::platform::sim
