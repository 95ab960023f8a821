/*
 * Runs place_in_cache on real files under a fresh temporary folder, and content_cache_root on a
 * set of environment values. The fixture makes a new root for each test and deletes it afterwards,
 * so nothing found in the cache comes from an earlier test. The placing tests call the function
 * repeatedly on one root, since what matters is how a later call treats the files an earlier one
 * left. Outcomes are judged by paths, bytes and inode numbers on disk as well as by the returned
 * value.
 */
#include "runtime/content_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "support/files.hpp"

namespace orvex::runtime {
namespace {

namespace fs = std::filesystem;
using orvex::test::read_file;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ContentCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and root_ is set only after the call.
    char pattern[] = "/tmp/orvex-content-cache-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  // The literal is split because E is a hex digit: written as one piece, the escape would run on
  // past 7f.
  std::vector<std::uint8_t> lib_ = bytes_of("\x7f" "ELF the library");
  std::vector<std::uint8_t> other_ = bytes_of("another library");
};

TEST_F(ContentCache, WritesTheFilesOnceToAFolderNamedByTheirContent) {
  const CachedFile files[] = {{"liba.so", lib_}, {"libb.so", other_}};
  auto folder = place_in_cache(files, root_);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->parent_path(), root_);
  EXPECT_EQ(folder->filename().string().size(), 64u);  // SHA-256 in hex
  EXPECT_EQ(read_file(*folder / "liba.so"), "\x7f" "ELF the library");
  EXPECT_EQ(read_file(*folder / "libb.so"), "another library");
  // Nothing else: the temporary names are gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 2);

  // A second start finds the same folder and keeps the file it wrote.
  const auto first = inode(*folder / "liba.so");
  auto again = place_in_cache(files, root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *folder);
  // A rewrite with equal bytes would read the same, so the inode number is what shows the file was
  // kept rather than replaced.
  EXPECT_EQ(inode(*folder / "liba.so"), first);

  // Other content, another folder.
  const CachedFile changed[] = {{"liba.so", other_}, {"libb.so", other_}};
  // Both names stay and only the bytes of liba.so differ, so the folder name has to depend on
  // content.
  auto elsewhere = place_in_cache(changed, root_);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(*elsewhere, *folder);
}

TEST_F(ContentCache, AFileWithOtherBytesInTheFolderIsReplaced) {
  const CachedFile files[] = {{"liba.so", lib_}};
  auto folder = place_in_cache(files, root_);
  ASSERT_TRUE(folder);
  // The first text has the right length and differs in its last letter, so comparing sizes would
  // miss it; the others are too short and empty.
  for (const std::string damaged : {"\x7f" "ELF the librarx", "cut", ""}) {
    // The stream is a temporary that closes at the end of this statement, so the damage is on disk
    // before the next call.
    std::ofstream(*folder / "liba.so", std::ios::binary | std::ios::trunc) << damaged;
    ASSERT_TRUE(place_in_cache(files, root_));
    EXPECT_EQ(read_file(*folder / "liba.so"), "\x7f" "ELF the library") << "over " << damaged;
  }
}

TEST_F(ContentCache, AFolderThatCannotBeMadeOrABadNameIsAnErrorNamingIt) {
  // A regular file stands where a parent folder would be needed, so the folder below it cannot be
  // created.
  std::ofstream(root_ / "a-file") << "x";
  const CachedFile files[] = {{"liba.so", lib_}};
  auto blocked = place_in_cache(files, root_ / "a-file" / "cache");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find((root_ / "a-file" / "cache").string()), std::string::npos) << blocked.error();
  EXPECT_FALSE(place_in_cache(files, {}));

  for (std::string_view bad : {"../escape.so", "sub/lib.so", "", ".."}) {
    const CachedFile named[] = {{bad, lib_}};
    EXPECT_FALSE(place_in_cache(named, root_)) << bad;
  }
  EXPECT_FALSE(fs::exists(root_.parent_path() / "escape.so"));
}

TEST(ContentCacheRoot, ComesFromItsOwnVariableThenTheUsersCacheFolder) {
  struct Case {
    std::optional<std::string> own, xdg, home;
    std::string root;
  };
  const Case cases[] = {
      {"/srv/own", "/x/cache", "/home/u", "/srv/own"},
      {std::nullopt, "/x/cache", "/home/u", "/x/cache/orvex/content"},
      {"", "", "/home/u", "/home/u/.cache/orvex/content"},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  // An absent value removes the variable, while an empty one sets it to nothing; the third case
  // expects an empty value to be passed over like a missing one.
  auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set(kContentCacheVariable, c.own);
    set("XDG_CACHE_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(content_cache_root(), fs::path(c.root));
  }
}

}  // namespace
}  // namespace orvex::runtime
