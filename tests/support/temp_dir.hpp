#pragma once
// A private scratch folder for a test: made fresh under the system's temporary folder and
// removed, with everything in it, when the object goes. Owned by one test at a time.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvex::test {

struct TempDir {
  // `prefix` starts the folder's name: "orvex-http" makes <tmp>/orvex-http-XXXXXX.
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path path;
};

}  // namespace orvex::test
