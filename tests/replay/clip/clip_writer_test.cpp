// Clip files from the ring: real H.264 and AAC units written into a clip, judged by ffprobe
// and ffmpeg (brands, codecs, timescales, counts, key frames, packet checksums, a clean
// decode, A/V timing across capture gaps); the cut of a snapshot; failures that must leave
// no clip behind.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cmath>
#include <thread>
#include <fstream>
#include <utility>

#include "replay/clip/clip_writer.hpp"
#include "replay/clip/media_fixture.hpp"
#include "replay/clip/output_file.hpp"
#include "support/command.hpp"

namespace orvex::replay::clip {
namespace {

using test::fresh_dir;
using test::probe;

constexpr std::uint64_t kSecond = 1'000'000;

std::filesystem::path media_dir() {
  static auto dir = fresh_dir("media");
  return dir;
}

template <class T>
T run_task(runtime::Runtime& rt, runtime::Task<T> task) {
  auto future = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

std::shared_ptr<GopRingBuffer> filled_ring(const test::VideoStream& video, const std::vector<AudioChunk>& audio) {
  auto ring = new_gop_ring_buffer(180);
  ring->set_codec_headers(video.headers);
  for (const auto& unit : video.units) ring->push_video_unit(unit);
  for (const auto& chunk : audio) ring->push_audio_chunk(chunk);
  return ring;
}

std::vector<std::string> md5s_of(const std::vector<EncodedVideoUnit>& units) {
  std::vector<std::string> md5s;
  for (const auto& unit : units) md5s.push_back(test::md5_hex(*unit.data));
  return md5s;
}

TEST(ClipFile, SavedClipIsHighProfileH264AndAacLcThatFfmpegReadsBackUnchanged) {
  auto video = test::make_h264(media_dir(), 4, 30, 30);
  auto audio = test::make_aac(media_dir(), 5);
  auto folder = fresh_dir("saved") / "nested" / "clips";
  runtime::Runtime rt;
  auto path = run_task(rt, flush_ring_to_mp4(rt, *filled_ring(video, audio), std::nullopt, "Replay", folder));
  ASSERT_TRUE(path.has_value()) << display_replay_error(path.error());
  EXPECT_EQ(path->parent_path(), folder);
  EXPECT_TRUE(path->filename().string().starts_with("Replay_"));

  auto info = probe(*path);
  const auto& tags = info["format"]["tags"];
  EXPECT_EQ(tags["major_brand"], "isom");
  EXPECT_EQ(tags["minor_version"], "512");
  EXPECT_EQ(tags["compatible_brands"], "isomiso2avc1mp41");
  ASSERT_EQ(info["streams"].size(), 2u);
  const auto& v = info["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["profile"], "High");
  EXPECT_EQ(v["time_base"], "1/1000000");
  EXPECT_EQ(v["nb_frames"], std::to_string(video.units.size()));
  EXPECT_EQ(v["width"], 320);
  const auto& a = info["streams"][1];
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_EQ(a["profile"], "LC");
  EXPECT_EQ(a["sample_rate"], "48000");
  EXPECT_EQ(a["channels"], 2);
  EXPECT_EQ(a["time_base"], "1/48000");

  std::vector<bool> keys;
  for (const auto& packet : info["packets"])
    if (packet["stream_index"] == 0) keys.push_back(packet["flags"].get<std::string>().starts_with("K"));
  ASSERT_EQ(keys.size(), video.units.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], video.units[i].is_keyframe) << i;

  EXPECT_EQ(test::packet_md5s(*path, "v:0"), md5s_of(video.units));
  auto decoded = test::run_command({"ffmpeg", "-v", "error", "-i", path->string(), "-enc_time_base", "-1", "-f", "null", "-"});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->ok());
  EXPECT_EQ(decoded->err, "");

  // ftyp, then mdat whose first eight bytes are the "wide" box, then the movie box.
  std::ifstream in(*path, std::ios::binary);
  std::string head(48, '\0');
  in.read(head.data(), 48);
  EXPECT_EQ(head.substr(4, 4), "ftyp");
  EXPECT_EQ(head.substr(36, 4), "mdat");
  EXPECT_EQ(head.substr(40, 8), std::string("\0\0\0\x08wide", 8));
}

// Frames the capture dropped and a still screen (no frames for a second) leave gaps in
// the timestamps; audio runs on without gaps. Each track's times must stay the captured ones.
TEST(ClipFile, AudioAndVideoStayWithinOneAacFrameAcrossCaptureGaps) {
  auto stream = test::make_h264(media_dir(), 6, 30, 60);
  test::VideoStream gappy{stream.headers, {}};
  for (std::size_t i = 0; i < stream.units.size(); ++i) {
    const auto& unit = stream.units[i];
    bool still = unit.pts_us > 2 * kSecond && unit.pts_us < 3 * kSecond + kSecond / 2;
    bool dropped = i % 7 == 3;
    if (unit.is_keyframe || (!still && !dropped)) gappy.units.push_back(unit);
  }
  auto audio = test::make_aac(media_dir(), 7);
  auto folder = fresh_dir("gaps");
  runtime::Runtime rt;
  auto path = run_task(rt, flush_ring_to_mp4(rt, *filled_ring(gappy, audio), std::nullopt, "Replay", folder));
  ASSERT_TRUE(path.has_value()) << display_replay_error(path.error());

  auto info = probe(*path);
  std::vector<double> video_times, audio_times;
  for (const auto& packet : info["packets"])
    (packet["stream_index"] == 0 ? video_times : audio_times).push_back(std::stod(packet["pts_time"].get<std::string>()));
  ASSERT_EQ(video_times.size(), gappy.units.size());
  for (std::size_t i = 0; i < video_times.size(); ++i)
    EXPECT_NEAR(video_times[i], gappy.units[i].pts_us / 1e6, 1e-6) << "video packet " << i;
  ASSERT_FALSE(audio_times.empty());
  for (std::size_t i = 0; i < audio_times.size(); ++i)
    EXPECT_NEAR(audio_times[i], audio[i].pts_us / 1e6, 0.0213) << "audio packet " << i;
  double video_end = gappy.units.back().pts_us / 1e6;
  EXPECT_GE(audio_times.back() + 0.0213, video_end);
}

// Where each track of a file ends (s), as ffprobe reads its packets.
std::pair<double, double> video_and_audio_end(const std::filesystem::path& file) {
  double video = 0, audio = 0;
  const auto info = probe(file);
  for (const auto& packet : info["packets"]) {
    const double end = std::stod(packet["pts_time"].get<std::string>()) +
                       std::stod(packet["duration_time"].get<std::string>());
    auto& known = packet["stream_index"] == 0 ? video : audio;
    known = std::max(known, end);
  }
  return {video, audio};
}

// The mixer pushes a period's audio tens of milliseconds after the picture of the same moment
// (longer on a busy machine): every save ends its sound within one AAC frame of its picture,
// whether the sound was there already, arrives while the save runs, never comes (the picture
// then ends with the sound), or stopped long before (no mixer delivering: the picture stays
// whole and the sound ends in silence). Sound that starts after the first picture (a run's
// first seconds) is preceded by silence.
TEST(ClipFile, TheSoundEndsWithThePictureWhenItArrivesLate) {
  const auto video = test::make_h264(media_dir(), 3, 30, 30);
  const auto audio = test::make_aac(media_dir(), 4);
  const std::uint64_t video_end = video.units.back().pts_us + video.units.back().duration_us;
  constexpr double kAacFrameS = 1024.0 / 48'000;
  constexpr double kVideoFrameS = 1.0 / 30;
  struct Case {
    const char* label;
    std::uint64_t held_back_us;  // the audio after video_end - this arrives only while the save runs
    std::chrono::milliseconds late;
    bool whole_picture;
    std::uint64_t starts_at_us = 0;  // the ring holds no audio before this
  };
  const Case cases[] = {
      {"already there", 0, std::chrono::milliseconds(0), true},
      {"arriving 60 ms late", 90'000, std::chrono::milliseconds(60), false},
      {"never arriving", 90'000, std::chrono::milliseconds(-1), false},
      {"stopped 1.5 s before the picture's end", 1'500'000, std::chrono::milliseconds(-1), true},
      {"starting 70 ms after the first picture", 0, std::chrono::milliseconds(0), true, 70'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<AudioChunk> first, late;
    for (const auto& chunk : audio)
      if (chunk.pts_us >= c.starts_at_us) (chunk.pts_us + c.held_back_us < video_end ? first : late).push_back(chunk);
    auto ring = filled_ring(video, first);
    runtime::Runtime rt;
    std::jthread mixer([&] {
      if (c.late.count() < 0) return;
      std::this_thread::sleep_for(c.late);
      for (const auto& chunk : late) ring->push_audio_chunk(chunk);
    });
    auto path = run_task(rt, flush_ring_to_mp4(rt, *ring, std::nullopt, "Replay", fresh_dir("late-audio")));
    ASSERT_TRUE(path.has_value()) << display_replay_error(path.error());
    const auto [video_s, audio_s] = video_and_audio_end(*path);
    EXPECT_LE(std::fabs(audio_s - video_s), kAacFrameS) << audio_s << " against " << video_s;
    if (c.whole_picture) {
      EXPECT_NEAR(video_s, video_end / 1e6, 1e-6);
    }
    // A picture ended with the sound loses at most the sound's lag and the frame it falls in.
    EXPECT_GE(video_s, (video_end - c.held_back_us) / 1e6 - kVideoFrameS);
  }
}

// The sound a test's write pause pushes into the ring at the file's first write call.
struct SoundDuringWrite {
  static inline GopRingBuffer* ring = nullptr;
  static inline std::vector<AudioChunk> chunks;
  static void push(std::size_t) {
    for (const auto& chunk : std::exchange(chunks, {})) ring->push_audio_chunk(chunk);
  }
};

// A save whose sound lags its picture does not wait for it: the pictures the sound covers are
// written first, and the sound that reaches the ring meanwhile keeps the rest of the picture.
TEST(ClipFile, SoundArrivingWhileThePictureIsWrittenKeepsThePictureWhole) {
  const auto video = test::make_h264(media_dir(), 3, 30, 30);
  const auto audio = test::make_aac(media_dir(), 4);
  const std::uint64_t video_end = video.units.back().pts_us + video.units.back().duration_us;
  std::vector<AudioChunk> first;
  SoundDuringWrite::chunks.clear();
  for (const auto& chunk : audio)
    (chunk.pts_us + 90'000 < video_end ? first : SoundDuringWrite::chunks).push_back(chunk);
  auto ring = filled_ring(video, first);
  SoundDuringWrite::ring = ring.get();
  set_write_pause_for_tests(&SoundDuringWrite::push);
  runtime::Runtime rt;
  auto path = run_task(rt, flush_ring_to_mp4(rt, *ring, std::nullopt, "Replay", fresh_dir("sound-during-write")));
  set_write_pause_for_tests(nullptr);
  ASSERT_TRUE(path.has_value()) << display_replay_error(path.error());
  EXPECT_TRUE(SoundDuringWrite::chunks.empty()) << "the file was written without a write call";
  const auto [video_s, audio_s] = video_and_audio_end(*path);
  EXPECT_NEAR(video_s, video_end / 1e6, 1e-6);
  EXPECT_LE(std::fabs(audio_s - video_s), 1024.0 / 48'000) << audio_s << " against " << video_s;
}

EncodedVideoUnit unit_at(std::uint64_t pts_us, std::uint32_t duration_us, bool key) {
  return {share_bytes(Bytes(64, 0x11)), pts_us, pts_us, duration_us, key};
}

// Groups ending at 10 s, 11 s and 12 s and an open group to 12.5 s.
RingSnapshot four_groups() {
  RingSnapshot snapshot;
  snapshot.headers = CodecHeaders{{0x67, 0x64, 0x00, 0x1F}, {0x68}, 16, 16};
  for (std::uint64_t s : {9, 10, 11}) {
    Gop gop{{unit_at(s * kSecond, kSecond / 2, true), unit_at(s * kSecond + kSecond / 2, kSecond / 2, false)},
            s * kSecond, (s + 1) * kSecond, 128};
    snapshot.gops.push_back(std::make_shared<const Gop>(std::move(gop)));
  }
  snapshot.open = Gop{{unit_at(12 * kSecond, kSecond / 2, true)}, 12 * kSecond, 12 * kSecond + kSecond / 2, 64};
  return snapshot;
}

TEST(ClipCut, LastSecondsStartAtTheGroupStillHoldingFramesAfterTheStart) {
  auto snapshot = four_groups();
  EXPECT_EQ(start_time_for_last(snapshot, 2), 10 * kSecond + kSecond / 2);
  EXPECT_EQ(start_time_for_last(snapshot, 30), 0u);
  EXPECT_EQ(start_time_for_last(snapshot, std::numeric_limits<std::uint64_t>::max()), 0u);
  EXPECT_EQ(start_time_for_last(RingSnapshot{}, 5), 0u);

  auto input = cut_snapshot(snapshot, 10 * kSecond + kSecond / 2, "Clip_2s", "/tmp");
  ASSERT_TRUE(input.has_value());
  ASSERT_EQ(input->groups.size(), 2u);
  EXPECT_EQ(input->groups.front()->end_us, 11 * kSecond);
  EXPECT_TRUE(input->open.has_value());

  auto past_open = cut_snapshot(snapshot, 13 * kSecond, "Clip_1s", "/tmp");
  ASSERT_FALSE(past_open.has_value());
  EXPECT_EQ(display_replay_error(past_open.error()), display_replay_error(ReplayError::with_text(
                                                         ReplayErrorKind::MuxFailed, "No encoded frames captured yet")));
  RingSnapshot headless = four_groups();
  headless.headers.reset();
  auto no_headers = cut_snapshot(headless, std::nullopt, "Replay", "/tmp");
  ASSERT_FALSE(no_headers.has_value());
  EXPECT_EQ(no_headers.error(), ReplayError::with_text(ReplayErrorKind::MuxFailed,
                                                       "Encoder SPS/PPS headers not yet available"));
}

TEST(ClipCut, AudioWindowRunsFromTheBaseToFiftyMillisecondsAfterTheEnd) {
  std::vector<AudioChunk> chunks;
  for (std::uint64_t pts : {999'999, 1'000'000, 2'000'000, 2'050'000, 2'050'001})
    chunks.push_back({share_bytes(Bytes(4, 0)), pts, 1024});
  auto selected = select_audio_window(chunks, 1'000'000, 2'000'000);
  std::vector<std::uint64_t> times;
  for (const auto* chunk : selected) times.push_back(chunk->pts_us);
  EXPECT_EQ(times, (std::vector<std::uint64_t>{1'000'000, 2'000'000, 2'050'000}));
  EXPECT_EQ(select_audio_window(chunks, 0, std::numeric_limits<std::uint64_t>::max()).size(), chunks.size());
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

TEST(ClipFile, FailedWritesLeaveNoFileAndNeverReplaceAClip) {
  auto folder = fresh_dir("failures");
  auto input = cut_snapshot(four_groups(), std::nullopt, "Replay", folder);
  ASSERT_TRUE(input.has_value());
  input->headers.sps = {0x67, 0x64};  // too short for the avcC profile bytes
  auto failed = write_clip_mp4(*input);
  ASSERT_FALSE(failed.has_value());
  auto text = std::get<std::string>(failed.error().payload);
  EXPECT_TRUE(text.starts_with("Failed to add video track: ")) << text;
  EXPECT_TRUE(files_in(folder).empty());

  auto blocker = folder / "file";
  std::ofstream(blocker) << "x";
  input->headers.sps = {0x67, 0x64, 0x00, 0x1F};
  input->folder = blocker / "clips";
  auto no_dir = write_clip_mp4(*input);
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(std::get<std::string>(no_dir.error().payload).starts_with("Failed to create output dir: "));

  auto taken = folder / "Replay_1.mp4";
  std::ofstream(taken) << "an earlier clip";
  for (int i = 0; i < 2; ++i) {
    auto file = OutputFile::create(taken, 4096);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write(std::vector<std::uint8_t>{1, 2, 3}).has_value());
    auto committed = file->commit(false);
    ASSERT_TRUE(committed.has_value());
    EXPECT_EQ(committed->filename(), i == 0 ? "Replay_1_1.mp4" : "Replay_1_2.mp4");
  }
  std::ifstream kept(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier clip");
}

}  // namespace
}  // namespace orvex::replay::clip
