// The clip library against ffmpeg-made clips (listing facts checked with ffprobe), the
// listing's rules (kinds, order, defaults, errors), the frame-rate rule, and deleting and
// reading only clips inside the known clips folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "library/clip_library.hpp"
#include "library/folders.hpp"
#include "replay/clip/media_fixture.hpp"
#include "replay/clip/mp4_writer.hpp"
#include "support/files.hpp"

namespace orvex::library {
namespace {

namespace fs = std::filesystem;
using orvex::test::write_file;
using replay::clip::AvcConfig;
using replay::clip::FileTypeBox;
using replay::clip::Mp4Writer;
using replay::clip::OutputFile;


// The file clock may count from another epoch than Unix time, so the value is converted and not
// used as a raw count. Negative seconds give a time before 1970.
void set_time(const fs::path& path, std::int64_t unix_s) {
  auto sys = std::chrono::sys_seconds(std::chrono::seconds(unix_s));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

// Both profile variables point into the test's own folder, so the default clips folder is looked
// up there and not in the real profile. They stay set after the test; the next SetUp overwrites
// them.
struct Library : ::testing::Test {
  fs::path root = test::fresh_dir("library");
  // Members are initialised in the order they are declared, so root has to stay above clips.
  fs::path clips = root / "clips";
  void SetUp() override {
    fs::create_directories(clips);
    ::setenv("USERPROFILE", (root / "profile").c_str(), 1);
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  }
};

// Makes a real H.264 clip with ffmpeg. The generated sound and picture have no end of their own;
// the -t after the inputs applies to the output and ends both. The muxer is named outright so that
// it does not depend on how the extension is spelled.
fs::path make_clip(const fs::path& path, const std::string& size, int fps, double seconds, bool audio) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=sample_rate=48000"});
  argv.insert(argv.end(), {"-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate={}", size, fps), "-t",
                           fmt::format("{}", seconds), "-c:v", "libx264", "-f", "mp4", path.string()});
  test::run_tool(argv);
  return path;
}

TEST_F(Library, ListsClipsNewestFirstWithTheFactsFfprobeReads) {
  // The mixed-case extensions check that a clip's kind is recognised whatever the case.
  make_clip(clips / "a.MP4", "320x240", 30, 2, false);
  make_clip(clips / "b.Mp4", "640x360", 25, 1.2, true);  // audio stored as the first track
  write_file(clips / "c.WEBM", "not parsed");
  // None of these is a clip: another container, an unfinished file whose last extension is .part,
  // and a dot file that has a name but no extension.
  for (const char* skipped : {"d.mkv", "e.mp4.part", ".mp4"}) write_file(clips / skipped, "x");
  // A folder is skipped even when it is named like a clip.
  fs::create_directories(clips / "f.mp4");
  {
    // ffmpeg writes the movie box at the end unless told otherwise, so the first 1000 bytes lack
    // it and the file is listed without readable facts.
    std::ifstream in(clips / "a.MP4", std::ios::binary);
    std::string head(1000, '\0');
    in.read(head.data(), 1000);
    write_file(clips / "truncated.mp4", head);
  }
  set_time(clips / "a.MP4", 1'700'000'300);
  // b.Mp4 and c.WEBM share a time, so their order is left open; only the first and last names are
  // asserted.
  set_time(clips / "b.Mp4", 1'700'000'200);
  set_time(clips / "c.WEBM", 1'700'000'200);
  set_time(clips / "truncated.mp4", -10);

  // The blanks around the folder must be trimmed, and the listing reports the trimmed path.
  auto listed = list_saved_clips("  " + clips.string() + " ");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->folder_path, clips.string());
  std::vector<std::string> names;
  std::uint64_t total = 0;
  // The comma keeps both steps in the loop body without braces; the sum is later held against the
  // listing's own total.
  for (const auto& clip : listed->clips) names.push_back(clip.file_name), total += clip.size_bytes;
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "a.MP4");
  EXPECT_EQ(names[3], "truncated.mp4");  // before 1970: time 0, last
  EXPECT_EQ(listed->clips[3].modified_unix_ms, 0u);
  EXPECT_EQ(listed->clips[3].size_bytes, 1000u);
  EXPECT_EQ(listed->total_bytes, total);
  EXPECT_EQ(listed->clips[0].modified_unix_ms, 1'700'000'300'000u);

  for (const auto& clip : listed->clips) {
    if (clip.file_name == "c.WEBM" || clip.file_name == "truncated.mp4") {
      // A clip that cannot be parsed is still listed, with the defaults of 1920 wide, 60 frames a
      // second and a duration of zero.
      EXPECT_EQ(clip.facts.width, 1920) << clip.file_name;
      EXPECT_EQ(clip.facts.fps, 60u);
      EXPECT_EQ(clip.facts.duration_secs, 0.0);
      continue;
    }
    auto info = test::probe(clip.file_path);
    // The pointer looks into info, so it is valid only within this turn of the loop. It stays null
    // if ffprobe reports no video stream.
    const nlohmann::json* video = nullptr;
    for (const auto& stream : info["streams"])
      if (stream["codec_type"] == "video") video = &stream;
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(clip.facts.width, (*video)["width"].get<int>()) << clip.file_name;
    EXPECT_EQ(clip.facts.height, (*video)["height"].get<int>());
    auto rate = (*video)["avg_frame_rate"].get<std::string>();
    // ffprobe gives the rate as a fraction: "25/1" is split at the slash and becomes 25.0.
    double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    // The listed rate is a whole number, so a fractional one may differ by less than 1.
    EXPECT_NEAR(clip.facts.fps, fps, 1.0) << clip.file_name;
    EXPECT_NEAR(clip.facts.duration_secs, std::stod(info["format"]["duration"].get<std::string>()), 0.001);
  }
}

TEST_F(Library, FolderChoiceAndFolderErrors) {
  // A folder that does not exist is an empty listing under its own name, not an error.
  auto missing = list_saved_clips((root / "nowhere").string());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->folder_path, (root / "nowhere").string());
  EXPECT_TRUE(missing->clips.empty());
  // No choice and a blank choice mean the same: the default folder below the profile's Videos.
  for (std::optional<std::string> none : {std::optional<std::string>{}, std::optional<std::string>{"   "}})
    EXPECT_EQ(list_saved_clips(none)->folder_path, (root / "profile" / "Videos" / "RirovadUrezovo").string());
  // Unlike a missing folder, a path that exists but is not a folder is reported as an error.
  write_file(root / "file", "x");
  auto file = list_saved_clips((root / "file").string());
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().starts_with("Failed to read clip folder: ")) << file.error();
}

