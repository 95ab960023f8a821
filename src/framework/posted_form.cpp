/*
 * Reads what comes with a posted call: its id from the query, the form boundary from the headers,
 * and the arguments from the body. The body is parsed on a blocking worker, and the result is
 * posted back to the UI loop. It also wraps bytes for GLib without copying them.
 */
#include "framework/posted_form.hpp"

#include <charconv>
#include <exception>
#include <utility>

#include "framework/app.hpp"
#include "framework/call_message.hpp"
#include "framework/form.hpp"
#include "runtime/runtime.hpp"

namespace orvex::framework {

std::expected<std::optional<std::uint64_t>, std::string> call_id_in_query(std::string_view query) {
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto item = query.substr(0, query.find('&'));
    // The extra 1 skips the '&', which the last item lacks: "a=1&call=7" loses 4 characters, then
    // 6.
    query.remove_prefix(std::min(query.size(), item.size() + 1));
    if (!item.starts_with("call=")) continue;
    std::uint64_t id = 0;
    const auto digits = item.substr(5);
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The first call item decides. An empty or malformed id is an error, unlike a query with no
    // call item, which gives none.
    if (fault != std::errc() || end != digits.data() + digits.size() || digits.empty() || id > kMaxCallId)
      return std::unexpected("the call id must be a whole number");
    return id;
  }
  return std::nullopt;
}

std::string form_boundary(SoupMessageHeaders* headers) {
  GHashTable* params = nullptr;
  const char* type = headers ? soup_message_headers_get_content_type(headers, &params) : nullptr;
  const auto* boundary = params ? static_cast<const char*>(g_hash_table_lookup(params, "boundary")) : nullptr;
  // Copied before the table is destroyed, because the table owns the boundary text.
  std::string found = type && std::string_view(type) == "multipart/form-data" && boundary ? boundary : "";
  if (params) g_hash_table_destroy(params);
  return found;
}

void take_arguments_apart(App& app, std::vector<std::uint8_t> body, std::optional<std::string> boundary,
                          std::move_only_function<void(FormArguments)> done) {
  UiLoop* loop = &app.loop();
  app.runtime().spawn_blocking(
      [loop, body = std::move(body), boundary = std::move(boundary), done = std::move(done)]() mutable {
        FormArguments parsed;
        try {
          // No boundary means the body is JSON.
          parsed = boundary ? form_arguments(std::move(body), *boundary, kMaxFormParts)
                            : json_arguments(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        } catch (const std::exception& e) {
          // A throwing parser still leads to `done`, with the error as its result.
          parsed = std::unexpected(std::string("the arguments could not be read: ") + e.what());
        }
        loop->post([done = std::move(done), parsed = std::move(parsed)]() mutable { done(std::move(parsed)); });
      });
}

GBytes* owned_gbytes(Bytes bytes) {
  // The heap copy of the handle keeps the data alive until the last GBytes reference is dropped.
  auto* owned = new Bytes(std::move(bytes));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer kept) { delete static_cast<Bytes*>(kept); }, owned);
}

}  // namespace orvex::framework
