#include "framework/gtk/bridge_scripts.hpp"

#include <glib.h>

#include <fmt/format.h>

namespace orvex::framework::gtk {

std::string relay_script() {
  return fmt::format(
      "(function () {{\n"
      "  var handler = window.webkit.messageHandlers.{0};\n"
      "  window.addEventListener(\"{1}\", function (e) {{\n"
      "    if (e.target === window && typeof e.detail === \"string\") handler.postMessage(e.detail);\n"
      "  }}, true);\n"
      "}})();\n",
      kHandlerName, kRelayEvent);
}

std::string page_script(std::string_view label, std::string_view bridge_source, std::string_view start_line) {
  auto prelude = fmt::format(
      "window.__ORVEX_WINDOW__ = {0};\n"
      "window.__ORVEX_TRANSPORT__ = \"webkit\";\n"
      "(function () {{\n"
      "  if (window.webkit) return;\n"
      "  var post = function (text) {{\n"
      "    window.dispatchEvent(new CustomEvent(\"{1}\", {{ detail: String(text) }}));\n"
      "  }};\n"
      "  var handlers = Object.freeze({{ {2}: Object.freeze({{ postMessage: post }}) }});\n"
      "  Object.defineProperty(window, \"webkit\", {{ value: Object.freeze({{ messageHandlers: handlers }}) }});\n"
      "}})();\n",
      dump_json(std::string(label)), kRelayEvent, kHandlerName);
  return prelude + std::string(start_line) + "\n" + std::string(bridge_source);
}

std::string receive_script(const nlohmann::json& message) {
  // JSON is a JavaScript expression; the bridge takes the object as it is.
  return "window.__ORVEX__ && window.__ORVEX__.__receive(" + dump_json(message) + ");";
}

std::string receive_message_script(std::string_view message) {
  return fmt::format("window.__ORVEX__ && window.__ORVEX__.__receive({});", message);
}

// The value is pasted in unparsed, so it must already be valid JSON: id 7 with [1] gives
// {"id":7,"ok":[1]}.
std::string receive_answer_script(std::uint64_t id, std::string_view value) {
  return fmt::format("window.__ORVEX__ && window.__ORVEX__.__receive({{\"id\":{},\"ok\":{}}});", id, value);
}

std::string receive_binary_script(std::uint64_t id, std::span<const std::uint8_t> bytes) {
  gchar* base64 = g_base64_encode(bytes.data(), bytes.size());
  // Base64 has no quotes or backslashes, so the text needs no escaping inside the literal.
  auto script = fmt::format("window.__ORVEX__ && window.__ORVEX__.__receiveBinary({}, \"{}\");", id, base64);
  g_free(base64);
  return script;
}

}  // namespace orvex::framework::gtk
