#pragma once
// The scripts the desktop host puts into the application's pages and the texts that
// travel between a page and the host.
//
// The message handler "orvex" lives in a script world of its own (kBridgeWorld), not
// in the pages' world: no frame's page script can reach it. A relay script in that
// world, in the top frame of the application's pages only, forwards what the page's
// bridge dispatches on its window as a kRelayEvent; frames of another origin cannot
// dispatch events on that window. In the page's world, the bridge's webkit transport
// finds `window.webkit.messageHandlers.orvex.postMessage` as a small stand-in that
// dispatches that event.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/call_message.hpp"

namespace orvex::framework::gtk {

inline constexpr const char* kBridgeWorld = "orvex-bridge";
inline constexpr const char* kHandlerName = "orvex";
inline constexpr std::string_view kRelayEvent = "__orvex_post";

// The relay, run in kBridgeWorld.
std::string relay_script();

// The page's world: the window label, the transport name and the stand-in, then the
// bridge itself.
std::string page_script(std::string_view label, std::string_view bridge_source, std::string_view start_line = "");

// A page's call, read by the parser every host shares.
using PageCall = framework::CallMessage;
using BadCall = framework::BadCallMessage;
inline std::expected<PageCall, BadCall> parse_page_call(std::string_view text) {
  return framework::parse_call_message(text);
}

// Scripts that hand a message to the page's bridge (a JSON message, or raw bytes of
// the answer to call `id`, carried as base64).
std::string receive_script(const nlohmann::json& message);
// A message already written as JSON text.
std::string receive_message_script(std::string_view message);
// The answer to call `id` whose value is the JSON text `value`.
std::string receive_answer_script(std::uint64_t id, std::string_view value);
std::string receive_binary_script(std::uint64_t id, std::span<const std::uint8_t> bytes);

using framework::dump_json;

}  // namespace orvex::framework::gtk
