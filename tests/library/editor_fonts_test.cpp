// Rendered edits, editor projects and custom fonts in a sandboxed per-user data folder:
// names, extensions, the projects' id rule, the font checks in their order, the family
// names and the listing order.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "library/custom_fonts.hpp"
#include "library/editor_store.hpp"
#include "replay/clip/media_fixture.hpp"

namespace orvex::library {
namespace {

namespace fs = std::filesystem;

// Exercises rendered edits, editor projects and custom fonts against real files below a fresh
// directory. SetUp points USERPROFILE and LOCALAPPDATA into that directory before each test body,
// so the folders the library resolves fall under root: rendered edits in clips_folder, projects
// and fonts below local. None of these folders exists at the start; the tests first check that
// refusals and empty listings leave them absent, then let a successful save or import create them.
// Files written straight into the folders afterwards show what listing and deleting pass over.
struct EditorFiles : ::testing::Test {
  fs::path root = test::fresh_dir("editor");
  fs::path local = root / "local";
  fs::path clips_folder = root / "profile" / "Videos" / "RirovadUrezovo";
  void SetUp() override {
    ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
  }
};

// How an MP4 file (its first box, "ftyp") and a WebM file (its EBML header) begin.
const std::vector<std::uint8_t> kMp4 = {0, 0, 0, 12, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
const std::vector<std::uint8_t> kWebm = {0x1A, 0x45, 0xDF, 0xA3, 0x9F};

TEST_F(EditorFiles, RenderedEditsAreNamedFromTheProjectAndTheExtension) {
  EXPECT_EQ(save_rendered_edit({}, "x", "mp4", std::nullopt).error(), "Rendered output is empty");
  {
    // One byte over the cap, in pages that are never touched (refused before a read).
    const std::size_t size = kMaxRenderedEditBytes + 1;
    // A vector of this size would have its every byte written; an anonymous read-only mapping
    // gives a span of the full length without using that memory, as long as nobody reads it.
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto refused = save_rendered_edit({static_cast<const std::uint8_t*>(pages), size}, "x", "mp4", std::nullopt);
    ::munmap(pages, size);
    EXPECT_EQ(refused, std::unexpected(std::string("Rendered output exceeds 384 MB limit")));
  }
  // Neither refusal above may have created the default output folder.
  EXPECT_FALSE(fs::exists(clips_folder));
  struct Case {
    std::string project, extension, pattern;
  };
  for (const auto& c : std::vector<Case>{{"My Clip - Final!", "MP4", "Edited_My_Clip___Final_[0-9]+\\.mp4"},
                                         {"a", "webm", "Edited_a_[0-9]+\\.webm"},
                                         {"a", " mp4", "Edited_a_[0-9]+\\.webm"},
                                         {"a", "mkv", "Edited_a_[0-9]+\\.webm"},
                                         {"???", "", "Edited_[0-9]+\\.webm"}}) {
    // The bytes must begin as the container that is finally chosen, not the one asked for: the
    // "mkv" case is saved as webm and so needs the WebM head.
    const auto& bytes = c.pattern.ends_with("mp4") ? kMp4 : kWebm;
    auto path = save_rendered_edit(bytes, c.project, c.extension, std::nullopt);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(fs::path(*path).parent_path(), clips_folder);
    EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(), std::regex(c.pattern))) << *path;
    EXPECT_EQ(fs::file_size(*path), bytes.size());
  }
  // Blanks around the given folder are dropped, and the folder, absent until now, is created by
  // the save.
  auto elsewhere = save_rendered_edit(kMp4, "a", "mp4", "  " + (root / "out").string() + "  ");
  EXPECT_EQ(fs::path(*elsewhere).parent_path(), root / "out");
}

// A folder given as a relative path, and bytes that do not begin as the named container
// does, are refused before any folder or file is made.
TEST_F(EditorFiles, RenderedEditsAreRefusedForARelativeFolderOrAnotherContainer) {
  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    std::string extension;
    std::optional<std::string> folder;
    std::string error;
  };
  // The error names the container chosen after the fallback, so "mkv" with script text is refused
  // as no WebM file. The seven short bytes stop within the "ftyp" type, which needs eight.
  const std::vector<Case> cases = {
      {"relative folder", kMp4, "mp4", "renders", "Output folder must be an absolute path"},
      {"relative folder with a dot", kWebm, "webm", "./renders", "Output folder must be an absolute path"},
      {"WebM bytes named mp4", kWebm, "mp4", std::nullopt, "Rendered output is not an MP4 file"},
      {"MP4 bytes named webm", kMp4, "webm", std::nullopt, "Rendered output is not a WebM file"},
      {"text named mp4", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "mp4", std::nullopt,
       "Rendered output is not an MP4 file"},
      {"short bytes", {0, 0, 0, 8, 'f', 't', 'y'}, "mp4", std::nullopt, "Rendered output is not an MP4 file"},
      {"a script named webm", {'<', 's', 'c', 'r'}, "mkv", std::nullopt, "Rendered output is not a WebM file"},
  };
  const auto cwd = fs::current_path();
  fs::current_path(root);  // where a relative folder would have landed
  for (const auto& c : cases)
    EXPECT_EQ(save_rendered_edit(c.bytes, "x", c.extension, c.folder), std::unexpected(c.error)) << c.label;
  // The working directory belongs to the whole process, so it is put back before later tests run.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(clips_folder));
  EXPECT_FALSE(fs::exists(root / "renders"));
}

