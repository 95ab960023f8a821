#pragma once
// What a settings type's header needs to declare its JSON reader and writer: the reader
// template and nlohmann's forward declarations, without the JSON library itself (the
// reading code includes settings/json_read.hpp). Declarations only; any thread.
#include <nlohmann/json_fwd.hpp>

namespace orvex::settings {

// JsonReader<T>::read(value) -> std::expected<T, std::string>.
template <class T>
struct JsonReader;

}  // namespace orvex::settings
