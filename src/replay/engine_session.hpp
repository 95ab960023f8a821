#pragma once
// One armed run of the capture-and-encode pipeline, stored in the engine state while the
// engine runs. The pipeline's parts (capture session, audio capture, encoder thread,
// ring buffer, counters, labels, a recording in progress) live beside its settings.
#include "settings/replay_config.hpp"

namespace orvex::replay {

struct EngineSession {
  settings::ReplayConfig config;  // the run's settings; replaced by a live reconfiguration
};

}  // namespace orvex::replay
