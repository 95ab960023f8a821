#pragma once
// Loading a system library at run time and finding its exports (LoadLibraryW,
// GetProcAddress, FreeLibrary), as the product does for the GPU vendors' encoder
// libraries. A missing library or export is a normal result: the loader's code
// (HRESULT_MOD_NOT_FOUND, HRESULT_PROC_NOT_FOUND), whose system_error_text is the text the
// product shows.
//
// Threading: any thread; a Library is owned by one thread at a time.
#include <expected>
#include <string_view>
#include <utility>

#include "platform/system_error.hpp"

namespace orvex::platform {

// A loaded module (HMODULE), freed when its owner lets go. Move-only.
class Library {
 public:
  Library() noexcept = default;
  explicit Library(void* handle) noexcept : handle_(handle) {}
  Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Library& operator=(Library&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { reset(); }

  void reset() noexcept;  // FreeLibrary
  void* handle() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// LoadLibraryW of a library in the system folder ("nvEncodeAPI64.dll").
std::expected<Library, HResult> load_library(std::string_view name);

// GetProcAddress: the export `name` of `library`.
std::expected<void*, HResult> get_proc_address(const Library& library, std::string_view name);

// The export as a function pointer of type Fn.
template <class Fn>
std::expected<Fn, HResult> get_proc(const Library& library, std::string_view name) {
  auto p = get_proc_address(library, name);
  if (!p) return std::unexpected(p.error());
  return reinterpret_cast<Fn>(*p);
}

}  // namespace orvex::platform
