#pragma once
// A driver stand-in's link to the program that loaded it: the host table handed over by
// OrvexDriverAttach, and the few things every driver call asks of it. Before the attach
// (or in a program that never attaches) nothing fails by injection, textures cannot be
// read and nothing is logged.
//
// Threading: attach happens at load, before any driver call; the rest is read-only.
#include <cstdint>
#include <optional>

#include "platform/sim/drivers/driver_host.h"

namespace orvex::sim_driver {

void attach_host(const OrvexDriverHost* host);

// The code of a pending injected failure of `call` (consumed), or none.
std::optional<std::int32_t> injected_failure(const char* call);

// The memory of a Direct3D texture; none when `texture` is not one.
std::optional<OrvexTextureView> texture_view(void* texture);
void texture_add_ref(void* texture);
void texture_release(void* texture);

void log_line(int level, const char* text);

// The program's BGRA to NV12 row conversion (null before the attach).
void (*row_converter())(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*,
                        std::uint32_t);

}  // namespace orvex::sim_driver