// A video track of `samples` samples over `duration_ms` at timescale 1000.
fs::path timed_clip(const fs::path& path, std::uint32_t samples, std::uint32_t duration_ms) {
  // With a timescale of 1000, one unit of sample duration is one millisecond.
  auto writer = Mp4Writer::start(std::move(*OutputFile::create(path, 1 << 16)), FileTypeBox{}, 1000);
  writer->add_track({1000, "und", AvcConfig{64, 48, {0x67, 0x64, 0, 0x1F}, {0x68}}});
  for (std::uint32_t i = 0; i < samples; ++i) {
    // The remainder is handed out one unit at a time so that the durations add up exactly. For
    // 1800 samples over 30,000 ms, the first 1200 last 17 ms and the other 600 last 16 ms: 20,400
    // + 9,600 = 30,000.
    std::uint32_t d = duration_ms / samples + (i < duration_ms % samples ? 1 : 0);
    // One byte per sample is enough, because the facts come from the tables and no picture is
    // decoded. Only the first sample is marked as a sync sample.
    writer->write_sample(1, {d, 0, i == 0, std::vector<std::uint8_t>{1}});
  }
  EXPECT_TRUE(writer->finish()->commit(true).has_value());
  return path;
}

TEST_F(Library, FrameRateIsSamplesOverDurationAboveFiftyMilliseconds) {
  struct Case {
    std::uint32_t samples, duration_ms, fps;
  };
  // 1800 / 30 s is 60, 2997 / 100 s is 29.97 and rounds to 30, and 3 / 0.1 s is 30. One sample
  // over 40 ms would give 25, but at 50 ms or less the rate is not worked out and the default of
  // 60 stands.
  for (auto c : {Case{1800, 30000, 60}, Case{1, 40, 60}, Case{2997, 100000, 30}, Case{3, 100, 30}}) {
    auto path = timed_clip(clips / "t.mp4", c.samples, c.duration_ms);
    auto facts = probe_mp4_clip(path, fs::file_size(path));
    EXPECT_EQ(facts.fps, c.fps) << c.samples << " over " << c.duration_ms;
    EXPECT_EQ(facts.duration_secs, c.duration_ms / 1000.0);
    EXPECT_EQ(facts.width, 64);
  }
}

