// Local files for the pages: status, headers and the bytes sent, read as a stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <expected>
#include <fstream>

#include "framework/gtk/file_answer.hpp"
#include "framework/gtk/slice_stream.hpp"

// The reads of one file descriptor, counted: the test binary's pread stands in front of
// the C library's and makes the same system call.
namespace {
std::atomic<int> counted_fd{-1};
std::atomic<int> counted_reads{0};
}  // namespace

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (fd == counted_fd.load()) counted_reads.fetch_add(1);
  return syscall(SYS_pread64, fd, buffer, count, offset);
}
extern "C" ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) { return pread(fd, buffer, count, offset); }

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

// Reads the whole stream as WebKit reads a scheme's answer: 8 KB asynchronous reads on the
// calling thread's loop, until the end or an error.
std::expected<std::string, std::string> read_all_async(GInputStream* stream) {
  struct Reader {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::string out, error;
    char buffer[8192];
    bool done = false;
    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
      auto* self = static_cast<Reader*>(data);
      GError* error = nullptr;
      const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
      if (n > 0) {
        self->out.append(self->buffer, static_cast<std::size_t>(n));
        return self->next(G_INPUT_STREAM(source));
      }
      if (error) self->error = error->message, g_error_free(error);
      self->done = true;
      g_main_loop_quit(self->loop);
    }
    void next(GInputStream* s) { g_input_stream_read_async(s, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr, on_read, this); }
  } reader;
  reader.next(stream);
  if (!reader.done) g_main_loop_run(reader.loop);
  g_main_loop_unref(reader.loop);
  if (!reader.error.empty()) return std::unexpected(reader.error);
  return reader.out;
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

// WebKit reads an answer 8 KB at a time; the stream reads the file in large pieces for it,
// not once per 8 KB (each a trip to a worker thread), and still gives exactly its slice or
// fails on a file that shrank.
TEST_F(FileAnswerTest, ASliceReadAsWebKitReadsItReadsTheFileInLargePieces) {
  std::string bytes(4 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + i / 8191);
  const auto big = dir_ / "big.mp4";
  std::ofstream(big, std::ios::binary) << bytes;
  struct Case {
    const char* label;
    std::uint64_t first, end;
    bool shrinks;
  };
  for (const auto& c : {Case{"the whole file", 0, bytes.size(), false}, Case{"a slice", 3, bytes.size() - 5, false},
                        Case{"a file that shrinks", 0, bytes.size(), true}}) {
    const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    counted_reads = 0;
    counted_fd = fd;
    GInputStream* stream = make_slice_stream(fd, c.first, c.end);
    if (c.shrinks) fs::resize_file(big, 1000);
    auto read = read_all_async(stream);
    counted_fd = -1;
    g_object_unref(stream);
    if (c.shrinks) {
      EXPECT_FALSE(read) << c.label;
      std::ofstream(big, std::ios::binary) << bytes;
      continue;
    }
    ASSERT_TRUE(read) << c.label << ": " << read.error();
    EXPECT_TRUE(*read == bytes.substr(c.first, c.end - c.first)) << c.label << ": " << read->size() << " bytes";
    EXPECT_LE(counted_reads.load(), 8) << c.label;
  }
}

}  // namespace
}  // namespace orvex::framework::gtk
