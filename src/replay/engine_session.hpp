#pragma once
// One armed run of the capture-and-encode pipeline, stored in the engine state while the
// engine runs. The pipeline's parts (capture session, audio capture, encoder thread,
// ring buffer, counters, labels, a recording in progress) live beside its settings.
#include <string>

#include "settings/replay_config.hpp"

namespace orvex::replay {

struct EngineSession {
  settings::ReplayConfig config;  // the run's settings; replaced by a live reconfiguration
  std::string active_encoder;     // the encoder's name, such as "NVIDIA NVENC (H.264)"
  std::string capture_label;      // "Active Game: <name>" while following the active game
  bool recording_active = false;  // a recording is in progress
};

}  // namespace orvex::replay
