#pragma once
// The preview still of a capture target: what the target would capture, scaled to 854
// pixels wide (or narrower, to the width the caller shows it at), as a 32-bit BMP file in
// memory. Reads the screen through GDI, never through
// a running capture; keeps no state; any thread (the command runs it on the blocking pool).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "settings/replay_config.hpp"

namespace orvex::replay::sources {

inline constexpr std::uint32_t kPreviewWidth = 854;
inline constexpr std::uint32_t kPreviewMinWidth = 16;
inline constexpr std::uint32_t kPreviewMinHeight = 240;
inline constexpr std::uint32_t kPreviewMaxHeight = 540;

// The preview's height for a source of w x h pixels (each at least 16) shown `width` pixels
// wide: the source's shape, kept between 240 and 540 at the full width and between the
// same shares of a narrower one.
std::uint32_t preview_height(std::uint32_t source_width, std::uint32_t source_height,
                             std::uint32_t width = kPreviewWidth);

// The BMP bytes, `width` pixels wide (limited to 16 to 854), or one of the GDI failures'
// texts. A target that cannot be found previews the whole primary screen.
std::expected<std::vector<std::uint8_t>, std::string> render_preview_bmp(const settings::CaptureTarget& target,
                                                                         std::uint32_t width = kPreviewWidth);

}  // namespace orvex::replay::sources
