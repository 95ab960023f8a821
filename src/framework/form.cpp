#include "framework/form.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "framework/call_message.hpp"

namespace orvex::framework {

namespace {

struct Part {
  std::string name;
  std::size_t start = 0;  // of its content in the body
  std::size_t size = 0;
};

struct HeadersFree {
  void operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }
};

// The name of a part from its header lines ("Content-Disposition: form-data; name=...").
std::optional<std::string> part_name(std::string_view head) {
  std::unique_ptr<SoupMessageHeaders, HeadersFree> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART));
  // soup_headers_parse skips a first line (a request's or answer's) and wants the blank
  // line at the end.
  std::string text = "\r\n" + std::string(head) + "\r\n\r\n";
  if (!soup_headers_parse(text.c_str(), static_cast<int>(text.size()), headers.get())) return std::nullopt;
  char* disposition = nullptr;
  GHashTable* params = nullptr;
  if (!soup_message_headers_get_content_disposition(headers.get(), &disposition, &params)) return std::nullopt;
  const auto* name = static_cast<const char*>(g_hash_table_lookup(params, "name"));
  std::optional<std::string> found = name ? std::optional<std::string>(name) : std::nullopt;
  g_free(disposition);
  g_hash_table_destroy(params);
  return found;
}

// The parts of the body: each between a delimiter line ("--<boundary>") and the CRLF
// before the next one, its header lines, a blank line, then its content.
std::expected<std::vector<Part>, std::string> split(std::string_view body, std::string_view boundary,
                                                    std::size_t max_parts) {
  const std::string delimiter = "\r\n--" + std::string(boundary);
  const auto invalid = std::unexpected(std::string("the form is not valid multipart data"));
  // The first delimiter may open the body (with no CRLF before it).
  std::size_t at = body.starts_with(std::string_view(delimiter).substr(2)) ? 0 : body.find(delimiter);
  if (at == std::string_view::npos) return invalid;
  at += at == 0 ? delimiter.size() - 2 : delimiter.size();
  std::vector<Part> parts;
  while (true) {
    if (body.substr(at).starts_with("--")) return parts;  // the closing delimiter
    // Anything after the delimiter up to its line's end is padding.
    auto line_end = body.find("\r\n", at);
    if (line_end == std::string_view::npos) return invalid;
    const auto head_start = line_end + 2;
    if (parts.size() == max_parts)
      return std::unexpected("the form has more parts than a command takes (at most " + std::to_string(max_parts) + ")");
    // A part with no header lines starts with the blank line at once.
    const auto head_end = body.substr(head_start).starts_with("\r\n") ? head_start : body.find("\r\n\r\n", head_start);
    if (head_end == std::string_view::npos) return invalid;
    const auto content = head_end == head_start ? head_start + 2 : head_end + 4;
    const auto next = body.find(delimiter, content);
    if (next == std::string_view::npos) return invalid;
    auto name = part_name(body.substr(head_start, head_end - head_start));
    if (!name) return std::unexpected("every part of the form needs a name");
    parts.push_back(Part{std::move(*name), content, next - content});
    at = next + delimiter.size();
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> json_arguments(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return nlohmann::json::object();
  if (auto refused = call_json_refusal(text)) return std::unexpected(std::move(*refused));
  auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return std::unexpected("the arguments are not valid JSON");
  if (!args.is_object()) return std::unexpected("the arguments must be a JSON object");
  return args;
}

std::expected<nlohmann::json, std::string> form_arguments(std::vector<std::uint8_t> body, std::string_view boundary,
                                                          std::size_t max_parts) {
  if (boundary.empty()) return std::unexpected("the form names no boundary");
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto parts = split(text, boundary, max_parts);
  if (!parts) return std::unexpected(parts.error());
  std::expected<nlohmann::json, std::string> args = nlohmann::json::object();
  const Part* largest = nullptr;
  for (const auto& part : *parts) {
    if (part.name == "args") {
      args = json_arguments(text.substr(part.start, part.size));
      if (!args) return args;
    } else if (!largest || part.size > largest->size) {
      largest = &part;
    }
  }
  for (const auto& part : *parts) {
    if (part.name == "args") continue;
    const bool twice = args->contains(part.name) || (&part != largest && largest && part.name == largest->name);
    if (twice) return std::unexpected("the argument " + part.name + " is given twice");
    if (&part == largest) continue;  // last: it takes the buffer the others are copied from
    auto first = body.begin() + static_cast<std::ptrdiff_t>(part.start);
    (*args)[part.name] = nlohmann::json::binary(std::vector<std::uint8_t>(first, first + static_cast<std::ptrdiff_t>(part.size)));
  }
  if (largest) {
    std::memmove(body.data(), body.data() + largest->start, largest->size);
    body.resize(largest->size);
    (*args)[largest->name] = nlohmann::json::binary(std::move(body));
  }
  return args;
}

}  // namespace orvex::framework
