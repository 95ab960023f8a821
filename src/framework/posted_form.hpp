#pragma once
// What both hosts do with a call posted to /invoke/<name>?call=<id> (the bridge posts a
// call with byte arguments so, as a form; tools post JSON too): the call's id in the
// query, the form's boundary, taking the arguments apart off the UI thread, and an
// answer's bytes handed to GLib without a copy. The form itself is read by form.hpp. Functions are for the UI thread
// but where they say otherwise.
#include <glib.h>
#include <libsoup/soup.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/invoke.hpp"

namespace orvex::framework {

class App;

// The call id a query names as "call=<id>": none when it names none, a refusal when the
// one it names is not a whole number from 0 to kMaxCallId. Pure: any thread.
std::expected<std::optional<std::uint64_t>, std::string> call_id_in_query(std::string_view query);

// The boundary of a multipart/form-data body, from its headers; empty for any other body.
std::string form_boundary(SoupMessageHeaders* headers);

// The arguments of a posted body, or why they cannot be read: a form's with the form's
// `boundary`, else the JSON arguments the body holds. Taken apart on the blocking pool (a
// form may hold hundreds of MiB, JSON text MiB that take a while to parse), then `done`
// runs on the UI loop.
using FormArguments = std::expected<nlohmann::json, std::string>;
void take_arguments_apart(App& app, std::vector<std::uint8_t> body, std::optional<std::string> boundary,
                          std::move_only_function<void(FormArguments)> done);

// An answer's bytes as a GBytes that owns them (freed with its last reference): no copy.
GBytes* owned_gbytes(Bytes bytes);

}  // namespace orvex::framework
