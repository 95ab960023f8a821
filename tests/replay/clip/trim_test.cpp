// The lossless trim export against sources made by ffmpeg: the exact packet range (key
// frame at or before the start up to the last sample starting at or before the end) and
// the packets' checksums, with and without audio, with B-frames, 44.1 kHz mono AAC, Opus
// audio (not copied), a fragmented source (refused), and the error texts.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "replay/clip/media_fixture.hpp"
#include "replay/clip/mp4_reader.hpp"
#include "replay/clip/mp4_writer.hpp"
#include "replay/clip/trim.hpp"
#include "support/command.hpp"

namespace orvex::replay::clip {
namespace {

using test::find_box;
using test::fresh_dir;
using test::packet_md5s;
using test::probe;
using test::put_u32;
using test::run_tool;
using test::status_bytes;

std::filesystem::path sources() {
  static auto dir = fresh_dir("trim-sources");
  return dir;
}

// A 12 s test pattern at 30 fps with a key frame every `gop` frames, and the given audio
// and video options.
std::filesystem::path make_source(const std::string& name, const std::vector<std::string>& audio,
                                  const std::vector<std::string>& extra = {}, int gop = 30) {
  auto path = sources() / (name + ".mp4");
  if (std::filesystem::exists(path)) return path;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30"};
  argv.insert(argv.end(), audio.begin(), audio.end());
  argv.insert(argv.end(), {"-t", "12", "-c:v", "libx264", "-profile:v", "high", "-g", std::to_string(gop),
                           "-keyint_min", std::to_string(gop), "-sc_threshold", "0", "-pix_fmt", "yuv420p"});
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (std::ranges::find(extra, "-bf") == extra.end()) argv.insert(argv.end(), {"-bf", "0"});
  argv.push_back(path.string());
  run_tool(argv);
  return path;
}

const std::vector<std::string> kStereoAac48k = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                                "-c:a", "aac", "-ac", "2", "-b:a", "64k"};

struct Packets {
  std::vector<std::int64_t> dts;  // from the track's first packet, in its timescale
  std::vector<bool> key;
  std::int64_t timescale = 0;
};

Packets packets_of(const nlohmann::json& info, int stream) {
  Packets p;
  auto tb = info["streams"][stream]["time_base"].get<std::string>();
  p.timescale = std::stoll(tb.substr(tb.find('/') + 1));
  for (const auto& packet : info["packets"]) {
    if (packet["stream_index"] != stream) continue;
    p.dts.push_back(packet["dts"].get<std::int64_t>());
    p.key.push_back(packet["flags"].get<std::string>().starts_with("K"));
  }
  std::int64_t base = p.dts.empty() ? 0 : p.dts.front();
  for (auto& d : p.dts) d -= base;
  return p;
}

// The source packets a cut keeps: the last key frame at or before the start up to the last
// packet at or before the end.
std::pair<std::size_t, std::size_t> kept_range(const Packets& p, double start, double end) {
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < p.dts.size(); ++i) {
    if (p.dts[i] > static_cast<std::int64_t>(end * p.timescale)) break;
    if (p.key[i] && p.dts[i] <= static_cast<std::int64_t>(std::max(start, 0.0) * p.timescale)) first = i;
    last = i;
  }
  return {first, last};
}

template <class T>
std::vector<T> slice(const std::vector<T>& all, std::size_t first, std::size_t last) {
  return {all.begin() + first, all.begin() + last + 1};
}

std::string trimmed(const std::filesystem::path& source, double start, double end, std::string out_dir = "") {
  auto result = export_trimmed_mp4({source.string(), start, end, out_dir.empty() ? std::nullopt : std::optional(out_dir),
                                    std::nullopt});
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result.value_or("");
}

