#pragma once
// The coroutine type of the runtime: an asio awaitable on the runtime's workers.
#include <asio/awaitable.hpp>

namespace orvex::runtime {

template <class T = void>
using Task = asio::awaitable<T>;

}  // namespace orvex::runtime
