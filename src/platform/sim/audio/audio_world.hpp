#pragma once
// The virtual desktop's sound: render and capture endpoints (id, name, state, default,
// mix format, the signal each carries) and the audio sessions of processes on render
// endpoints. Built on first use from the desktop's "audio_endpoints" list, or a built-in
// set when that list is empty; changed through the control socket. Signals are pure
// functions of the frame index (a click: of the desktop clock's frame), so packets paced by
// the desktop's clock are continuous.
//
// Any thread: reads copy under the world's lock.
#include "platform/sim/sim_only.hpp"

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio.hpp"

namespace orvex::platform::sim {

struct AudioSignal {
  // A click is a 1 ms burst at every whole `period` of the desktop's clock, so a test can
  // find the moment it was played in a recording and set it beside the captured frames.
  enum class Kind { Silence, Sine, Noise, Click };
  Kind kind = Kind::Silence;
  double frequency = 1000.0;  // Hz, sine only
  double level = 0.0;         // peak, 0..1
  double period = 1.0;        // seconds, click only
  // The value at frame `n` of a stream running at `rate` whose frame 0 is frame `origin` of
  // the desktop's clock (counted from its epoch); only a click reads `origin`.
  float sample(std::uint64_t n, std::uint32_t rate, std::uint64_t origin = 0) const;
  float peak() const { return kind == Kind::Silence ? 0.0f : static_cast<float>(level); }
};

struct AudioSessionSim {
  std::uint32_t pid = 0;
  AudioSignal signal;
};

struct AudioEndpoint {
  std::string id;  // UTF-8 here, UTF-16 at the seam
  std::optional<std::string> name;  // none: the property store has no friendly name
  audio::DataFlow flow = audio::DataFlow::Render;
  std::uint32_t state = audio::DEVICE_STATE_ACTIVE;
  bool is_default = false;
  audio::WaveFormat format;
  AudioSignal signal;
  std::vector<AudioSessionSim> sessions;  // render endpoints only
};

class AudioWorld {
 public:
  std::vector<AudioEndpoint> endpoints() const;
  std::optional<AudioEndpoint> endpoint(const std::string& id) const;
  std::optional<AudioEndpoint> default_endpoint(audio::DataFlow flow) const;
  // The summed signal of every session of `pid` (none: nothing plays).
  std::vector<AudioSignal> process_signals(std::uint32_t pid) const;

  void reset(std::vector<AudioEndpoint> endpoints);
  // Control: state, default, signal of one endpoint; a session of a process.
  std::expected<void, std::string> change_endpoint(const nlohmann::json& change);
  // Adds or replaces the session of `session.pid`; `remove` ends it.
  std::expected<void, std::string> set_session(const std::string& endpoint_id, AudioSessionSim session,
                                               bool remove = false);

 private:
  mutable std::mutex mutex_;
  std::vector<AudioEndpoint> endpoints_;
};

AudioWorld& audio_world();

std::expected<AudioEndpoint, std::string> audio_endpoint_from_json(const nlohmann::json& j);
std::expected<AudioSignal, std::string> audio_signal_from_json(const nlohmann::json& j);
nlohmann::json audio_endpoint_to_json(const AudioEndpoint& e);
// The built-in set: speakers and a headset (render), a microphone (capture), the default
// desktop's game playing on the speakers.
std::vector<AudioEndpoint> default_audio_endpoints();

}  // namespace orvex::platform::sim