// A picture that ends before its sound (a render that stopped drawing): the rate is the
// video's frames over the video's own length, as ffprobe's average rate reads it.
TEST_F(Library, FrameRateIsTheVideoTrackOwnRateWhenTheSoundRunsLonger) {
  // The same clip is made once with a complete movie box and once fragmented, since the frames are
  // counted from different tables in the two layouts.
  for (std::string flags : {"", "frag_keyframe+empty_moov"}) {
    // The length of the flags, 0 or 24, keeps the two file names apart.
    auto path = clips / ("short-picture" + std::to_string(flags.size()) + ".mp4");
    // Here each -t stands before its -i and limits that input alone: 2 seconds of picture, 8 of
    // sound.
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-t", "2", "-i",
                                     "testsrc=size=320x240:rate=30", "-f", "lavfi", "-t", "8", "-i",
                                     "sine=sample_rate=48000", "-c:v", "libx264", "-c:a", "aac"};
    if (!flags.empty()) argv.insert(argv.end(), {"-movflags", flags});
    argv.push_back(path.string());
    test::run_tool(argv);
    auto facts = probe_mp4_clip(path, fs::file_size(path));
    auto info = test::probe(path.string());
    for (const auto& stream : info["streams"]) {
      if (stream["codec_type"] != "video") continue;
      auto rate = stream["avg_frame_rate"].get<std::string>();
      double fps = std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
      EXPECT_NEAR(facts.fps, fps, 1.0) << flags;
    }
    // 60 frames over the picture's 2 seconds are 30. Dividing by the movie's 8 seconds would give
    // 7.5.
    EXPECT_EQ(facts.fps, 30u) << flags;
    EXPECT_NEAR(facts.duration_secs, 8.0, 0.1) << flags;  // the movie's length stays the longest track's
  }
}

