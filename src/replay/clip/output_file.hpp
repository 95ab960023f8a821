#pragma once
// The file a clip or an export is written into: created under a temporary name in its
// folder, written through a buffer, and given its final name only once it is whole.
// A file that is dropped before `commit` is removed, so a failed write leaves no file that
// looks like a finished clip.
//
// Threads: one object belongs to the one thread writing it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orvex::replay::clip {

class OutputFile {
 public:
  // Creates a fresh temporary file next to `final_path`; the error is the system's text.
  static std::expected<OutputFile, std::string> create(std::filesystem::path final_path,
                                                       std::size_t buffer_bytes);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
  // Writes the pieces in order after what is buffered, each through the buffer, however
  // large. The kernel then reads only the buffer's pages, which every call reuses: pieces
  // that lie in memory written long before (a clip's ring payloads) cost the kernel far
  // more to read where they lie (on a virtualised machine, several times more) than this
  // thread's copy of them into the buffer costs.
  std::expected<void, std::string> write_gathered(std::span<const std::span<const std::uint8_t>> pieces);
  // Overwrites bytes already written (after the buffer is flushed).
  std::expected<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  std::uint64_t position() const { return position_; }
  // Writes what the buffer holds.
  std::expected<void, std::string> flush();

  // Flushes, closes and moves the file to its final name. When `replace` is false an
  // existing file is kept and "_1", "_2", ... is added to the stem. Answers the final path.
  std::expected<std::filesystem::path, std::string> commit(bool replace);

 private:
  OutputFile(int fd, std::filesystem::path temp, std::filesystem::path final_path, std::size_t buffer_bytes);

  int fd_ = -1;
  std::filesystem::path temp_;
  std::filesystem::path final_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

// Tests only: `pause` runs before each write call with the bytes it is about to write (a
// slow disk); nullptr removes it. Each call carries at most a few megabytes.
void set_write_pause_for_tests(void (*pause)(std::size_t bytes));

}  // namespace orvex::replay::clip
