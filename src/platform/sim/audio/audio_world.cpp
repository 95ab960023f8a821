// The virtual desktop's endpoints and sessions, their JSON form and their changes. Any
// thread: every member takes the world's lock only to copy or to change.
#include "platform/sim/audio/audio_world.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include <fmt/format.h>

#include "platform/sim/desktop.hpp"

namespace orvex::platform::sim {
namespace {

using nlohmann::json;
using audio::DataFlow;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

struct StateName {
  std::string_view name;
  std::uint32_t state;
};
constexpr StateName kStates[] = {
    {"active", audio::DEVICE_STATE_ACTIVE},
    {"disabled", audio::DEVICE_STATE_DISABLED},
    {"notpresent", audio::DEVICE_STATE_NOTPRESENT},
    {"unplugged", audio::DEVICE_STATE_UNPLUGGED},
};

struct KindName {
  std::string_view name;
  AudioSignal::Kind kind;
};
// Kept in the order of AudioSignal::Kind: audio_endpoint_to_json indexes this table by the enum's
// value (Click is 3, the fourth row), so a kind added or moved in one place must be added or moved
// in the other.
constexpr KindName kKinds[] = {
    {"silence", AudioSignal::Kind::Silence},
    {"sine", AudioSignal::Kind::Sine},
    {"noise", AudioSignal::Kind::Noise},
    {"click", AudioSignal::Kind::Click},
};

std::expected<std::uint32_t, std::string> state_from(const json& v) {
  for (const auto& s : kStates)
    if (v == s.name) return s.state;
  return fail(fmt::format("\"state\" must be active, disabled, notpresent or unplugged, not {}", v.dump()));
}

std::string_view state_name(std::uint32_t state) {
  for (const auto& s : kStates)
    if (s.state == state) return s.name;
  return "active";
}

std::expected<audio::WaveFormat, std::string> format_from(const json& j) {
  audio::WaveFormat f;
  f.samples_per_sec = j.value("rate", 48000u);
  f.channels = j.value("channels", std::uint16_t{2});
  f.bits_per_sample = j.value("bits", std::uint16_t{32});
  // Without "float" the width decides: 32 bits means float samples, 16 or 24 mean integers.
  // Integer samples of 32 bits need "float": false.
  f.float_subformat = j.value("float", f.bits_per_sample == 32);
  f.format_tag = audio::WAVE_FORMAT_EXTENSIBLE;
  // A zero rate would become a divisor in sample(), and write_value emits bits / 8 bytes a sample,
  // so a width such as 12 is refused.
  if (f.channels == 0 || f.samples_per_sec == 0 || f.bits_per_sample % 8 != 0 || f.bits_per_sample == 0)
    return fail("\"format\" needs channels, rate and whole bytes per sample");
  return f;
}

// Frame n's pseudo-random value in [-1, 1]: the same noise for every reader.
float noise_at(std::uint64_t n) {
  // Multiply and shift steps scatter neighbouring frame numbers without stored state, so a reader
  // can start at any frame. The 53 bits left by x >> 11, over 2^52, span 0 to just under 2, and
  // taking 1 off centres them: 0 gives -1, 2^52 gives 0.
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<float>(static_cast<double>(x >> 11) / static_cast<double>(1ull << 52) - 1.0);
}

}  // namespace

float AudioSignal::sample(std::uint64_t n, std::uint32_t rate, std::uint64_t origin) const {
  switch (kind) {
    case Kind::Silence:
      return 0.0f;
    case Kind::Sine: {
      // The phase is taken modulo one period in whole frames' worth of cycles, so long runs
      // keep their precision.
      const double cycles = std::fmod(static_cast<double>(n) * frequency / rate, 1.0);
      // At 48000 frames a second a 1000 Hz tone has 48 frames a cycle: frame 12 is 0.25 of a cycle
      // and gives the full level, and frame 60, at 1.25 cycles, folds to the same 0.25.
      return static_cast<float>(level * std::sin(2.0 * std::numbers::pi * cycles));
    }
    case Kind::Noise:
      return static_cast<float>(level) * noise_at(n);
    case Kind::Click: {
      // Rounded to whole frames: 1 s at 48000 is 48000 frames, with a burst of 48. Both are kept
      // at 1 or more, since a low rate can bring them to 0: a period of 0.01 s at rate 10 is 0.1
      // frames, and a modulo by 0 is undefined.
      const auto period_frames = static_cast<std::uint64_t>(std::llround(period * rate));
      const std::uint64_t burst = std::max<std::uint64_t>(1, rate / 1000);
      // Adding `origin` turns the stream's frame into the clock's, so streams started at different
      // times click at the same moment: with origin 47990 and a period of 48000, the burst covers
      // frames 10 to 57 of the stream.
      return (origin + n) % std::max<std::uint64_t>(period_frames, 1) < burst ? static_cast<float>(level) : 0.0f;
    }
  }
  return 0.0f;
}

std::expected<AudioSignal, std::string> audio_signal_from_json(const json& j) {
  if (!j.is_object()) return fail("\"signal\" must be an object");
  AudioSignal s;
  const auto kind = j.value("kind", json("silence"));
  const auto it = std::ranges::find_if(kKinds, [&](const KindName& k) { return kind == k.name; });
  if (it == std::end(kKinds)) return fail("\"kind\" must be silence, sine, noise or click");
  s.kind = it->kind;
  s.frequency = j.value("frequency", 1000.0);
  s.period = j.value("period", 1.0);
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(s.period >= 0.01 && s.period <= 3600.0)) return fail("\"period\" must be between 0.01 and 3600 seconds");
  s.level = std::clamp(j.value("level", s.kind == AudioSignal::Kind::Silence ? 0.0 : 0.5), 0.0, 1.0);
  return s;
}