// Fragmented files are listed with their real facts: ffmpeg's fragment layouts (with and
// without an empty movie box, with a movie-extends duration) and Chromium's recorder output.
TEST_F(Library, FragmentedClipsAreListedWithTheirDurationSizeAndRate) {
  // The name is both the file to write and the key by which the listed clip is matched to its
  // expected rate.
  struct Case {
    std::string name, size;
    int fps;
    double seconds;
    std::vector<std::string> flags;
  };
  const std::vector<Case> cases = {
      {"empty-moov.mp4", "320x240", 30, 2.0, {"-movflags", "frag_keyframe+empty_moov"}},
      {"frag-keyframe.mp4", "640x360", 25, 3.0, {"-movflags", "frag_keyframe", "-g", "10"}},
      {"dash-like.mp4", "160x120", 60, 1.5, {"-movflags", "frag_keyframe+empty_moov+default_base_moof",
                                              "-frag_duration", "200000"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=48000",
                                     "-f", "lavfi", "-i", fmt::format("testsrc=size={}:rate={}", c.size, c.fps),
                                     "-t", fmt::format("{}", c.seconds), "-c:v", "libx264", "-c:a", "aac"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.push_back((clips / c.name).string());
    test::run_tool(argv);
  }
  // This file is not among the cases, so the loop checks its size and duration against ffprobe but
  // not its rate.
  fs::copy_file(fs::path(ORVEX_MEDIA_FIXTURES) / "chromium-recorder-vp9-opus.mp4", clips / "chromium.mp4");

  auto listed = list_saved_clips(clips.string());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Nothing may be left out of the listing; the search for chromium.mp4 at the end relies on this
  // when it uses its result unchecked.
  ASSERT_EQ(listed->clips.size(), cases.size() + 1);
  for (const auto& clip : listed->clips) {
    auto info = test::probe(clip.file_path);
    const nlohmann::json* video = nullptr;
    for (const auto& stream : info["streams"])
      if (stream["codec_type"] == "video") video = &stream;
    ASSERT_NE(video, nullptr) << clip.file_name;
    EXPECT_EQ(clip.facts.width, (*video)["width"].get<int>()) << clip.file_name;
    EXPECT_EQ(clip.facts.height, (*video)["height"].get<int>()) << clip.file_name;
    // ffprobe's duration runs to the end of the longest stream; the AAC priming and the
    // last frame's length make up to a few hundredths of a second.
    EXPECT_NEAR(clip.facts.duration_secs, std::stod(info["format"]["duration"].get<std::string>()), 0.05)
        << clip.file_name;
    // The listing is ordered by time, not like the cases, so clips are matched by name.
    for (const auto& c : cases) {
      if (c.name == clip.file_name) {
        EXPECT_NEAR(clip.facts.fps, c.fps, 1.0) << clip.file_name;
      }
    }
  }
  auto chromium = std::ranges::find(listed->clips, "chromium.mp4", &SavedClip::file_name);
  EXPECT_NEAR(chromium->facts.fps, 30.0, 9.0);  // a canvas stream's frames come as drawn
}

TEST_F(Library, DeletingAndReadingActOnlyOnClipsInsideTheKnownFolders) {
  auto outside = root / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.mp4", "outside");
  write_file(clips / "keep.txt", "text");
  write_file(clips / "clip.mp4", "clip bytes");
  // The link lies in a known folder but leads out of it, so the place it resolves to has to count
  // as well.
  fs::create_symlink(outside / "secret.mp4", clips / "link.mp4");
  const std::vector<fs::path> folders = {clips};
  // As text this path begins with the clips folder; only resolving the ".." shows that it ends
  // outside.
  std::string traversal = (clips / ".." / "outside" / "secret.mp4").string();

  for (const auto& path : {traversal, (clips / "link.mp4").string(), (clips / "keep.txt").string()}) {
    // A refused path gets the same message as a missing one, so the answer does not tell whether
    // the file exists.
    EXPECT_EQ(open_clip_file(path, folders).error(), "Clip file not found: " + path);
    EXPECT_EQ(delete_saved_clip(path, folders).error(), "Refusing to delete non-video file");
  }
  EXPECT_TRUE(fs::exists(outside / "secret.mp4"));
  EXPECT_TRUE(fs::exists(clips / "keep.txt"));
  auto missing = (clips / "gone.mp4").string();
  EXPECT_EQ(open_clip_file(missing, folders).error(), "Clip file not found: " + missing);
  // The folder and kind of a missing clip are acceptable, so deletion gets as far as the file
  // system and reports its error in place of the refusal.
  EXPECT_TRUE(delete_saved_clip(missing, folders).error().starts_with("Failed to delete clip: No such file"));

  auto opened = open_clip_file((clips / "clip.mp4").string(), folders);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->size, 10u);
  // The buffer is zeroed and longer than the 10 bytes read, so the text is terminated when it
  // becomes a string.
  char got[16] = {};
  EXPECT_EQ(::pread(opened->file.get(), got, sizeof got, 0), 10);
  EXPECT_EQ(std::string(got), "clip bytes");
  // resize_file pads with zeros, which gives a file of exactly the limit. The limit itself is
  // still allowed; one byte more is refused.
  fs::resize_file(clips / "clip.mp4", kMaxClipReadBytes);
  EXPECT_EQ(open_clip_file((clips / "clip.mp4").string(), folders)->size, kMaxClipReadBytes);
  fs::resize_file(clips / "clip.mp4", kMaxClipReadBytes + 1);
  EXPECT_EQ(open_clip_file((clips / "clip.mp4").string(), folders).error(),
            "Clip exceeds 50 MB social upload limit. Trim it first.");
  // The size limit applies to reading only: the clip is one byte over it here and can still be
  // deleted.
  EXPECT_TRUE(delete_saved_clip((clips / "clip.mp4").string(), folders).has_value());
  EXPECT_FALSE(fs::exists(clips / "clip.mp4"));
}

// A link that points at a clip is deleted itself, only from a known folder; the clip stays.
TEST_F(Library, DeletingALinkNeverDeletesTheClipItPointsTo) {
  auto outside = root / "outside";
  fs::create_directories(outside);
  write_file(clips / "clip.mp4", "clip bytes");
  fs::create_symlink(clips / "clip.mp4", clips / "alias.mp4");
  // This link leads to a clip in a known folder but does not lie in one itself, which is enough
  // for a refusal.
  fs::create_symlink(clips / "clip.mp4", outside / "alias.mp4");
  const std::vector<fs::path> folders = {clips};

  EXPECT_EQ(delete_saved_clip((outside / "alias.mp4").string(), folders).error(), "Refusing to delete non-video file");
  // is_symlink looks at the link and does not follow it; exists would answer for the clip behind
  // it.
  EXPECT_TRUE(fs::is_symlink(outside / "alias.mp4"));
  ASSERT_TRUE(delete_saved_clip((clips / "alias.mp4").string(), folders).has_value());
  EXPECT_FALSE(fs::is_symlink(clips / "alias.mp4"));
  // The contents are compared too, so a clip that was emptied or replaced would also be noticed.
  EXPECT_EQ(test::read_file(clips / "clip.mp4"), "clip bytes");
}

}  // namespace
}  // namespace orvex::library
