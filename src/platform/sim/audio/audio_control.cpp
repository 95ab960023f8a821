// Control messages for the virtual desktop's sound:
//   audio_endpoint  id, [state, default, signal]   change one endpoint ("unplugged", true,
//                                                  {"kind": "sine", "frequency": 1000, "level": 0.5})
//                   endpoint: {...}                 add or replace one endpoint
//   audio_session   pid, [endpoint, signal, remove, process: {...}]
//                                                  a process playing sound on an endpoint (the
//                                                  default output unless named), started first
//                                                  when "process" describes it
//   audio_observe                                  the endpoints, sessions and open streams
// Any thread: the audio world takes its own lock.
#include <fmt/format.h>

#include "platform/sim/audio/audio_world.hpp"
#include "platform/sim/audio/wasapi_sim.hpp"
#include "platform/sim/control_ops.hpp"
#include "platform/sim/desktop.hpp"

namespace orvex::platform::sim::ops {

using nlohmann::json;

Answer audio_endpoint(const json& m) {
  if (auto r = audio_world().change_endpoint(m); !r) return std::unexpected(r.error());
  return json::object();
}

Answer audio_session(const json& m) {
  if (!m.contains("pid") || !m["pid"].is_number_unsigned()) return std::unexpected(std::string("missing \"pid\""));
  if (m.contains("process")) {
    auto process = process_from_json(m["process"]);
    if (!process) return std::unexpected(process.error());
    if (auto r = desktop().start_process(std::move(*process)); !r) return std::unexpected(r.error());
  }
  std::string endpoint = m.value("endpoint", std::string());
  if (endpoint.empty()) {
    auto output = audio_world().default_endpoint(audio::DataFlow::Render);
    if (!output) return std::unexpected(std::string("no default output endpoint"));
    endpoint = output->id;
  }
  auto signal = audio_signal_from_json(m.value("signal", json{{"kind", "sine"}, {"level", 0.5}}));
  if (!signal) return std::unexpected(signal.error());
  AudioSessionSim session{m["pid"].get<std::uint32_t>(), *signal};
  if (auto r = audio_world().set_session(endpoint, session, m.value("remove", false)); !r)
    return std::unexpected(r.error());
  return json::object();
}

Answer audio_observe(const json&) {
  json endpoints = json::array();
  for (const auto& e : audio_world().endpoints()) {
    auto j = audio_endpoint_to_json(e);
    j["open_streams"] = open_capture_streams(e.id);
    endpoints.push_back(std::move(j));
  }
  return json{{"endpoints", endpoints}};
}

}  // namespace orvex::platform::sim::ops
