// Call messages and arguments: parsed with byte arrays kept as binary values.
#include "framework/call_message.hpp"

#include <array>
#include <utility>
#include <vector>

namespace orvex::framework {

namespace {

// Builds the document of JSON text as nlohmann's own DOM parser does, except that the
// arrays at the arguments' level are first collected as bytes; one that holds anything
// else is turned back into an ordinary array at that element.
class ByteArgumentsSax {
 public:
  using json = nlohmann::json;
  ByteArgumentsSax(json& root, std::optional<std::string_view> args_key) : dom_(root, false), args_key_(args_key) {}

  bool null() { return spill() && dom_.null(); }
  bool boolean(bool value) { return spill() && dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return spill() && dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) {
    if (collecting_ && value <= 255) {
      bytes_.push_back(static_cast<std::uint8_t>(value));
      return true;
    }
    return spill() && dom_.number_unsigned(value);
  }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return spill() && dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return spill() && dom_.string(value); }
  bool binary(json::binary_t& value) { return spill() && dom_.binary(value); }
  bool key(json::string_t& name) {
    if (depth_ == 1) root_key_ = name;
    return dom_.key(name);
  }
  bool start_object(std::size_t size) {
    if (!spill()) return false;
    open_.push_back(true);
    ++depth_;
    return dom_.start_object(size);
  }
  bool end_object() {
    open_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) {
    if (!spill()) return false;
    const bool argument = at_arguments();
    open_.push_back(false);
    ++depth_;
    if (!argument) return dom_.start_array(size);
    collecting_ = true;
    return true;
  }
  bool end_array() {
    open_.pop_back();
    --depth_;
    if (!collecting_) return dom_.end_array();
    collecting_ = false;
    if (bytes_.empty()) return dom_.start_array(0) && dom_.end_array();
    json::binary_t value(std::exchange(bytes_, {}));
    return dom_.binary(value);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  // Whether an array opened now is an argument: a member of the arguments object.
  bool at_arguments() const {
    if (!args_key_) return depth_ == 1 && open_[0];
    return depth_ == 2 && open_[0] && open_[1] && root_key_ == *args_key_;
  }
  // The bytes collected so far become the elements of an ordinary array.
  bool spill() {
    if (!collecting_) return true;
    collecting_ = false;
    if (!dom_.start_array(bytes_.size())) return false;
    for (auto byte : bytes_)
      if (!dom_.number_unsigned(byte)) return false;
    bytes_.clear();
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::optional<std::string_view> args_key_;
  std::vector<bool> open_;  // per open container: whether it is an object
  std::size_t depth_ = 0;
  std::string root_key_;
  bool collecting_ = false;
  std::vector<std::uint8_t> bytes_;
};

// Standard base64 with its padding; none for any other text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  static const auto values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const auto value = values[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) bytes.insert(bytes.end(), {std::uint8_t(group >> 16), std::uint8_t(group >> 8), std::uint8_t(group)});
  }
  if (padding == 2) bytes.push_back(std::uint8_t(group >> 4));
  if (padding == 1) bytes.insert(bytes.end(), {std::uint8_t(group >> 10), std::uint8_t(group >> 2)});
  return bytes;
}

// Puts one binary argument, given as base64 text (none: not a text), into the arguments.
std::optional<std::string> add_binary_argument(nlohmann::json& args, const std::string& key,
                                               std::optional<std::string_view> base64) {
  if (args.contains(key)) return "the argument " + key + " is given twice";
  auto bytes = base64 ? decode_base64(*base64) : std::nullopt;
  if (!bytes) return "the binary argument " + key + " is not base64 text";
  args[key] = nlohmann::json::binary(std::move(*bytes));
  return std::nullopt;
}

// Moves each member of the message's "binary" object into the arguments as bytes.
std::optional<std::string> take_binary_arguments(nlohmann::json& message, nlohmann::json& args) {
  auto binary = message.find("binary");
  if (binary == message.end() || binary->is_null()) return std::nullopt;
  if (!binary->is_object()) return "the binary arguments must be a JSON object";
  for (auto& [key, value] : binary->items()) {
    auto text = value.is_string() ? std::optional<std::string_view>(value.get_ref<const std::string&>()) : std::nullopt;
    if (auto refused = add_binary_argument(args, key, text)) return refused;
    value = nullptr;  // the text is not needed any longer
  }
  return std::nullopt;
}

// A page's bytes travel as base64 strings of the top-level member "binary", tens of
// megabytes long: the JSON lexer would copy them a character at a time, twice. They are
// taken from the text by a walk over its structure instead, and the rest is parsed as
// JSON with that member's value replaced by null. Anything this walk doesn't expect (a
// member that isn't an object of plain strings, the member given twice) leaves the text
// to the general parse, which says what is wrong with it.
struct SplitBinary {
  std::string rest;                                               // the text, "binary":null
  std::vector<std::pair<std::string, std::string_view>> members;  // key, base64 text
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && json_space(text[at])) ++at;
  return at;
}

