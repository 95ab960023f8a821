#pragma once
// What the updater's in-process tests share: an App on the test host, the test HTTPS
// server, a temporary folder, executable-looking payloads and the progress events emitted.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_rig.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "updater/tls_server.hpp"

namespace orvex::test {

struct UpdateFixture : AppFixture {
  UpdateFixture();

  // The "updater://progress" payloads emitted so far, in order.
  std::vector<nlohmann::json> progress() const;
  // (stage, percent) of each progress event, percent -1 for null.
  std::vector<std::pair<std::string, int>> stages() const;

  TlsServer server;
  TempDir temp{"orvex-update-test"};
  const std::filesystem::path& dir = temp.path;
};

// `size` bytes that start as an executable of this system does, then a pattern from `seed`.
std::string executable_bytes(std::size_t size, char seed = 'a');
std::string sha256_hex(std::string_view bytes);

}  // namespace orvex::test