// Stops at the first bad part and returns its message, so callers get a whole endpoint or none.
// Only "id" is required: {"id": "x"} is an active render endpoint, not a default, silent, with
// 48000 Hz stereo 32-bit float.
std::expected<AudioEndpoint, std::string> audio_endpoint_from_json(const json& j) {
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return fail("an endpoint needs an \"id\" text");
  AudioEndpoint e;
  e.id = j["id"].get<std::string>();
  if (j.contains("name") && j["name"].is_string()) e.name = j["name"].get<std::string>();
  const auto flow = j.value("flow", json("render"));
  if (flow != "render" && flow != "capture") return fail("\"flow\" must be render or capture");
  e.flow = flow == "render" ? DataFlow::Render : DataFlow::Capture;
  if (j.contains("state")) {
    auto state = state_from(j["state"]);
    if (!state) return fail(state.error());
    e.state = *state;
  }
  e.is_default = j.value("default", false);
  auto format = format_from(j.value("format", json::object()));
  if (!format) return fail(format.error());
  e.format = *format;
  if (j.contains("signal")) {
    auto signal = audio_signal_from_json(j["signal"]);
    if (!signal) return fail(signal.error());
    e.signal = *signal;
  }
  for (const auto& s : j.value("sessions", json::array())) {
    auto signal = audio_signal_from_json(s.value("signal", json::object()));
    if (!signal) return fail(signal.error());
    e.sessions.push_back({s.value("pid", 0u), *signal});
  }
  return e;
}

// Writes the keys audio_endpoint_from_json reads, so the result can be sent back as an endpoint; a
// null "name" fails that parser's text test and again means no name.
json audio_endpoint_to_json(const AudioEndpoint& e) {
  auto signal = [](const AudioSignal& s) {
    json out{{"kind", kKinds[static_cast<int>(s.kind)].name}, {"frequency", s.frequency}, {"level", s.level}};
    if (s.kind == AudioSignal::Kind::Click) out["period"] = s.period;
    return out;
  };
  json sessions = json::array();
  for (const auto& s : e.sessions) sessions.push_back({{"pid", s.pid}, {"signal", signal(s.signal)}});
  return {{"id", e.id},
          {"name", e.name ? json(*e.name) : json(nullptr)},
          {"flow", e.flow == DataFlow::Render ? "render" : "capture"},
          {"state", state_name(e.state)},
          {"default", e.is_default},
          {"format",
           {{"rate", e.format.samples_per_sec},
            {"channels", e.format.channels},
            {"bits", e.format.bits_per_sample},
            {"float", e.format.float_subformat}}},
          {"signal", signal(e.signal)},
          {"sessions", sessions}};
}

std::vector<AudioEndpoint> default_audio_endpoints() {
  static const json kDefault = json::array({
      {{"id", "{0.0.0.00000000}.{speakers}"}, {"name", "Speakers (Realtek(R) Audio)"}, {"default", true},
       {"signal", {{"kind", "sine"}, {"frequency", 440}, {"level", 0.25}}},
       {"sessions", {{{"pid", 4242}, {"signal", {{"kind", "sine"}, {"frequency", 440}, {"level", 0.25}}}}}}},
      {{"id", "{0.0.0.00000000}.{headset}"}, {"name", "Headset Earphone (USB Audio)"}},
      {{"id", "{0.0.1.00000000}.{microphone}"}, {"name", "Microphone (USB Audio)"}, {"flow", "capture"},
       {"default", true}, {"format", {{"rate", 48000}, {"channels", 1}, {"bits", 16}}},
       {"signal", {{"kind", "noise"}, {"level", 0.05}}}},
  });
  std::vector<AudioEndpoint> out;
  // Each built-in entry must parse, since the result is dereferenced without a check; edit the
  // table and the parser together.
  for (const auto& j : kDefault) out.push_back(*audio_endpoint_from_json(j));
  return out;
}

