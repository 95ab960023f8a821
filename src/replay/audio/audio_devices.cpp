// Audio listing, level snapshots and the microphone meter thread. The two commands run on
// the blocking pool and may overlap; the meter thread is detached and shares only
// the last-request instant (under its mutex) and the running flag (atomic).
#include "replay/audio/audio_devices.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/audio.hpp"
#include "platform/wide_text.hpp"
#include "platform/windows.hpp"
#include "replay/audio/process_loopback.hpp"
#include "replay/capture/unicode_case.hpp"
#include "runtime/log.hpp"
#include "runtime/log_targets.hpp"
#include "runtime/thread.hpp"
#include "settings/text.hpp"

namespace orvex::replay::audio {
namespace {

using namespace std::chrono_literals;
using namespace platform::audio;
using SteadyClock = std::chrono::steady_clock;

// Lists audio endpoints and applications, reads their peak levels and keeps a microphone stream
// running while levels are being asked for. Listing and snapshot each create their own enumerator
// and turn failures into missing entries or zero levels instead of errors. A snapshot that
// monitors the microphone first stamps the request time, then starts the meter thread if none is
// marked as running. That thread reads the stamp after each short sleep and ends once it is too
// old. Applications are keyed by lower-cased image name in both results.
struct MicMeterState {
  std::mutex mutex;
  SteadyClock::time_point last_request{};
  std::atomic<bool> running{false};
};
MicMeterState& meter_state() {
  static auto* s = new MicMeterState;  // never destroyed: the detached thread may outlive main
  return *s;
}

// An id that cannot be read or is not valid UTF-16 counts as no id, and the callers then leave the
// device out of their lists.
std::optional<std::string> device_id(Device& device) {
  auto id = device.id();
  if (!id || !capture::valid_utf16(*id)) return std::nullopt;
  return platform::utf8_from_utf16(*id);
}

// The text with its first character upper-cased (full case mapping: "ß" becomes "SS").
std::string upper_first(std::string_view text) {
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Steps over one whole code point, so a first character stored as a surrogate pair is not split.
  const int32_t first = unicode.moveIndex32(0, 1);
  icu::UnicodeString head(unicode, 0, first);
  head.toUpper(icu::Locale::getRoot());
  std::string out;
  head.toUTF8String(out);
  icu::UnicodeString(unicode, first).toUTF8String(out);
  return out;
}

float limited(std::expected<float, platform::HResult> peak) {
  // The finite check has to come before the clamp, because a NaN compares false with both bounds
  // and would pass through std::clamp unchanged.
  if (!peak || !std::isfinite(*peak)) return 0.0f;
  return std::clamp(*peak, 0.0f, 1.0f);
}

float read_endpoint_peak(Device& device) {
  auto meter = device.activate_meter();
  if (!meter || !*meter) return 0.0f;
  return limited((*meter)->peak_value());
}

std::vector<AudioDevice> list_active_endpoints(DeviceEnumerator& enumerator, DataFlow flow, std::string_view label) {
  // Stays empty when the flow has no default or its id is unreadable, and then no listed device is
  // marked as default.
  std::optional<std::string> default_id;
  if (auto d = enumerator.default_audio_endpoint(flow); d && *d) default_id = device_id(**d);
  std::vector<AudioDevice> out;
  auto devices = enumerator.enum_audio_endpoints(flow, DEVICE_STATE_ACTIVE);
  if (!devices) return out;
  for (std::size_t i = 0; i < devices->size(); ++i) {
    auto& device = *(*devices)[i];
    auto id = device_id(device);
    if (!id || id->empty()) continue;
    auto name = device.friendly_name();
    std::string text = name ? std::string(settings::trim_white_space(platform::utf8_from_utf16(*name))) : "";
    // The number is the place in the system's enumeration, not in the result: if the first
    // endpoint is skipped for its id and the second has no name, the second is still called
    // "Output Device 2".
    if (text.empty()) text = fmt::format("{} {}", label, i + 1);
    // The id is copied, not moved, because the comparison that follows in the same list still
    // needs its text.
    out.push_back({*id, std::move(text), id == default_id});
  }
  // The default comes first, then names in byte order, so upper-case ASCII sorts before
  // lower-case. Devices with equal names keep the system's order.
  std::ranges::stable_sort(out, [](const AudioDevice& a, const AudioDevice& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return out;
}

// Every session on the default output of another process, with its image name.
template <class F>
void for_each_app_session(DeviceEnumerator& enumerator, F&& visit) {
  auto output = enumerator.default_audio_endpoint(DataFlow::Render);
  if (!output || !*output) return;
  auto sessions = (*output)->sessions();
  if (!sessions) return;
  const auto self = platform::current_process_id();
  for (auto& session : *sessions) {
    auto pid = session->process_id();
    if (!pid || *pid == 0 || *pid == self) continue;
    if (auto name = query_process_image_name(*pid)) visit(*session, *pid, *name);
  }
}

void run_mic_meter() {
  auto& state = meter_state();
  // The work sits in a lambda so that each early return still reaches the store that clears the
  // running flag. Without that, one failed open would keep later requests from starting a meter.
  [&] {
    auto enumerator = create_device_enumerator();
    if (!enumerator) return;
    auto device = (*enumerator)->default_audio_endpoint(DataFlow::Capture);
    if (!device || !*device) return;
    auto client = (*device)->activate_audio_client();
    if (!client) return;
    auto mix = (*client)->mix_format();
    if (!mix || platform::failed((*client)->initialize(0, 1'000'000, *mix))) return;
    auto capture = (*client)->capture_client();
    if (platform::failed((*client)->start())) return;
    for (;;) {
      std::this_thread::sleep_for(50ms);
      // The samples are thrown away, since only the open stream matters. Each packet taken is
      // released before the next is asked for. Without a capture client the loop is skipped and
      // the stream just stays open.
      while (capture) {
        auto size = (*capture)->next_packet_size();
        if (!size || *size == 0) break;
        auto packet = (*capture)->get_buffer();
        if (!packet) break;
        (void)(*capture)->release_buffer(packet->frames);
      }
      std::lock_guard lock(state.mutex);
      // Checked about every 50 ms, so the thread ends slightly later than the linger time after
      // the last request.
      if (SteadyClock::now() - state.last_request > kMicMeterLinger) break;
    }
    (void)(*client)->stop();
  }();
  state.running.store(false);
}

void request_mic_meter() {
  auto& state = meter_state();
  {
    std::lock_guard lock(state.mutex);
    // Stamped before the flag is tried, so a thread started below finds a fresh time at its first
    // check instead of an old or zero one that would end it at once.
    state.last_request = SteadyClock::now();
  }
  bool expected = false;
  // Of several overlapping requests only one turns the flag from false to true and starts a
  // thread; the others have just extended the running one.
  if (!state.running.compare_exchange_strong(expected, true)) return;
  auto thread = runtime::Thread::start({.name = "wasapi-mic-meter"}, [] { run_mic_meter(); });
  if (!thread) {
    // No thread: clear the flag so a later request can try again.
    log::warn(log::target::audio, "Could not start the microphone meter: {}", thread.error());
    state.running.store(false);
    return;
  }
  thread->detach();
}

}  // namespace

std::string display_name_from_exe(const std::string& name) {
  std::string_view stem = name;
  // Only these two spellings are cut off, so "game.Exe" becomes "Game.Exe". A name that is nothing
  // but the suffix leaves an empty stem and is returned whole.
  if (stem.size() > 3 && (stem.ends_with(".exe") || stem.ends_with(".EXE"))) stem.remove_suffix(4);
  if (stem.empty()) return name;
  return upper_first(stem);
}

AudioSources enumerate_audio_sources() {
  AudioSources out;
  auto enumerator = create_device_enumerator();
  if (!enumerator) return out;
  out.outputs = list_active_endpoints(**enumerator, DataFlow::Render, "Output Device");
  out.inputs = list_active_endpoints(**enumerator, DataFlow::Capture, "Microphone");
  std::map<std::string, AudioApp> apps;
  for_each_app_session(**enumerator, [&](AudioSession&, std::uint32_t pid, const std::string& name) {
    // Several sessions or processes of one image become one entry. The first one seen keeps its
    // spelling and pid, and the map's key order sorts the list by lower-cased name.
    apps.try_emplace(capture::lower_case(name), AudioApp{name, display_name_from_exe(name), pid});
  });
  for (auto& [key, app] : apps) out.apps.push_back(std::move(app));
  return out;
}

AudioLevels snapshot_audio_levels(bool monitor_mic) {
  // The request does not wait for the meter thread, so this snapshot may be read before the
  // microphone stream is open.
  if (monitor_mic) request_mic_meter();
  AudioLevels out;
  auto enumerator = create_device_enumerator();
  if (!enumerator) return out;
  auto& e = **enumerator;
  auto read_default = [&](DataFlow flow, float& level) {
    auto device = e.default_audio_endpoint(flow);
    if (!device || !*device) return;
    level = read_endpoint_peak(**device);
    // Storing the default here lets the loop at the end skip it, so its meter is read once and
    // both places show the same value.
    if (auto id = device_id(**device); id && !id->empty()) out.devices.emplace(*id, level);
  };
  read_default(DataFlow::Render, out.default_output);
  for_each_app_session(e, [&](AudioSession& session, std::uint32_t, const std::string& name) {
    auto meter = session.meter();
    const float peak = meter && *meter ? limited((*meter)->peak_value()) : 0.0f;
    auto& level = out.apps[capture::lower_case(name)];
    // An application with several sessions shows its loudest one: peaks of 0.2 and 0.6 give 0.6.
    // The entry is created at 0, so a silent application is listed too.
    level = std::max(level, peak);
  });
  read_default(DataFlow::Capture, out.default_input);
  for (const auto flow : {DataFlow::Render, DataFlow::Capture}) {
    auto devices = e.enum_audio_endpoints(flow, DEVICE_STATE_ACTIVE);
    if (!devices) continue;
    for (auto& device : *devices)
      if (auto id = device_id(*device); id && !id->empty() && !out.devices.contains(*id))
        out.devices.emplace(*id, read_endpoint_peak(*device));
  }
  return out;
}

bool mic_meter_running() { return meter_state().running.load(); }

nlohmann::ordered_json serialize_audio_sources(const AudioSources& s) {
  auto devices = [](const std::vector<AudioDevice>& list) {
    // Starting from an explicit array makes an empty list serialize as [] and not as null.
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : list) out.push_back({{"id", d.id}, {"name", d.name}, {"is_default", d.is_default}});
    return out;
  };
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : s.apps)
    apps.push_back({{"process_name", a.process_name}, {"display_name", a.display_name}, {"pid", a.pid}});
  return {{"outputs", devices(s.outputs)}, {"inputs", devices(s.inputs)}, {"apps", apps}};
}

nlohmann::ordered_json serialize_audio_levels(const AudioLevels& l) {
  auto map = [](const std::map<std::string, float>& m) {
    // Likewise an empty map gives {} and not null.
    auto out = nlohmann::ordered_json::object();
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };
  return {{"default_output", l.default_output},
          {"default_input", l.default_input},
          {"devices", map(l.devices)},
          {"apps", map(l.apps)}};
}

}  // namespace orvex::replay::audio
