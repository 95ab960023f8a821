#pragma once
// A vector of bytes whose new elements are left uninitialised: a buffer about to be filled
// whole (a file read into it) costs no pass of zeroes first. Explicit values ({1, 2, 3},
// resize(n, v), push_back) are still written as given. Same threading as std::vector.
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace orvex::runtime {

template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  // A value-initialised element (vector(n), resize(n)) is default-initialised instead.
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    std::construct_at(at, std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

}  // namespace orvex::runtime
