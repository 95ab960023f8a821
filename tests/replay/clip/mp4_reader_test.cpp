// The box reader on a clip written by the writer: its tracks and samples read back, then the
// same file damaged box by box (each answers its error, none crashes), every truncation of
// it, and the file-name stem.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "replay/clip/file_stem.hpp"
#include "replay/clip/mp4_reader.hpp"
#include "replay/clip/mp4_writer.hpp"
#include "replay/clip/media_fixture.hpp"

namespace orvex::replay::clip {
namespace {

// A two-track file: 5 video samples (key frames 1 and 4) and 60 AAC-sized audio samples.
ByteList small_clip() {
  auto path = test::fresh_dir("reader") / "small.mp4";
  auto file = OutputFile::create(path, 1 << 16);
  auto writer = Mp4Writer::start(std::move(*file), FileTypeBox{}, 1'000'000);
  EXPECT_TRUE(writer.has_value());
  writer->add_track({1'000'000, "und", AvcConfig{64, 48, {0x67, 0x64, 0x00, 0x1F, 0xAA}, {0x68, 0xBB}}});
  writer->add_track({44'100, "und", AacConfig{128'000, 2, 4, 1}});
  for (std::uint8_t i = 0; i < 5; ++i)
    writer->write_sample(1, {400'000, 0, i == 0 || i == 3, ByteList(100 + i, i)});
  for (std::uint8_t i = 0; i < 60; ++i) writer->write_sample(2, {1024, 0, true, ByteList(7, i)});
  auto done = writer->finish();
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(done->commit(true).has_value());
  return test::read_bytes(path);
}

std::expected<Mp4Reader, std::string> open_bytes(const ByteList& bytes) { return Mp4Reader::open(memory_source(bytes)); }

// Reads every sample of every track; answers the first error.
std::string read_everything(Mp4Reader& reader) {
  for (std::size_t t = 0; t < reader.tracks().size(); ++t)
    for (std::uint32_t n = 1; n <= reader.tracks()[t].sample_count; ++n)
      if (auto sample = reader.read_sample(t, n); !sample) return sample.error();
  return "";
}

TEST(Mp4Reader, ReadsBackTracksAndSamplesTheWriterWrote) {
  auto bytes = small_clip();
  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  ASSERT_EQ(reader->tracks().size(), 2u);
  const auto& video = reader->tracks()[0];
  EXPECT_EQ(video.handler, "vide");
  EXPECT_EQ(video.timescale, 1'000'000u);
  EXPECT_EQ(video.sample_count, 5u);
  EXPECT_EQ(video.avc->width, 64);
  EXPECT_EQ(*first_sps(video), (ByteList{0x67, 0x64, 0x00, 0x1F, 0xAA}));
  EXPECT_EQ(*first_pps(video), (ByteList{0x68, 0xBB}));
  const auto& audio = reader->tracks()[1];
  EXPECT_EQ(audio.handler, "soun");
  EXPECT_EQ(audio.aac->average_bitrate, 128'000u);
  EXPECT_EQ(audio.aac->frequency_index, 4);
  EXPECT_EQ(audio.aac->channel_config, 1);

  for (std::uint32_t n = 1; n <= 5; ++n) {
    auto sample = reader->read_sample(0, n);
    ASSERT_TRUE(sample.has_value() && sample->has_value()) << n;
    EXPECT_EQ((*sample)->info.start, (n - 1) * 400'000ull);
    EXPECT_EQ((*sample)->info.sync, n == 1 || n == 4);
    EXPECT_EQ((*sample)->bytes, ByteList(100 + n - 1, static_cast<std::uint8_t>(n - 1)));
  }
  // Backwards and past the end.
  EXPECT_EQ((*reader->read_sample(1, 45))->bytes, ByteList(7, 44));
  EXPECT_EQ((*reader->read_sample(1, 2))->info.start, 1024u);
  EXPECT_FALSE(reader->read_sample(1, 61)->has_value());
  EXPECT_FALSE(reader->read_sample(1, 0)->has_value());
}

using test::find_box;
using test::put_u32;

TEST(Mp4Reader, DamagedBoxesAnswerErrorsNamingThem) {
  const auto clip = small_clip();
  struct Damage {
    const char* name;
    void (*apply)(ByteList&);
    const char* error;
  };
  const std::vector<Damage> cases = {
      {"no movie box", [](ByteList& b) { std::copy_n("free", 4, b.begin() + find_box(b, "moov") + 4); },
       "no movie box (moov)"},
      {"box past the file", [](ByteList& b) { put_u32(b, find_box(b, "moov"), 0x7FFFFFFF); }, "beyond the file"},
      {"child past its parent", [](ByteList& b) { put_u32(b, find_box(b, "mdia"), 0xFFFF); }, "does not fit its parent"},
      {"fragment", [](ByteList& b) { std::copy_n("moof", 4, b.begin() + find_box(b, "mdat") + 4); },
       "fragmented MP4 is not supported"},
      {"huge sample count", [](ByteList& b) { put_u32(b, find_box(b, "stsz") + 16, 0xFFFFFFFF); },
       "stsz sample count 4294967295 exceeds its box"},
      {"huge stts count", [](ByteList& b) { put_u32(b, find_box(b, "stts") + 12, 0x40000000); },
       "stts entry count 1073741824 exceeds its box"},
      {"truncated avcC", [](ByteList& b) { b[find_box(b, "avcC") + 14] = 0xFF; }, "avcC SPS 1 runs past its box"},
      // Each top-level box costs a read: a file of tiny ones is given up on, not walked.
      {"tiny boxes before the movie box",
       [](ByteList& b) {
         ByteList tiny;
         for (std::size_t i = 0; i < kMaxOuterBoxes; ++i) tiny.insert(tiny.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
         b.insert(b.begin(), tiny.begin(), tiny.end());
       },
       "more than 1024 boxes outside the movie box"},
  };
  for (const auto& c : cases) {
    auto bytes = clip;
    c.apply(bytes);
    auto reader = open_bytes(bytes);
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_NE(reader.error().find(c.error), std::string::npos) << c.name << ": " << reader.error();
  }

  const std::vector<Damage> sample_cases = {
      {"chunk offset past the file", [](ByteList& b) { put_u32(b, find_box(b, "stco") + 16, 0xFFFFFF00); },
       "sample 1 lies beyond the end of the file"},
      {"first chunk not 1", [](ByteList& b) { put_u32(b, find_box(b, "stsc") + 16, 2); },
       "stsc does not start at chunk 1"},
      {"chunk with no samples", [](ByteList& b) { put_u32(b, find_box(b, "stsc") + 20, 0); },
       "stsc gives chunk 1 no samples"},
      {"short stts", [](ByteList& b) { put_u32(b, find_box(b, "stts") + 16, 2); }, "stts does not cover sample 3"},
  };
  for (const auto& c : sample_cases) {
    auto bytes = clip;
    c.apply(bytes);
    auto reader = open_bytes(bytes);
    ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error();
    EXPECT_EQ(read_everything(*reader), c.error) << c.name;
  }
}

// Counts what a reader asks of the bytes.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(const ByteList& bytes) : inner_(memory_source(bytes)) {}
  std::uint64_t size() const override { return inner_->size(); }
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override {
    ++reads;
    bytes += out.size();
    return inner_->read(offset, out);
  }
  std::size_t reads = 0;
  std::uint64_t bytes = 0;

 private:
  std::unique_ptr<ByteSource> inner_;
};

// A fragmented file's fragments are walked within a bound, as other boxes are: a file of
// tiny fragment boxes or of fragments larger than the byte budget is given up on after a
// bounded number of reads and bytes, not read to its end.
TEST(Mp4Reader, TheSummaryOfAFragmentedFileIsBoundedInReadsAndBytes) {
  auto fragments = [](std::size_t count, std::uint32_t size) {
    ByteList out;
    out.reserve(count * size);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t inner = size - 8;
      out.insert(out.end(), {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                             std::uint8_t(size), 'm', 'o', 'o', 'f'});
      if (inner == 0) continue;
      out.insert(out.end(), {std::uint8_t(inner >> 24), std::uint8_t(inner >> 16), std::uint8_t(inner >> 8),
                             std::uint8_t(inner), 'f', 'r', 'e', 'e'});
      out.resize(out.size() + inner - 8);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::size_t count;
    std::uint32_t size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tiny fragment boxes", 4 * kMaxFragmentBoxes, 8, "more than 16384 movie fragment boxes"},
      {"fragments past the byte budget", 65, 1 << 20, "movie fragment boxes hold more than 67108864 bytes"},
  };
  const auto clip = small_clip();
  for (const auto& c : cases) {
    auto bytes = clip;
    auto tail = fragments(c.count, c.size);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    CountingSource source(bytes);
    auto summary = read_movie_summary(source);
    ASSERT_FALSE(summary.has_value()) << c.name;
    EXPECT_EQ(summary.error(), c.error) << c.name;
    EXPECT_LE(source.reads, 2 * kMaxFragmentBoxes + 64) << c.name;
    EXPECT_LE(source.bytes, kMaxFragmentBytes + clip.size() + 16 * source.reads) << c.name;
  }
  // Within the bounds a fragmented file reads as before.
  auto bytes = clip;
  auto tail = fragments(1000, 64);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  auto summary = read_movie_summary(*memory_source(bytes));
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_TRUE(summary->fragmented);
  EXPECT_EQ(summary->tracks.at(0).sample_count, 5u);
}

TEST(Mp4Reader, EveryTruncationIsAnErrorOrReadsCleanly) {
  const auto clip = small_clip();
  for (std::size_t length = 0; length < clip.size(); ++length) {
    ByteList cut(clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(length));
    auto reader = open_bytes(cut);
    if (reader) read_everything(*reader);
  }
  auto whole = open_bytes(clip);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(read_everything(*whole), "");
}

// Past 4 GiB of media data the box size takes its 64-bit form over the "wide" box and the
// chunk offsets go into co64; ffprobe and the reader find every sample.
TEST(Mp4Writer, FilesPastFourGibibytesUseTheLargeMediaSizeAndSixtyFourBitOffsets) {
  auto dir = test::fresh_dir("large");
  auto path = dir / "large.mp4";
  constexpr std::uint32_t kSamples = 66;  // 66 x 64 MiB: just past 4 GiB
  const ByteList block(64u << 20, 0);
  {
    auto writer = Mp4Writer::start(std::move(*OutputFile::create(path, 8 << 20)), FileTypeBox{}, 1000);
    ASSERT_TRUE(writer.has_value());
    writer->add_track({1, "und", AvcConfig{64, 48, {0x67, 0x64, 0x00, 0x1F}, {0x68}}});
    for (std::uint32_t i = 0; i < kSamples; ++i) {
      ByteList head(8, static_cast<std::uint8_t>(i));  // each sample's first bytes name it
      ASSERT_TRUE(writer->write_sample(1, {1, 0, true, head}).has_value());
      ASSERT_TRUE(writer->write_sample(1, {1, 0, false, block}).has_value());
    }
    auto done = writer->finish();
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->commit(true).has_value());
  }
  std::ifstream in(path, std::ios::binary);
  std::string head(48, '\0');
  in.read(head.data(), 48);
  EXPECT_EQ(head.substr(32, 8), std::string("\0\0\0\x01mdat", 8));

  // ffprobe finds every sample in the index, and seeks through the 64-bit offsets to the
  // last sample that names itself (at 130 s: a second a sample). Reading only that one
  // keeps it from reading 4 GiB, which a loaded machine can take minutes over.
  auto info = nlohmann::json::parse(test::run_tool(
      {"ffprobe", "-v", "quiet", "-probesize", "32", "-analyzeduration", "0", "-read_intervals", "130%+#1",
       "-show_packets", "-show_data", "-show_entries", "stream=nb_frames:packet=pos,size,data", "-of", "json",
       path.string()}));
  EXPECT_EQ(info["streams"][0]["nb_frames"], std::to_string(2 * kSamples));
  ASSERT_EQ(info["packets"].size(), 1u) << info.dump();
  EXPECT_GT(std::stoull(info["packets"][0]["pos"].get<std::string>()), 0xFFFFFFFFull);
  EXPECT_EQ(info["packets"][0]["size"], "8");
  EXPECT_NE(info["packets"][0]["data"].get<std::string>().find("4141 4141 4141 4141"), std::string::npos)
      << info.dump();
  std::error_code ec;
  auto reader = Mp4Reader::open(std::move(*file_source(path, std::filesystem::file_size(path, ec))));
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto last = reader->read_sample(0, 2 * kSamples - 1);
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_GT((*last)->info.file_offset, 0xFFFFFFFFull);
  EXPECT_EQ((*last)->bytes, ByteList(8, kSamples - 1));
  std::filesystem::remove(path);
}

// A chunk closes at 4 MiB however little time it covers (ten 1 MiB samples of one tick make
// three chunks), and samples the writer borrows read back like copied ones, also where the
// two kinds alternate within a track.
TEST(Mp4Writer, ChunksCloseOnTheirSizeAndBorrowedSamplesReadBackLikeCopiedOnes) {
  auto path = test::fresh_dir("chunks") / "chunks.mp4";
  std::vector<ByteList> video, audio;
  for (int i = 0; i < 10; ++i) video.emplace_back(1u << 20, static_cast<std::uint8_t>(i));
  for (int i = 0; i < 9; ++i) audio.emplace_back(7 + i, static_cast<std::uint8_t>(100 + i));
  {
    auto writer = Mp4Writer::start(std::move(*OutputFile::create(path, 1 << 16)), FileTypeBox{}, 1'000'000);
    ASSERT_TRUE(writer.has_value());
    writer->add_track({1'000'000, "und", AvcConfig{64, 48, {0x67, 0x64, 0x00, 0x1F}, {0x68}}});
    writer->add_track({48'000, "und", AacConfig{128'000, 2, 3, 2}});
    for (std::size_t i = 0; i < video.size(); ++i)
      ASSERT_TRUE(writer->write_sample(1, {1, 0, i == 0, video[i], true}).has_value());
    for (std::size_t i = 0; i < audio.size(); ++i)
      ASSERT_TRUE(writer->write_sample(2, {1024, 0, true, audio[i], i % 3 != 0}).has_value());
    auto done = writer->finish();
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->commit(true).has_value());
  }
  const auto bytes = test::read_bytes(path);
  const std::size_t video_stco = find_box(bytes, "stco");
  EXPECT_EQ(bytes[video_stco + 15], 3);  // its entry count's low byte
  auto reader = open_bytes(bytes);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  for (std::uint32_t n = 1; n <= video.size(); ++n) EXPECT_EQ((*reader->read_sample(0, n))->bytes, video[n - 1]) << n;
  for (std::uint32_t n = 1; n <= audio.size(); ++n) EXPECT_EQ((*reader->read_sample(1, n))->bytes, audio[n - 1]) << n;
  EXPECT_EQ(test::packet_md5s(path, "v:0").size(), video.size());
}

TEST(FileStem, KeepsLettersDigitsAndUnderscoresFromAName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  My clip-2 (final) ", "My_clip_2_final"},
      {"", ""},
      {"!!!", ""},
      {"__a  b__", "a__b"},
      {"\xC3\xBCn\xC3\xAF", "n"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {"- _x_ -", "x"},
      {"\xE2\x80\x83hello\xC2\xA0", "hello"},  // Unicode white space around it
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(sanitize_file_stem(name), stem) << name;
}

}  // namespace
}  // namespace orvex::replay::clip
