// Clip posters against ffmpeg: the picture matches ffmpeg's own frame at the poster's time
// scaled to 320 x 180, the frame is the one shown at min(0.25 s, 0.2 x duration), a clip
// without a decodable frame writes nothing, and the queue makes each poster once, tells
// it, and a later run (a new queue on the same folder) takes the cached file. Crafted
// clips bound the work and memory of a poster, and posters go with their clips.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "library/clip_posters.hpp"
#include "library/crafted_clips.hpp"
#include "replay/clip/media_fixture.hpp"
#include "replay/clip/mp4_reader.hpp"
#include "support/files.hpp"

namespace orvex::library {
namespace {

namespace fs = std::filesystem;

// The picture of an image or video file at `at` seconds, as ffmpeg scales and converts
// it: 320 x 180 RGB bytes.
std::string rgb_of(const fs::path& file, double at = 0) {
  fs::path out = file;
  out += ".rgb";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  if (at > 0) argv.insert(argv.end(), {"-ss", fmt::format("{}", at)});  // a still image has no time to seek to
  argv.insert(argv.end(), {"-i", file.string(), "-frames:v", "1", "-vf", "scale=320:180", "-f", "rawvideo", "-pix_fmt",
                           "rgb24", out.string()});
  test::run_tool(argv);
  return test::read_file(out);
}

double mean_difference(const std::string& a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i]));
  return sum / static_cast<double>(a.size());
}

std::uint64_t size_of(const fs::path& path) { return fs::file_size(path); }

// The bytes of an MP4 that ffmpeg wrote with its media data zeroed: every sample is
// there, none decodes.
std::string zeroed_samples(const fs::path& clip) {
  auto bytes = test::read_file(clip);
  auto mdat = bytes.find("mdat"), moov = bytes.rfind("moov");  // ffmpeg writes the movie box last
  EXPECT_LT(mdat, moov);
  if (mdat < moov)
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 4), bytes.begin() + static_cast<std::ptrdiff_t>(moov - 4), '\0');
  return bytes;
}

struct Posters : ::testing::Test {
  fs::path root = test::fresh_dir("posters");
  void SetUp() override { fs::create_directories(root / "clips"); }
  fs::path clip(const std::string& name, const std::vector<std::string>& input, double seconds) {
    auto path = root / "clips" / name;
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-t", fmt::format("{}", seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an",
                             path.string()});
    test::run_tool(argv);
    return path;
  }
};

TEST_F(Posters, ThePictureIsFfmpegsFrameAtThePosterTime) {
  // B-frames (libx264's default) put presentation order apart from decoding order.
  auto path = clip("moving.mp4", {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"}, 2);
  auto out = root / "moving.jpg";
  ASSERT_TRUE(make_poster(path, size_of(path), 2, out)) << "decoded";
  auto probe = test::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                               "csv=p=0", out.string()});
  EXPECT_EQ(probe, "mjpeg,320,180\n");
  auto poster = rgb_of(out);
  ASSERT_EQ(poster.size(), 320u * 180u * 3u);
  EXPECT_LT(mean_difference(poster, rgb_of(path, 0.25)), 6.0);
  EXPECT_GT(mean_difference(poster, rgb_of(path, 1.5)), mean_difference(poster, rgb_of(path, 0.25)));
}

TEST_F(Posters, TheFrameIsTheOneShownAtAFifthOfTheDurationUpToAQuarterSecond) {
  // Red until 0.2 s, green until 0.4 s, then blue.
  auto colour = [](const char* c, double d) { return fmt::format("color=c={}:size=640x360:rate=30:duration={}", c, d); };
  std::vector<std::string> input = {"-f", "lavfi", "-i", colour("red", 0.2), "-f", "lavfi", "-i",
                                    colour("green", 0.2), "-f", "lavfi", "-i", colour("blue", 2),
                                    "-filter_complex", "[0][1][2]concat=n=3:v=1:a=0"};
  struct Case {
    const char* label;
    double seconds;
    int channel;  // the one that is bright
  };
  for (auto c : {Case{"2 s: at 0.25 s", 2, 1}, Case{"0.5 s: at 0.1 s", 0.5, 0}, Case{"1.5 s: at 0.25 s", 1.5, 1}}) {
    auto path = clip(fmt::format("{}.mp4", c.seconds), input, c.seconds);
    auto out = root / fmt::format("{}.jpg", c.seconds);
    ASSERT_TRUE(make_poster(path, size_of(path), c.seconds, out)) << c.label;
    auto rgb = rgb_of(out);
    const std::size_t middle = (90 * 320 + 160) * 3;
    for (int ch = 0; ch < 3; ++ch)
      EXPECT_EQ(static_cast<unsigned char>(rgb[middle + ch]) > 90, ch == c.channel) << c.label << " channel " << ch;
  }
}