TEST_F(EditorFiles, ProjectsAreOneFilePerIdStemHoldingTheTextUnchanged) {
  // A projects folder that does not exist lists as empty instead of failing, and listing does not
  // create it.
  EXPECT_TRUE(list_editor_projects()->empty());
  EXPECT_FALSE(fs::exists(local / "Tarnwick" / "projects"));
  // "!!!" leaves no usable id. Saving under it is an error, while deleting it succeeds because
  // there is nothing to remove.
  EXPECT_EQ(save_editor_project("!!!", "{}").error(), "Invalid project ID");
  EXPECT_TRUE(delete_editor_project("!!!").has_value());
  // All three ids reduce to the stem proj_1, so each save replaces the one before and only the
  // third text remains. That text is not JSON: the store does not parse what it saves.
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"proj 1", "first"}, {"proj-1", "second"}, {"proj_1", "not json {"}})
    ASSERT_TRUE(save_editor_project(id, text).has_value());
  auto folder = local / "Tarnwick" / "projects";
  // Listing accepts the .json extension in any case, passes over .bak, and leaves out a file that
  // is not valid UTF-8 without failing the whole list.
  std::ofstream(folder / "Notes.JSON") << "notes";
  std::ofstream(folder / "notes.json.bak") << "backup";
  std::ofstream(folder / "broken.json") << "\xFF\xFE not UTF-8";
  auto listed = *list_editor_projects();
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"not json {", "notes"}));
  EXPECT_TRUE(fs::exists(folder / "proj_1.json"));
  EXPECT_TRUE(delete_editor_project("proj 1").has_value());
  // Deleting a project that is already gone succeeds too.
  EXPECT_TRUE(delete_editor_project("proj 1").has_value());
  EXPECT_FALSE(fs::exists(folder / "proj_1.json"));
}

TEST_F(EditorFiles, FontNamesAndFamilies) {
  EXPECT_EQ(sanitize_font_file_name("Fira Code (Bold).ttf"), "Fira Code _Bold_.ttf");
  // Each accented letter takes two bytes in UTF-8, yet the expected name has a single underscore
  // for it.
  EXPECT_EQ(sanitize_font_file_name("\xC3\xA9t\xC3\xA9.otf"), "_t_.otf");
  EXPECT_EQ(derive_font_family_name("Fira_Code-Bold.ttf"), "Fira Code Bold");
  // When only separators remain, the family gets a fixed fallback name.
  EXPECT_EQ(derive_font_family_name("___.otf"), "Custom Font");
  // A run of mixed blanks, hyphens and underscores collapses to one space, and the ends are
  // trimmed.
  EXPECT_EQ(derive_font_family_name("  a  -_b .woff"), "a b");
  EXPECT_EQ(derive_font_family_name("noext"), "noext");
}

