// Call messages and arguments: parsed with byte arrays kept as binary values.
#include "framework/call_message.hpp"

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
  auto message = parse_with_byte_arguments(text, "args");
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
