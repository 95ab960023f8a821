#pragma once
// A running SHA-256 digest. One thread at a time.
#include <glib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace orvex::updater {

class Sha256 {
 public:
  Sha256() : sum_(g_checksum_new(G_CHECKSUM_SHA256)) {}
  void update(std::span<const std::uint8_t> bytes) {
    g_checksum_update(sum_.get(), bytes.data(), static_cast<gssize>(bytes.size()));
  }
  // 64 lower-case hexadecimal digits; the digest cannot be updated afterwards.
  std::string hex() const { return g_checksum_get_string(sum_.get()); }

 private:
  struct Free {
    void operator()(GChecksum* sum) const { g_checksum_free(sum); }
  };
  std::unique_ptr<GChecksum, Free> sum_;
};

}  // namespace orvex::updater
