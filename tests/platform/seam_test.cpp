// The platform seam as product code sees it: built with the product's view of the
// platform (orvex_platform alone), it reaches the stand-ins only through the seam.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/services.hpp"

namespace orvex::platform {
namespace {

namespace fs = std::filesystem;

TEST(PlatformSeam, ProductCodeIsBuiltWithoutTheStandInsHeaders) {
#ifdef ORVEX_PLATFORM_SIM
  FAIL() << "orvex_platform hands the stand-ins' headers to its users";
#endif
}

TEST(PlatformSeam, TheServicesStartOnceWithTheControlSocketAndStoppingRemovesIt) {
  const auto dir = fs::temp_directory_path() / ("orvex-seam-" + std::to_string(getpid()));
  const auto path = dir / "sim.sock";
  ::setenv("ORVEX_SIM_SOCKET", path.c_str(), 1);
  const auto& started = start_platform_services();
  ASSERT_EQ(started.control_socket, path.string());
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_EQ(&start_platform_services(), &started);
  stop_platform_services();
  EXPECT_FALSE(fs::exists(path));
  ::unsetenv("ORVEX_SIM_SOCKET");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orvex::platform
