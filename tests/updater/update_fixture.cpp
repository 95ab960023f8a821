// The updater tests' shared fixture; see update_fixture.hpp.
#include "updater/update_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/process.hpp"
#include "updater/progress.hpp"
#include "updater/sha256.hpp"

namespace orvex::test {

namespace fs = std::filesystem;

// Starts the app before each test body and turns what it emitted into values a test can compare.
// Both readers work from the app's event list afresh at each call, stages() by way of progress().
// The free functions make payloads and the digests expected of them.
UpdateFixture::UpdateFixture() {
  make_app();
  EXPECT_TRUE(app->start());
}

std::vector<nlohmann::json> UpdateFixture::progress() const {
  std::vector<nlohmann::json> out;
  for (const auto& event : app->emitted_events())
    if (event.event == updater::kProgressEvent) out.push_back(nlohmann::json::parse(event.payload));
  return out;
}

std::vector<std::pair<std::string, int>> UpdateFixture::stages() const {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& p : progress()) out.emplace_back(p["stage"], p["percent"].is_null() ? -1 : p["percent"].get<int>());
  return out;
}

std::string executable_bytes(std::size_t size, char seed) {
  const auto signature = platform::executable_signature();
  std::string out(size, '\0');
  // Repeats every 23 bytes; seed 'a' gives "ahovf" first and stays within 'a' to 'w'.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + (i * 7) % 23);
  // Overwrites the pattern's start; a size shorter than the signature gets only as much of it as
  // fits.
  for (std::size_t i = 0; i < std::min(size, signature.size()); ++i) out[i] = static_cast<char>(signature[i]);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  updater::Sha256 digest;
  digest.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest.hex();
}

}  // namespace orvex::test