// Key frames every 1.5 s: a cut at 4.9 s starts at the key frame at 4.5 s, and so does
// the audio (not at a whole second).
TEST(TrimExport, KeepsThePacketsFromTheKeyFrameBeforeTheStartToTheEndWithTheirAudio) {
  auto source = make_source("aac48k-gop45", kStereoAac48k, {}, 45);
  auto source_info = probe(source);
  auto video = packets_of(source_info, 0);
  auto out = trimmed(source, 4.9, 8.0, (fresh_dir("trim-av") / "out").string());
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(std::filesystem::path(out).filename().string().starts_with("Edited_"));

  auto [first, last] = kept_range(video, 4.9, 8.0);
  EXPECT_EQ(video.dts[first], 9 * video.timescale / 2);
  EXPECT_EQ(packet_md5s(out, "v:0"), slice(packet_md5s(source, "v:0"), first, last));

  auto info = probe(out);
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["time_base"], source_info["streams"][0]["time_base"]);
  EXPECT_EQ(info["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(info["streams"][1]["sample_rate"], "48000");
  EXPECT_EQ(info["streams"][1]["channels"], 2);
  // The audio: the source's packets from the video's first frame on, untouched.
  auto audio = packets_of(source_info, 1);
  auto audio_md5 = packet_md5s(source, "a:0");
  auto out_audio = packet_md5s(out, "a:0");
  std::size_t audio_first = 0;
  while (audio.dts[audio_first] < 9 * audio.timescale / 2) ++audio_first;
  ASSERT_FALSE(out_audio.empty());
  EXPECT_EQ(out_audio, slice(audio_md5, audio_first, audio_first + out_audio.size() - 1));
  auto decoded = test::run_command({"ffmpeg", "-v", "error", "-i", out, "-enc_time_base", "-1", "-f", "null", "-"});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->err, "");

  // A 64 kbit/s source is written with the 96 kbit/s floor.
  std::error_code ec;
  auto reader = Mp4Reader::open(std::move(*file_source(out, std::filesystem::file_size(out, ec))));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->tracks()[1].aac->average_bitrate, 96'000u);
}

TEST(TrimExport, BFramesKeepTheirRenderingOffsetsAndVideoOnlySourcesStayVideoOnly) {
  auto source = make_source("bframes", {}, {"-bf", "2"});
  auto out = trimmed(source, 2.2, 5.0);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::filesystem::path(out).parent_path(), sources());  // next to the source
  auto [first, last] = kept_range(packets_of(probe(source), 0), 2.2, 5.0);
  EXPECT_EQ(packet_md5s(out, "v:0"), slice(packet_md5s(source, "v:0"), first, last));
  auto info = probe(out);
  EXPECT_EQ(info["streams"].size(), 1u);
  EXPECT_EQ(info["streams"][0]["has_b_frames"], 2);
  auto decoded = test::run_command({"ffmpeg", "-v", "error", "-i", out, "-enc_time_base", "-1", "-f", "null", "-"});
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->err, "");
}

TEST(TrimExport, MonoAacAt44kKeepsItsRateAndChannelsAndOpusIsLeftOut) {
  auto mono = make_source("aac44k-mono", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=44100", "-c:a", "aac",
                                          "-ac", "1", "-ar", "44100"});
  auto out = trimmed(mono, 1.0, 3.0);
  auto info = probe(out);
  ASSERT_EQ(info["streams"].size(), 2u);
  EXPECT_EQ(info["streams"][1]["sample_rate"], "44100");
  EXPECT_EQ(info["streams"][1]["channels"], 1);
  EXPECT_EQ(info["streams"][1]["profile"], "LC");
  // The mp4a entry's own channel count and rate agree with the configuration.
  std::ifstream in(out, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto entry = bytes.rfind("mp4a") - 4;  // in the movie box at the end
  auto u16 = [&](std::size_t at) { return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]); };
  EXPECT_EQ(u16(entry + 24), 1);       // channel count
  EXPECT_EQ(u16(entry + 32), 44100);   // sample rate, integer part

  auto opus = make_source("opus", {"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=48000", "-c:a", "libopus"});
  auto video_only = probe(trimmed(opus, 1.0, 3.0));
  ASSERT_EQ(video_only["streams"].size(), 1u);
  EXPECT_EQ(video_only["streams"][0]["codec_type"], "video");
}

TEST(TrimExport, TimesOutsideTheSourceAndProjectNames) {
  auto source = make_source("aac48k", kStereoAac48k);
  auto all = packet_md5s(source, "v:0");
  EXPECT_EQ(packet_md5s(trimmed(source, -5.0, 1e9), "v:0"), all);
  auto named = export_trimmed_mp4({source.string(), 1, 2, "  \t ", " My clip-2 (final) "});
  ASSERT_TRUE(named.has_value());
  EXPECT_TRUE(std::regex_match(named->c_str(), std::regex(".*/Edited_My_clip_2_final_[0-9]+\\.mp4")))
      << *named;
  auto unnamed = export_trimmed_mp4({source.string(), 1, 2, std::nullopt, "!!!"});
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_TRUE(std::regex_match(unnamed->c_str(), std::regex(".*/Edited_[0-9]+\\.mp4"))) << *unnamed;
}

