#pragma once
// Scripted stand-ins for the two GPU back ends, for the encoder worker's tests: each vendor
// opens or fails with a chosen error, and every open, encode, reconfigure and close is
// recorded. Units carry a key-frame mark and, once the back end "has seen" SPS and PPS, the
// codec headers of the current encode size.
//
// Thread-safe: the worker calls the back ends on its own thread while the test reads.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "replay/encoder/hardware_encoder.hpp"

namespace orvex::replay::encoder::fake {

enum class Vendor { Nvenc, Amf };

inline constexpr std::string_view kNvencName = "NVIDIA NVENC (H.264)";
inline constexpr std::string_view kAmfName = "AMD AMF VCE (H.264)";

// What a successful encode hands back.
enum class Output { UnitWithHeaders, UnitOnly, Nothing };

struct VendorScript {
  std::optional<ReplayError> open_error;  // the vendor's open fails with it (no adapter, ...)
  int reconfigure_failures = 0;           // the next n reconfigurations are rejected
  int encode_failures = 0;                // the next n encodes fail
  Output output = Output::UnitWithHeaders;
};

struct OpenCall {
  Vendor vendor;
  EncodeSize size;
  std::string thread;  // the caller's thread name
};

struct EncodeCall {
  Vendor vendor;
  bool bgra;          // the captured texture itself, else an NV12 texture
  EncodeSize input;   // the size of the texture handed over
  EncodeSize encode;  // the encoder's size at the time
  std::uint64_t pts_us;
  std::uint32_t duration_us;
  bool force_keyframe;
};

struct ReconfigureCall {
  Vendor vendor;
  EncodeSize size;
  settings::ReplayConfig config;
};

struct Record {
  std::vector<OpenCall> opens;  // every attempt, failed ones too
  std::vector<EncodeCall> encodes;
  std::vector<ReconfigureCall> reconfigures;
  std::vector<Vendor> closes;
};

// Both vendors present and well-behaved; nothing recorded.
void reset();
void script(Vendor vendor, VendorScript script);
// The error an absent vendor's open answers.
ReplayError absent_error(Vendor vendor);
// Makes a vendor absent (its open fails with absent_error).
void remove(Vendor vendor);
Record record();

}  // namespace orvex::replay::encoder::fake
