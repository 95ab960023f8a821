#include "runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/support.hpp"

namespace orvex::runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;

struct SeenNames {
  std::string kernel;
  std::string full;
};

// Starts a thread with `name` and reports the names it saw on itself.
SeenNames names_seen_by(const std::string& name) {
  SeenNames seen;
  auto thread = Thread::start({.name = name}, [&seen] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen.kernel = buffer;
    seen.full = current_thread_name();
  });
  if (!thread) throw std::runtime_error(thread.error());
  thread->join();
  return seen;
}

TEST(ThreadName, KernelGetsAPrefixCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    const char* kernel;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"orvex-runtime-worker", "orvex-runtime-w"},
      // A two-byte character straddling the limit goes entirely.
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
      // A three-byte character and a four-byte one, likewise.
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
      {"abcdefghijkl\xF0\x9F\x8E\xAEz", "abcdefghijkl"},
      // A character ending exactly at the limit stays.
      {"abcdefghijklm\xC3\xA9xyz", "abcdefghijklm\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SeenNames seen = names_seen_by(c.name);
    EXPECT_EQ(seen.kernel, c.kernel) << c.name;
    EXPECT_EQ(seen.full, c.name) << "the full name is kept";
  }
}

// The main thread's kernel name is the process's (ps, top, pgrep): naming it changes only
// the name the logs use.
TEST(ThreadName, TheMainThreadKeepsTheProcessName) {
  const auto comm = [] {
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
  };
  const std::string process = comm();
  set_current_thread_name("orvex-main-thread");
  EXPECT_EQ(comm(), process);
  EXPECT_EQ(current_thread_name(), "orvex-main-thread");
  set_current_thread_name("");
  EXPECT_EQ(current_thread_name(), "main");
}

TEST(ThreadName, UnnamedThreadsFallBack) {
  EXPECT_EQ(current_thread_name(), "main");

  std::string unnamed;
  std::string expected;
  std::thread plain([&] {
    unnamed = current_thread_name();
    expected = "thread-" + std::to_string(gettid());
  });
  plain.join();
  EXPECT_EQ(unnamed, expected);

  SeenNames cleared = names_seen_by("");
  EXPECT_EQ(cleared.kernel, "");
  EXPECT_TRUE(cleared.full.starts_with("thread-")) << cleared.full;
}

TEST(Thread, StartsWithTheRequestedStackSize) {
  // glibc may hand out a cached stack larger than asked for, so only the lower
  // bound is checked; 16 MiB is above the usual 8 MiB default.
  for (std::size_t requested : {std::size_t{8} << 20, std::size_t{16} << 20}) {
    std::size_t actual = 0;
    auto thread = Thread::start({.name = "big-stack", .stack_size = requested}, [&actual] {
      pthread_attr_t attr;
      ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
      pthread_attr_getstacksize(&attr, &actual);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(thread) << thread.error();
    thread->join();
    EXPECT_GE(actual, requested);
  }
}

TEST(Thread, StartReportsTheSystemError) {
  std::atomic<bool> ran = false;
  auto thread = Thread::start({.stack_size = std::size_t{1} << 46}, [&ran] { ran = true; });
  ASSERT_FALSE(thread);
  EXPECT_FALSE(thread.error().empty());
  EXPECT_FALSE(ran);
}

TEST(Thread, EscapingExceptionIsLoggedAndSwallowed) {
  test::LogCapture logs;
  auto thread = Thread::start({.name = "thrower"}, [] { throw std::runtime_error("bad frame"); });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_TRUE(logs.contains("bad frame"));
  EXPECT_TRUE(logs.contains("thrower"));
}

TEST(Thread, DroppingAJoinableThreadDetachesIt) {
  std::atomic<bool> finished = false;
  std::promise<void> go;
  {
    auto thread = Thread::start({}, [&finished, gate = go.get_future()] {
      gate.wait();
      finished = true;
    });
    ASSERT_TRUE(thread);
    Thread moved = std::move(*thread);
    EXPECT_FALSE(thread->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  go.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

}  // namespace
}  // namespace orvex::runtime
