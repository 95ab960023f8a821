#pragma once
// The recorder page's audio listing and level meters: the active output and input
// endpoints, the applications with a session on the default output, and the peak levels
// of all of them. A request that asks for microphone levels keeps the "wasapi-mic-meter"
// thread alive, which holds a stream open on the default microphone (its meter moves only
// then) and ends 2.5 s after the last such request.
//
// Blocking calls: run them on the blocking pool. They share only the meter state.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"

namespace orvex::replay::audio {

struct AudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
};

struct AudioApp {
  std::string process_name;
  std::string display_name;
  std::uint32_t pid = 0;
};

struct AudioSources {
  std::vector<AudioDevice> outputs;
  std::vector<AudioDevice> inputs;
  std::vector<AudioApp> apps;
};

struct AudioLevels {
  float default_output = 0;
  float default_input = 0;
  std::map<std::string, float> devices;
  std::map<std::string, float> apps;
};

AudioSources enumerate_audio_sources();
AudioLevels snapshot_audio_levels(bool monitor_mic);

// "chrome.exe" -> "Chrome"; "obs64.EXE" -> "Obs64"; ".exe" stays ".exe".
std::string display_name_from_exe(const std::string& name);

nlohmann::ordered_json serialize_audio_sources(const AudioSources& sources);
nlohmann::ordered_json serialize_audio_levels(const AudioLevels& levels);

// Whether a meter thread runs now (tests and the status).
bool mic_meter_running();
// How long the meter thread outlives the last request.
inline constexpr std::chrono::milliseconds kMicMeterLinger{2500};

}  // namespace orvex::replay::audio