TEST_F(EditorFiles, ImportsAreCheckedInOrderListedByFamilyAndDeletedByName) {
  auto fonts = local / "Tarnwick" / "fonts";
  EXPECT_TRUE(list_custom_fonts()->empty());
  EXPECT_FALSE(fs::exists(fonts));
  // Ten equal bytes pass as a font below: an import checks the name and the size, not the font
  // data.
  const std::vector<std::uint8_t> font(10, 7);
  struct Case {
    std::string name;
    std::size_t size;
    std::string error;
  };
  // The first row breaks two rules, an empty file and a bad name, and must report the empty file,
  // which fixes the order of the checks. The second is a single byte over the cap.
  for (const auto& c : std::vector<Case>{{"..", 0, "Font file is empty"},
                                         {"a.ttf", kMaxFontBytes + 1, "Font file exceeds 25 MB limit"},
                                         {"dir/..", 1, "Invalid font filename"},
                                         {"", 1, "Invalid font filename"},
                                         {"a.ttc", 1, "Unsupported font format. Use .ttf, .otf, .woff, or .woff2"},
                                         {"a.fon", 1, "Unsupported font format. Use .ttf, .otf, .woff, or .woff2"}})
    EXPECT_EQ(import_custom_font(c.name, std::vector<std::uint8_t>(c.size, 1)).error(), c.error) << c.name;
  EXPECT_FALSE(fs::exists(fonts));

  // Exactly the cap is still accepted.
  auto big = import_custom_font("Big.woff2", std::vector<std::uint8_t>(kMaxFontBytes, 1));
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->size_bytes, kMaxFontBytes);
  // Only the last part of the path is kept, with its case, and the extension matches in any case.
  auto zeta = import_custom_font("some/folder/Zeta.TTF", font);
  EXPECT_EQ(zeta->file_name, "Zeta.TTF");
  EXPECT_EQ(zeta->file_path, (fonts / "Zeta.TTF").string());
  import_custom_font("alpha.otf", font);
  import_custom_font("ABC.woff", font);
  import_custom_font("abc.ttf", std::vector<std::uint8_t>(3, 1));
  EXPECT_EQ(import_custom_font("abc.ttf", font)->size_bytes, 10u);  // replaced
  std::ofstream(fonts / "notes.txt") << "x";
  // A folder named like a font must not be listed.
  fs::create_directories(fonts / "x.ttf");

  std::vector<std::string> families;
  auto listed = list_custom_fonts();
  ASSERT_TRUE(listed.has_value());
  for (const auto& f : *listed) families.push_back(f.family_name);
  // Big, Zeta, alpha, ABC and abc: the second import of abc.ttf adds no entry.
  ASSERT_EQ(families.size(), 5u);
  // The two names are equal when case is ignored, so their order is open and only their lengths
  // are checked.
  EXPECT_EQ(families[0].size(), 3u);  // abc and ABC, in enumeration order
  EXPECT_EQ(families[1].size(), 3u);
  EXPECT_EQ(std::vector<std::string>(families.begin() + 2, families.end()),
            (std::vector<std::string>{"alpha", "Big", "Zeta"}));

  EXPECT_EQ(delete_custom_font("x/..").error(), "Invalid font filename");
  EXPECT_TRUE(delete_custom_font("missing.ttf").has_value());
  // Deletion also goes by the last part of the path, so this removes Zeta.TTF from the fonts
  // folder.
  EXPECT_TRUE(delete_custom_font("../fonts/Zeta.TTF").has_value());
  EXPECT_FALSE(fs::exists(fonts / "Zeta.TTF"));
  // Only fonts go: another file or a folder lying in the fonts folder stays.
  for (const char* other : {"notes.txt", "x.ttf"}) {
    EXPECT_EQ(delete_custom_font(other), std::unexpected(std::string("Invalid font filename"))) << other;
    EXPECT_TRUE(fs::exists(fonts / other)) << other;
  }
}

}  // namespace
}  // namespace orvex::library
