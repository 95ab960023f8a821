/*
 * Gives callers of the log functions fixed texts to pass as the target. Each is a compile-time
 * view of a string literal, valid for the whole run, so the log writer can keep just a view of it
 * while a line is written.
 */
#pragma once
// The product's log targets: the emitting module's path, as the log lines show it.
#include <string_view>

namespace orvex::log::target {

// Related targets nest by prefix: a text search for "tarnwick_lib::replay" also finds capture,
// encoder, audio_capture and hotkey, while "tarnwick_lib::audio" does not find audio_capture.
inline constexpr std::string_view app = "tarnwick_lib";
inline constexpr std::string_view startup = "tarnwick_lib::startup";
inline constexpr std::string_view commands = "tarnwick_lib::commands";
inline constexpr std::string_view replay = "tarnwick_lib::replay";
inline constexpr std::string_view capture = "tarnwick_lib::replay::capture";
inline constexpr std::string_view encoder = "tarnwick_lib::replay::encoder";
inline constexpr std::string_view audio_capture = "tarnwick_lib::replay::audio_capture";
inline constexpr std::string_view hotkey = "tarnwick_lib::replay::hotkey";
inline constexpr std::string_view audio = "tarnwick_lib::audio";
inline constexpr std::string_view library = "tarnwick_lib::library";
inline constexpr std::string_view discord = "tarnwick_lib::discord";
inline constexpr std::string_view overlay = "tarnwick_lib::overlay";
inline constexpr std::string_view updater = "tarnwick_lib::updater";
inline constexpr std::string_view installer = "tarnwick_lib::installer";

// These have roots of their own, so a search for "tarnwick_lib" misses them.
inline constexpr std::string_view runtime = "orvex_runtime";
inline constexpr std::string_view framework = "orvex_framework";
inline constexpr std::string_view http_host = "orvex_framework::http";
inline constexpr std::string_view gtk_host = "orvex_framework::gtk";
inline constexpr std::string_view platform = "orvex_platform";

}  // namespace orvex::log::target