TEST_F(Posters, AClipWithoutADecodableFrameGetsNoPosterFile) {
  auto good = clip("good.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}, 1);
  struct Case {
    const char* label;
    std::string bytes;
    bool unsupported;  // a kind of file this decoder does not read, rather than one that failed
  };
  for (const auto& c : {Case{"zeroed samples", zeroed_samples(good), false}, Case{"not an MP4", "plain text", true},
                        Case{"empty", "", true}}) {
    auto path = root / "clips" / "broken.mp4";
    test::write_file(path, c.bytes);
    auto out = root / "broken.jpg";
    auto made = make_poster(path, size_of(path), 1, out);
    ASSERT_FALSE(made) << c.label;
    EXPECT_EQ(made.error().unsupported, c.unsupported) << c.label << ": " << made.error().text;
    EXPECT_FALSE(fs::exists(out)) << c.label;
  }
}

TEST_F(Posters, TheQueueMakesEachPosterOnceAndALaterRunTakesTheCachedFile) {
  auto moving = clip("moving.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}, 1);
  auto blink = clip("blink.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}, 0.1);
  test::write_file(root / "clips" / "broken.mp4", zeroed_samples(moving));
  test::write_file(root / "clips" / "text.mp4", "plain text");
  test::write_file(root / "clips" / "other.webm", "webm");
  auto list = [&] {
    ClipLibrary library;
    for (auto name : {"moving.mp4", "blink.mp4", "broken.mp4", "other.webm", "text.mp4"}) {
      auto path = root / "clips" / name;
      SavedClip c{name, path.string(), size_of(path), 1000, {}};
      c.facts.duration_secs = name == std::string("blink.mp4") ? 0.1 : 1.0;
      library.clips.push_back(c);
    }
    return library;
  };
  using P = SavedClip::Poster;
  using Told = std::vector<std::pair<std::string, P>>;
  Told told;
  auto queue_on = [&](int* runs) {
    return std::make_unique<PosterQueue>(
        root / "posters", [runs](std::function<void()> drain) { ++*runs, drain(); },
        [&told](const PosterJob& job, P made) { told.emplace_back(fs::path(job.file_path).filename(), made); });
  };
  int runs = 0;
  auto first = queue_on(&runs);
  auto listed = list();
  first->attach(listed);  // the drain runs inside: the posters are made before it returns
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(told, (Told{{"moving.mp4", P::Ready}, {"broken.mp4", P::Failed}, {"text.mp4", P::None}}));
  // The listing it answered: the MP4s pending; the short clip and the webm get none from the back end.
  std::vector<P> states;
  for (const auto& c : listed.clips) states.push_back(c.poster);
  EXPECT_EQ(states, (std::vector<P>{P::Pending, P::None, P::Pending, P::None, P::Pending}));

  // Listed again in the same run: the poster is ready, the broken clip is not tried again.
  auto again = list();
  first->attach(again);
  ASSERT_EQ(again.clips[0].poster, P::Ready);
  fs::path poster = again.clips[0].poster_path;
  EXPECT_EQ(poster.parent_path(), root / "posters");
  EXPECT_EQ(again.clips[2].poster, P::Failed);
  EXPECT_EQ(again.clips[4].poster, P::None);
  EXPECT_EQ(told.size(), 3u);
  auto written = fs::last_write_time(poster);

  // A later run: a new queue over the same folder takes the file as it is.
  int later_runs = 0;
  auto later = queue_on(&later_runs);
  auto relisted = list();
  told.clear();
  later->attach(relisted);
  EXPECT_EQ(relisted.clips[0].poster, P::Ready);
  EXPECT_EQ(relisted.clips[0].poster_path, poster.string());
  EXPECT_EQ(told, (Told{{"broken.mp4", P::Failed}, {"text.mp4", P::None}}));  // those without are tried again
  EXPECT_EQ(fs::last_write_time(poster), written);
  // A changed file is a new poster.
  auto changed = list();
  changed.clips[0].modified_unix_ms = 2000;
  later->attach(changed);
  EXPECT_EQ(told.back(), (std::pair<std::string, P>{"moving.mp4", P::Ready}));
  EXPECT_NE(changed.clips[0].poster_path, poster.string());
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Tables that point many samples at one stretch of the file: 2^32-1 one-byte samples all
// at time 0 in 65,536 chunks over one 64 KiB stretch (the search for the sync sample before
// the poster's time once walked all of them: over a minute of CPU), and 600 samples each
// the whole stretch (more bytes than the file holds, refused as the trim refuses them).
TEST_F(Posters, SamplesThatShareTheirBytesCostABoundedPosterOrAreRefused) {
  using test::words;
  const auto sps = test::h264_sps(20, 15), pps = test::h264_pps();
  auto written = root / "one.mp4";
  test::write_clip(written, 320, 240, sps, pps, {test::Bytes(65536, 0x11)});
  const auto file = test::read_bytes(written);
  const auto offset = test::first_chunk_offset(file);
  auto chunks = [&](std::uint32_t count) {
    auto stco = words({0, count});
    for (std::uint32_t i = 0; i < count; ++i) {
      auto o = words({offset});
      stco.insert(stco.end(), o.begin(), o.end());
    }
    return stco;
  };
  struct Case {
    const char* label;
    std::map<std::string, test::Bytes> tables;
    std::string error;
  };
  const Case cases[] = {
      {"2^32-1 one-byte samples at time 0",
       {{"stts", words({0, 1, 0xFFFFFFFF, 0})}, {"stsc", words({0, 1, 1, 65536, 1})},
        {"stsz", words({0, 1, 0xFFFFFFFF})}, {"stco", chunks(65536)}},
       "no frame could be decoded"},
      {"600 samples of the whole stretch",
       {{"stts", words({0, 1, 600, 3000})}, {"stsc", words({0, 1, 1, 1, 1})}, {"stsz", words({0, 65536, 600})},
        {"stco", chunks(600)}},
       std::string(replay::clip::SampleBudget::kPast)},
  };
  for (const auto& c : cases) {
    auto path = root / "clips" / "crafted.mp4";
    test::write_bytes(path, test::replace_boxes(file, c.tables));
    auto out = root / "crafted.jpg";
    const double before = thread_cpu_seconds();
    auto made = make_poster(path, size_of(path), 2, out);
    const double spent = thread_cpu_seconds() - before;
    ASSERT_FALSE(made) << c.label;
    EXPECT_EQ(made.error().text, c.error) << c.label;
    EXPECT_FALSE(fs::exists(out)) << c.label;
    // The poster looks at 1,200 samples at most: milliseconds, where the walk took minutes.
    EXPECT_LT(spent, 5.0) << c.label;
  }
}

// A clip whose pictures are 16384 x 8192 (its entry and its SPS say so; ffprobe reads the
// size) gets no poster, and its pictures are never decoded: 200 MB a frame.
TEST_F(Posters, PicturesLargerThanTheRecorderWritesAreNotDecoded) {
  const auto slice = test::h264_idr_slice();
  auto sample = test::words({static_cast<std::uint32_t>(slice.size())});
  sample.insert(sample.end(), slice.begin(), slice.end());
  auto path = root / "clips" / "huge.mp4";
  test::write_clip(path, 16384, 8192, test::h264_sps(1024, 512), test::h264_pps(), {sample, sample, sample});
  EXPECT_EQ(test::run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of",
                            "csv=p=0", path.string()}),
            "h264,16384,8192\n");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the current size
  const std::uint64_t before = test::status_bytes("VmRSS");
  auto made = make_poster(path, size_of(path), 0.1, root / "huge.jpg");
  const std::uint64_t peak = test::status_bytes("VmHWM");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().unsupported) << made.error().text;
  EXPECT_EQ(made.error().text, "the video's pictures (16384 x 8192) are larger than clips are recorded");
  EXPECT_LT(peak - std::min(peak, before), 32u << 20) << "peak " << peak << ", before " << before;
}

// A deleted clip's poster goes with it, and a listing drops the posters no listed clip
// names (a clip removed or changed outside the program); other files in the folder stay.
TEST_F(Posters, PostersGoWithTheirClips) {
  auto first = clip("first.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}, 1);
  auto second = clip("second.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"}, 1);
  fs::create_directories(root / "posters");
  test::write_file(root / "posters" / "0123456789abcdef.jpg", "a clip gone since");
  test::write_file(root / "posters" / "notes.txt", "not a poster");
  PosterQueue queue(root / "posters", [](std::function<void()> drain) { drain(); }, [](const PosterJob&, auto) {});
  auto listing = [&](std::vector<fs::path> clips) {
    ClipLibrary library;
    for (const auto& path : clips) {
      SavedClip c{path.filename().string(), path.string(), size_of(path), 1000, {}};
      c.facts.duration_secs = 1;
      library.clips.push_back(c);
    }
    queue.attach(library);
    return library;
  };
  auto posters = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / "posters")) names.insert(entry.path().filename());
    return names;
  };
  listing({first, second});
  auto made = listing({first, second});  // made in the first listing's drain; named now
  const auto first_poster = fs::path(made.clips[0].poster_path).filename().string();
  const auto second_poster = fs::path(made.clips[1].poster_path).filename().string();
  EXPECT_EQ(posters(), (std::set<std::string>{first_poster, second_poster, "notes.txt"}));

  fs::remove(second);
  queue.forget(second.string());
  EXPECT_EQ(posters(), (std::set<std::string>{first_poster, "notes.txt"})) << "the deleted clip's poster stayed";
  queue.forget(second.string());  // twice, or a clip never listed: nothing to do
  queue.forget((root / "clips" / "unknown.mp4").string());

  test::write_file(root / "posters" / second_poster, "made again by a drain that was on");
  listing({first});
  EXPECT_EQ(posters(), (std::set<std::string>{first_poster, "notes.txt"}));
}

}  // namespace
}  // namespace orvex::library
