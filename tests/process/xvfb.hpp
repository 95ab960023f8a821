#pragma once
// An Xvfb display of a test's own: started with -displayfd (so it picks a free display
// number and says which once it accepts clients), reachable only with a fresh cookie
// in an authority file of its own, stopped at teardown. For the desktop host's tests.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace orvex::test {

class XvfbDisplay {
 public:
  // Whether the Xvfb program is installed (the tests skip without it).
  static bool available();
  // Starts Xvfb with one screen of this size and depth 24; none when it does not come up.
  static std::unique_ptr<XvfbDisplay> start(int width = 1920, int height = 1080);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":<n>"
  const std::filesystem::path& authority() const { return authority_; }
  const std::array<std::uint8_t, 16>& cookie() const { return cookie_; }
  // DISPLAY and XAUTHORITY, for a program to run on it.
  std::map<std::string, std::string> env() const;

 private:
  XvfbDisplay() = default;

  std::filesystem::path dir_;
  std::filesystem::path authority_;
  std::array<std::uint8_t, 16> cookie_{};
  std::string name_;
  pid_t pid_ = -1;
};

}  // namespace orvex::test
