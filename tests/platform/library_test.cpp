// The LoadLibrary stand-in: which names the stand-in system folder holds on which desktop,
// the loader's texts for a missing library or export, and the exports of the carried
// encoder libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/library.hpp"
#include "platform/sim/desktop.hpp"

namespace orvex::platform {
namespace {

// Checks library loading and export lookup against a desktop whose only graphics adapter is an
// Nvidia one. The suite creates one temporary folder and names it in ORVEX_CONTENT_CACHE before
// any test loads a library, then deletes it at the end. The desktop is reset before each test, so
// the adapter list does not depend on test order.
class LibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-lib-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    root_ = mkdtemp(pattern.data());
    setenv("ORVEX_CONTENT_CACHE", root_.c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(root_); }
  void SetUp() override {
    auto state = sim::default_desktop();
    state.adapters = {{sim::GpuVendor::Nvidia, "NVIDIA GeForce RTX 3070", 0x10DE, 0}};
    sim::desktop().reset(state);
  }
  static inline std::filesystem::path root_;
};

TEST_F(LibraryTest, OnlyThePresentVendorsLibraryLoadsWhateverTheCaseOfItsName) {
  struct Case {
    const char* name;
    bool loads;
  } cases[] = {{"nvEncodeAPI64.dll", true}, {"NVENCODEAPI64.DLL", true}, {"amfrt64.dll", false},
               {"kernel32.dll", false}, {"", false}, {"../nvEncodeAPI64.dll", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto library = load_library(c.name);
    EXPECT_EQ(library.has_value(), c.loads);
    if (!c.loads) {
      EXPECT_EQ(system_error_text(library.error()), "The specified module could not be found. (0x8007007E)");
    }
  }
}

TEST_F(LibraryTest, ExportsAreFoundByNameAndAMissingOneIsTheLoadersError) {
  auto library = load_library("nvEncodeAPI64.dll");
  ASSERT_TRUE(library);
  EXPECT_TRUE(get_proc_address(*library, "NvEncodeAPICreateInstance"));
  EXPECT_TRUE(get_proc_address(*library, "NvEncodeAPIGetMaxSupportedVersion"));
  auto missing = get_proc_address(*library, "AMFInit");
  ASSERT_FALSE(missing);
  // Win32 error 127 is 0x7F, which the 0x8007 prefix turns into 0x8007007F.
  EXPECT_EQ(system_error_text(missing.error()), "The specified procedure could not be found. (0x8007007F)");
  // Once the handle is reset, even a name that was found above must fail.
  library->reset();
  EXPECT_FALSE(get_proc_address(*library, "NvEncodeAPICreateInstance"));
}

}  // namespace
}  // namespace orvex::platform