// The index just past the string whose opening quote is at `at`, or npos.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') ++at;
    else if (text[at] == '"') return at + 1;
  }
  return std::string_view::npos;
}

// The index just past the object or array opened at `at`, or npos.
std::size_t skip_container(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skip_string(text, at);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return std::string_view::npos;
}

// The text of a JSON string (its quotes included) as its value; none if it isn't one.
std::optional<std::string> string_value(std::string_view quoted) {
  auto value = nlohmann::json::parse(quoted, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The members of the object {"key":"text",...} that is the whole of `object`, when every
// value is a string without escapes.
std::optional<std::vector<std::pair<std::string, std::string_view>>> plain_string_members(std::string_view object) {
  std::vector<std::pair<std::string, std::string_view>> members;
  std::size_t at = skip_space(object, 1);
  if (at < object.size() && object[at] == '}') return members;
  while (at < object.size() && object[at] == '"') {
    const std::size_t key_end = skip_string(object, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    auto key = string_value(object.substr(at, key_end - at));
    at = skip_space(object, key_end);
    if (!key || at >= object.size() || object[at] != ':') return std::nullopt;
    at = skip_space(object, at + 1);
    if (at >= object.size() || object[at] != '"') return std::nullopt;
    const std::size_t value_end = object.find('"', at + 1);
    if (value_end == std::string_view::npos) return std::nullopt;
    const auto value = object.substr(at + 1, value_end - at - 1);
    if (value.find('\\') != std::string_view::npos) return std::nullopt;
    members.emplace_back(std::move(*key), value);
    at = skip_space(object, value_end + 1);
    if (at < object.size() && object[at] == '}') return members;
    if (at >= object.size() || object[at] != ',') return std::nullopt;
    at = skip_space(object, at + 1);
  }
  return std::nullopt;
}

std::optional<SplitBinary> split_binary_member(std::string_view text) {
  std::size_t at = skip_space(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skip_space(text, at + 1);
  std::optional<std::pair<std::size_t, std::size_t>> found;  // the value's span
  while (at < text.size() && text[at] == '"') {
    const std::size_t key_end = skip_string(text, at);
    if (key_end == std::string_view::npos) return std::nullopt;
    const bool binary = text.substr(at, key_end - at) == "\"binary\"";
    at = skip_space(text, key_end);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    at = skip_space(text, at + 1);
    if (at >= text.size()) return std::nullopt;
    const char c = text[at];
    const std::size_t value_end = c == '"'               ? skip_string(text, at)
                                  : c == '{' || c == '[' ? skip_container(text, at)
                                                         : text.find_first_of(",}", at);
    if (value_end == std::string_view::npos) return std::nullopt;
    if (binary) {
      if (found || c != '{') return std::nullopt;
      found.emplace(at, value_end);
    }
    at = skip_space(text, value_end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  if (!found) return std::nullopt;
  auto members = plain_string_members(text.substr(found->first, found->second - found->first));
  if (!members) return std::nullopt;
  SplitBinary split;
  split.rest.reserve(text.size() - (found->second - found->first) + 4);
  split.rest.append(text.substr(0, found->first)).append("null").append(text.substr(found->second));
  split.members = std::move(*members);
  return split;
}

std::optional<std::uint64_t> call_id(const nlohmann::json& message) {
  auto it = message.find("id");
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto id = it->get<std::uint64_t>();
    return id <= kMaxCallId ? std::optional(id) : std::nullopt;
  }
  auto id = it->get<std::int64_t>();  // only "-0" reaches here as a usable id
  return id >= 0 && static_cast<std::uint64_t>(id) <= kMaxCallId ? std::optional(static_cast<std::uint64_t>(id))
                                                                 : std::nullopt;
}

}  // namespace

std::expected<CallMessage, BadCallMessage> parse_call_message(std::string_view text) {
  auto split = split_binary_member(text);
  auto message = parse_with_byte_arguments(split ? std::string_view(split->rest) : text, "args");
  if (message.is_discarded() || !message.is_object())
    return std::unexpected(BadCallMessage{std::nullopt, "not a JSON object"});
  auto id = call_id(message);
  if (!id) return std::unexpected(BadCallMessage{std::nullopt, "no call id"});
  auto name = message.find("name");
  if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::unexpected(BadCallMessage{id, "the command name must be a non-empty text"});
  CallMessage call{*id, name->get<std::string>()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(BadCallMessage{id, "the arguments must be a JSON object"});
    call.args = std::move(*args);
  }
  if (split) {
    for (const auto& [key, base64] : split->members)
      if (auto refused = add_binary_argument(call.args, key, base64)) return std::unexpected(BadCallMessage{id, *refused});
  } else if (auto refused = take_binary_arguments(message, call.args)) {
    return std::unexpected(BadCallMessage{id, *refused});
  }
  return call;
}

nlohmann::json parse_with_byte_arguments(std::string_view text, std::optional<std::string_view> args_key) {
  nlohmann::json root;
  ByteArgumentsSax sax(root, args_key);
  if (!nlohmann::json::sax_parse(text, &sax)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return root;
}

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace orvex::framework
