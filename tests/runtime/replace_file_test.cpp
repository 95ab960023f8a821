// Whole-or-nothing file writes: the new bytes with the asked mode, or on failure the old
// file untouched and no temporary left beside it.
#include "runtime/replace_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvex::runtime {
namespace {

namespace fs = std::filesystem;
using orvex::test::read_file;

class ReplaceFile : public ::testing::Test {
 protected:
  orvex::test::TempDir temp{"orvex-replace"};
  const fs::path& dir = temp.path;
  std::size_t entries() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }
};

TEST_F(ReplaceFile, WritesNewAndReplacesOldWithTheAskedMode) {
  using fs::perms;
  const auto file = dir / "record.json";
  ASSERT_TRUE(replace_file(file, std::string_view("first")));
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(fs::status(file).permissions() & perms::all, perms::owner_read | perms::owner_write);
  ASSERT_TRUE(replace_file(file, std::string_view("second, longer"), perms::owner_read | perms::owner_write | perms::others_read));
  EXPECT_EQ(read_file(file), "second, longer");
  EXPECT_EQ(fs::status(file).permissions() & perms::all, perms::owner_read | perms::owner_write | perms::others_read);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFile, AFailureLeavesWhatWasThereAndNoTemporary) {
  // A folder in the way: the rename fails after the bytes were written.
  fs::create_directory(dir / "taken");
  fs::create_directory(dir / "taken" / "inside");
  const auto failed = replace_file(dir / "taken", std::string_view("bytes"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(fs::is_directory(dir / "taken" / "inside"));
  EXPECT_EQ(entries(), 1u);
  // A folder that does not exist: nothing is created.
  EXPECT_EQ(replace_file(dir / "missing" / "file", std::string_view("x")).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace orvex::runtime