TEST(TrimExport, RefusalsAnswerTheirTexts) {
  auto dir = fresh_dir("trim-errors");
  auto fragmented = make_source("fragmented", kStereoAac48k, {"-movflags", "frag_keyframe+empty_moov"});
  auto audio_only = dir / "audio.mp4";
  run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "1", "-c:a", "aac",
            audio_only.string()});
  auto text = dir / "notes.mp4";
  std::ofstream(text) << "not a movie";
  auto source = make_source("aac48k", kStereoAac48k);

  struct Case {
    std::string path;
    double end;
    std::string error_start;
  };
  for (const auto& c : std::vector<Case>{
           {(dir / "missing.mp4").string(), 2, "Source clip not found: "},
           {fragmented.string(), 2, "Invalid MP4 container: fragmented MP4 is not supported"},
           {text.string(), 2, "Invalid MP4 container: "},
           {audio_only.string(), 2, "No video track found in MP4"},
       }) {
    auto result = export_trimmed_mp4({c.path, 0, c.end, std::nullopt, std::nullopt});
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2u);  // no output beside the refused sources
}

// A clip by the box writer: `video` samples of `video_bytes` bytes lasting `video_us` each,
// then `audio` 7-byte AAC samples at 44.1 kHz (no audio track without them).
ByteList written_clip(const std::filesystem::path& dir, int video, std::size_t video_bytes, std::uint32_t video_us,
                      int audio) {
  auto path = dir / "written.mp4";
  auto writer = Mp4Writer::start(std::move(*OutputFile::create(path, 1 << 16)), FileTypeBox{}, 1'000'000);
  EXPECT_TRUE(writer.has_value());
  writer->add_track({1'000'000, "und", AvcConfig{64, 48, {0x67, 0x64, 0x00, 0x1F, 0xAA}, {0x68, 0xBB}}});
  if (audio > 0) writer->add_track({44'100, "und", AacConfig{128'000, 2, 4, 2}});
  for (int i = 0; i < video; ++i)
    writer->write_sample(1, {video_us, 0, i == 0, ByteList(video_bytes, static_cast<std::uint8_t>(i))});
  for (int i = 0; i < audio; ++i) writer->write_sample(2, {1024, 0, true, ByteList(7, static_cast<std::uint8_t>(i))});
  auto done = writer->finish();
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(done->commit(true).has_value());
  auto bytes = test::read_bytes(path);
  std::filesystem::remove(path);
  return bytes;
}

std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++files;
  return files;
}

// An audio table whose common sample size lets its count claim 4,294,967,295 samples: the
// range ends at the last sample the other tables describe, and the export keeps those.
TEST(TrimExport, AnAudioCountBeyondItsTablesEndsAtTheLastReadableSample) {
  auto dir = fresh_dir("trim-audio-count");
  auto clip = written_clip(dir, 5, 100, 400'000, 60);
  put_u32(clip, find_box(clip, "stsz", find_box(clip, "stsz") + 8) + 16, 0xFFFFFFFF);
  test::write_bytes(dir / "counted.mp4", clip);
  auto out = trimmed(dir / "counted.mp4", 0, 2, (dir / "out").string());
  ASSERT_FALSE(out.empty());
  std::error_code ec;
  auto reader = Mp4Reader::open(std::move(*file_source(out, std::filesystem::file_size(out, ec))));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  ASSERT_EQ(reader->tracks().size(), 2u);
  EXPECT_EQ(reader->tracks()[0].sample_count, 5u);
  EXPECT_EQ(reader->tracks()[1].sample_count, 60u);
}

// 2,000 chunks at one offset, each one sample as large as the media data, all in one
// microsecond: the trim fails on the bytes the file can't hold, before it writes them or
// holds them in memory, and leaves no file.
TEST(TrimExport, SamplesSharingTheirBytesFailInsteadOfMultiplyingTheFile) {
  auto dir = fresh_dir("trim-shared-bytes");
  auto clip = written_clip(dir, 2000, 500, 1'000'000, 0);
  const std::size_t stco = find_box(clip, "stco");
  const std::uint32_t first_offset = (clip[stco + 16] << 24) | (clip[stco + 17] << 16) | (clip[stco + 18] << 8) |
                                     clip[stco + 19];
  for (std::size_t i = 0; i < 2000; ++i) put_u32(clip, stco + 16 + 4 * i, first_offset);
  put_u32(clip, find_box(clip, "stsz") + 12, 2000 * 500);
  put_u32(clip, find_box(clip, "stts") + 20, 1);
  test::write_bytes(dir / "shared.mp4", clip);

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak restarts from the current size
  const std::uint64_t before = status_bytes("VmRSS");
  auto result = export_trimmed_mp4({(dir / "shared.mp4").string(), 0, 10, std::nullopt, std::nullopt});
  const std::uint64_t peak = status_bytes("VmHWM");
  ASSERT_FALSE(result.has_value()) << *result;
  EXPECT_EQ(result.error(), "Invalid MP4 container: its samples add up to more bytes than the file holds");
  EXPECT_LT(peak - std::min(peak, before), 64u << 20) << "peak " << peak << ", before " << before;
  EXPECT_EQ(files_in(dir), 1u);
}

}  // namespace
}  // namespace orvex::replay::clip
