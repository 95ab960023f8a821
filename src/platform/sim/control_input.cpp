// Control messages for the keyboard (key state and the keyboard hook) and for failure
// injection.
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/sim/control_ops.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/faults.hpp"
#include "platform/sim/key_names.hpp"
#include "platform/sim/keyboard_hook_sim.hpp"

namespace orvex::platform::sim::ops {

namespace {

using nlohmann::json;

// A whole number of 0 or more, whether the JSON holds it as signed or unsigned.
bool non_negative(const json& v) {
  // JSON built in C++ from an int is stored as signed, while parsed text without a minus sign is
  // stored as unsigned, so in-process callers depend on the second test.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Takes a key as a number from 1 to 254 or as a name. Anything else ends in the error, including
// the null that key() passes when the field is absent.
std::expected<std::uint16_t, std::string> key_of(const json& key) {
  if (non_negative(key) && key.get<std::uint64_t>() > 0 && key.get<std::uint64_t>() < 0xFF)
    return static_cast<std::uint16_t>(key.get<std::uint64_t>());
  if (key.is_string())
    if (auto vk = virtual_key_from_name(key.get<std::string>())) return *vk;
  return std::unexpected(fmt::format("unknown key {}", key.dump()));
}

// Updates the physical key state and runs the keyboard hook for the event; false when no
// hook ran (none installed, or it did not answer in time).
bool send_key(std::uint16_t vk, bool down) {
  // The key state changes first, so it is updated even when no hook is there to run.
  desktop().set_key({vk, down});
  auto hook = std::dynamic_pointer_cast<InMemoryKeyboardHook>(keyboard_hook());
  if (!hook) return false;
  return hook->send({down ? KeyTransition::Press : KeyTransition::Release, vk});
}

// Accepts both spellings of a 32-bit code: 2289696773 and -2005270523 both give the bits of
// 0x887A0005.
std::expected<std::int32_t, std::string> code_of(const json& code) {
  if (code.is_number_integer()) {
    const auto value = code.get<std::int64_t>();
    if (value >= INT32_MIN && value <= UINT32_MAX) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  if (code.is_string()) {
    std::string_view text = code.get_ref<const std::string&>();
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
      // from_chars does not accept a 0x prefix itself, so it is cut off here and only selects the
      // base.
      text.remove_prefix(2);
      base = 16;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up: "12abc" stops early, "0x" leaves no digits, and more than 32
    // bits sets ec. Each of these falls through to the error.
    if (ec == std::errc{} && end == text.data() + text.size() && !text.empty()) return static_cast<std::int32_t>(value);
  }
  return std::unexpected(std::string("\"code\" must be a result code such as \"0x887A0005\""));
}

}  // namespace

Answer key_chord(const json& m) {
  if (!m.contains("keys") || !m["keys"].is_array() || m["keys"].empty())
    return std::unexpected(std::string("missing \"keys\" (a list of key names)"));
  std::vector<std::uint16_t> keys;
  for (const auto& k : m["keys"]) {
    // Every key is resolved before the first is sent, so an unknown name cannot leave earlier keys
    // held down.
    auto vk = key_of(k);
    if (!vk) return std::unexpected(vk.error());
    keys.push_back(*vk);
  }
  bool hook_ran = true;
  // send_key stands left of &&, so it still runs for the remaining keys after one has returned
  // false. The answer is true only if the hook ran for each press and release.
  for (auto vk : keys) hook_ran = send_key(vk, true) && hook_ran;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) hook_ran = send_key(*it, false) && hook_ran;
  return json{{"hook_ran", hook_ran}};
}

Answer key(const json& m) {
  auto vk = key_of(m.value("key", json()));
  if (!vk) return std::unexpected(vk.error());
  // Without "down" the message is a press; the release needs a second message with down set to
  // false.
  const bool down = m.value("down", true);
  return json{{"hook_ran", send_key(*vk, down)}};
}

Answer inject_failure(const json& m) {
  if (!m.contains("call") || !m["call"].is_string() || m["call"].get<std::string>().empty())
    return std::unexpected(std::string("missing \"call\" (the name of the failing call)"));
  auto code = code_of(m.value("code", json()));
  if (!code) return std::unexpected(code.error());
  const auto times = m.value("times", 1);
  if (times < 1) return std::unexpected(std::string("\"times\" must be at least 1"));
  const auto call = m["call"].get<std::string>();
  // The sim:: prefix selects the failure registry's function, not this handler of the same name.
  // Nothing is registered until call, code and times have all passed.
  sim::inject_failure(call, *code, times);
  return json{{"pending", pending_failures(call)}};
}

Answer clear_failures(const json&) {
  sim::clear_failures();
  return json::object();
}

}  // namespace orvex::platform::sim::ops
