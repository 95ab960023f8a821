// Local files for the pages: status, headers and the bytes sent, read as a stream.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <expected>
#include <fstream>

#include "framework/gtk/file_answer.hpp"
#include "framework/gtk/slice_stream.hpp"

namespace orvex::framework::gtk {
namespace {

namespace fs = std::filesystem;

std::string header(const FileAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return "(none)";
}

// Reads the whole stream the way WebKit does (small reads until the end).
std::expected<std::string, std::string> read_all(GInputStream* stream) {
  std::string out;
  char buffer[7];
  GError* error = nullptr;
  while (true) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, &error);
    if (n < 0) {
      std::string text = error->message;
      g_error_free(error);
      return std::unexpected(text);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

class FileAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvex-file-answer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "clip one.mp4";
    std::ofstream(file_) << "0123456789abcdefghij";  // 20 bytes
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, file_;
};

TEST_F(FileAnswerTest, RangesGiveTheirSliceAndTheWholeFileOtherwise) {
  struct Case {
    std::optional<std::string> range;
    int status;
    std::string body, content_range;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 200, "0123456789abcdefghij", "(none)"},
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-99", 206, "ij", "bytes 18-19/20"},
      {"bytes=20-", 416, "", "bytes */20"},
      {"bytes=1-2,5-6", 200, "0123456789abcdefghij", "(none)"},
      {"items=0-1", 200, "0123456789abcdefghij", "(none)"},
  };
  for (const auto& c : cases) {
    auto answer = answer_file(file_.string(), c.range);
    EXPECT_EQ(answer.status, c.status) << c.range.value_or("none");
    EXPECT_EQ(header(answer, "Content-Range"), c.content_range) << c.range.value_or("none");
    EXPECT_EQ(header(answer, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(answer, "Content-Security-Policy"), "sandbox");
    if (answer.fd < 0) {
      EXPECT_EQ(c.body, "");
      continue;
    }
    EXPECT_EQ(answer.content_type, "video/mp4");
    EXPECT_EQ(header(answer, "Content-Length"), std::to_string(c.body.size()));
    auto first = answer.first, end = answer.end;
    GInputStream* stream = make_slice_stream(answer.release_fd(), first, end);
    EXPECT_EQ(read_all(stream), c.body) << c.range.value_or("none");
    g_object_unref(stream);
  }
}

TEST_F(FileAnswerTest, OnlyReadableRegularFilesAreServed) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const auto& path : {(dir_ / "missing.mp4").string(), dir_.string(), (dir_ / "fifo").string(),
                           std::string("relative/clip.mp4")}) {
    auto answer = answer_file(path, std::nullopt);
    EXPECT_EQ(answer.status, 404) << path;
    EXPECT_EQ(answer.fd, -1) << path;
  }
}

// A file answer's slice, read in small pieces: exactly bytes [first, end) of the file.
TEST_F(FileAnswerTest, ASliceComesOutFromItsFirstByteToItsEnd) {
  struct Case {
    std::uint64_t first, end;
    std::string body;
  };
  const std::vector<Case> cases = {
      {0, 20, "0123456789abcdefghij"},
      {15, 20, "fghij"},
      {3, 6, "345"},
      {7, 7, ""},
  };
  for (const auto& c : cases) {
    auto answer = answer_file(file_.string(), std::nullopt);
    ASSERT_EQ(answer.status, 200);
    GInputStream* stream = make_slice_stream(answer.release_fd(), c.first, c.end);
    EXPECT_EQ(read_all(stream), c.body) << c.first << "-" << c.end;
    g_object_unref(stream);
  }
}

TEST_F(FileAnswerTest, AFileThatShrinksWhileReadFailsTheStreamInsteadOfEndingItShort) {
  auto answer = answer_file(file_.string(), std::nullopt);
  ASSERT_EQ(answer.status, 200);
  GInputStream* stream = make_slice_stream(answer.release_fd(), answer.first, answer.end);
  fs::resize_file(file_, 10);
  auto read = read_all(stream);
  EXPECT_FALSE(read) << *read;
  g_object_unref(stream);
}

}  // namespace
}  // namespace orvex::framework::gtk