std::vector<AudioEndpoint> AudioWorld::endpoints() const {
  std::lock_guard lock(mutex_);
  return endpoints_;
}

std::optional<AudioEndpoint> AudioWorld::endpoint(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : endpoints_)
    if (e.id == id) return e;
  return std::nullopt;
}

// A default that is unplugged or disabled is passed over and no other endpoint stands in for it,
// so the answer is empty until it is active again or another becomes default.
std::optional<AudioEndpoint> AudioWorld::default_endpoint(DataFlow flow) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : endpoints_)
    if (e.flow == flow && e.is_default && e.state == audio::DEVICE_STATE_ACTIVE) return e;
  return std::nullopt;
}

// One signal per matching session, not yet mixed: a pid with sessions on two active endpoints
// yields two, which SimCaptureClient::get_buffer adds together. Sessions on inactive endpoints are
// left out.
std::vector<AudioSignal> AudioWorld::process_signals(std::uint32_t pid) const {
  std::vector<AudioSignal> out;
  std::lock_guard lock(mutex_);
  for (const auto& e : endpoints_)
    for (const auto& s : e.sessions)
      if (s.pid == pid && e.state == audio::DEVICE_STATE_ACTIVE) out.push_back(s.signal);
  return out;
}

void AudioWorld::reset(std::vector<AudioEndpoint> endpoints) {
  std::lock_guard lock(mutex_);
  endpoints_ = std::move(endpoints);
}

// Two forms: an "endpoint" object adds or replaces a whole endpoint, and anything else edits the
// one named by "id". Parsing comes before the lock, so a bad state or signal returns with nothing
// changed.
std::expected<void, std::string> AudioWorld::change_endpoint(const json& change) {
  if (change.contains("endpoint")) {
    auto added = audio_endpoint_from_json(change["endpoint"]);
    if (!added) return fail(added.error());
    std::lock_guard lock(mutex_);
    // The old entry goes first, so the id is not listed twice; a replaced endpoint moves to the
    // end of the list.
    std::erase_if(endpoints_, [&](const AudioEndpoint& e) { return e.id == added->id; });
    if (added->is_default)
      for (auto& e : endpoints_)
        if (e.flow == added->flow) e.is_default = false;
    endpoints_.push_back(std::move(*added));
    return {};
  }
  const auto id = change.value("id", std::string());
  std::optional<std::uint32_t> state;
  if (change.contains("state")) {
    auto s = state_from(change["state"]);
    if (!s) return fail(s.error());
    state = *s;
  }
  std::optional<AudioSignal> signal;
  if (change.contains("signal")) {
    auto s = audio_signal_from_json(change["signal"]);
    if (!s) return fail(s.error());
    signal = *s;
  }
  // Held from the lookup to the last write, because `it` points into the vector and another
  // thread's reset or push could leave it dangling.
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(endpoints_, id, &AudioEndpoint::id);
  if (it == endpoints_.end()) return fail(fmt::format("no audio endpoint \"{}\"", id));
  if (state) it->state = *state;
  if (signal) it->signal = *signal;
  // Only true acts: the flag moves to this endpoint from the others of its flow. "default": false
  // clears nothing.
  if (change.value("default", false))
    for (auto& e : endpoints_)
      if (e.flow == it->flow) e.is_default = &e == &*it;
  return {};
}

std::expected<void, std::string> AudioWorld::set_session(const std::string& endpoint_id, AudioSessionSim session,
                                                         bool remove) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(endpoints_, endpoint_id, &AudioEndpoint::id);
  if (it == endpoints_.end()) return fail(fmt::format("no audio endpoint \"{}\"", endpoint_id));
  if (it->flow != DataFlow::Render) return fail("sessions play on render endpoints");
  // Erasing before adding leaves a pid at most one session here, and makes removal of an absent
  // session succeed. Its sessions on other endpoints stay.
  std::erase_if(it->sessions, [&](const AudioSessionSim& s) { return s.pid == session.pid; });
  if (!remove) it->sessions.push_back(session);
  return {};
}

AudioWorld& audio_world() {
  static AudioWorld* world = [] {
    auto* w = new AudioWorld;  // never destroyed: stand-ins may run during exit
    std::vector<AudioEndpoint> endpoints;
    // An entry that fails to parse is skipped; the built-in set steps in when no entry is left.
    for (const auto& j : desktop().snapshot().audio_endpoints)
      if (auto e = audio_endpoint_from_json(j)) endpoints.push_back(std::move(*e));
    w->reset(endpoints.empty() ? default_audio_endpoints() : std::move(endpoints));
    return w;
  }();
  return *world;
}

}  // namespace orvex::platform::sim
