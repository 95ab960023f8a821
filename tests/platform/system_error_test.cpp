#include <gtest/gtest.h>

#include "platform/system_error.hpp"
#include "platform/sim/faults.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace orvex::platform {
namespace {

TEST(SystemErrorText, IsTheMessageThenTheCodeOrTheCodeAlone) {
  struct Case {
    HResult code;
    const char* text;
  } cases[] = {
      {S_OK, "The operation completed successfully. (0x00000000)"},
      {E_POINTER, "Invalid pointer (0x80004003)"},
      {E_INVALIDARG, "The parameter is incorrect. (0x80070057)"},
      {E_NOINTERFACE, "No such interface supported (0x80004002)"},
      {DXGI_ERROR_DEVICE_REMOVED,
       "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
       "appropriate action. (0x887A0005)"},
      {hresult_from_win32(1444), "Invalid thread identifier. (0x800705A4)"},
      {AUDCLNT_E_DEVICE_INVALIDATED, "0x88890004"},
      {hresult(0xDEADBEEF), "0xDEADBEEF"},
  };
  // Win32 code 1444 is 0x5A4 and so appears as 0x800705A4. Codes without a known message give the
  // bare number, without brackets.
  for (const auto& c : cases) EXPECT_EQ(system_error_text(c.code), c.text);
}

class Faults : public ::testing::Test {
 protected:
  void TearDown() override { sim::clear_failures(); }
};

TEST_F(Faults, AreConsumedPerCallInTheOrderInjected) {
  sim::inject_failure("CreateTexture2D", DXGI_ERROR_DEVICE_REMOVED, 2);
  sim::inject_failure("CreateTexture2D", E_OUTOFMEMORY, 1);
  sim::inject_failure("Other", E_FAIL, 0);  // nothing
  // The pending count is the sum over both entries, 2 + 1.
  EXPECT_EQ(sim::pending_failures("CreateTexture2D"), 3);
  EXPECT_EQ(sim::take_failure("Other"), std::nullopt);
  EXPECT_EQ(sim::take_failure("CreateTexture2D"), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(sim::take_failure("CreateTexture2D"), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(sim::take_failure("CreateTexture2D"), E_OUTOFMEMORY);
  EXPECT_EQ(sim::take_failure("CreateTexture2D"), std::nullopt);
}

TEST_F(Faults, ClearDropsEverythingPending) {
  sim::inject_failure("Map", E_FAIL, 5);
  sim::clear_failures();
  EXPECT_EQ(sim::take_failure("Map"), std::nullopt);
}

// Eight threads make 4000 attempts on 1000 failures. A failure taken twice would push the total
// above 1000, and a lost one would leave it below.
TEST_F(Faults, EachInjectedFailureIsTakenOnceAcrossThreads) {
  sim::inject_failure("VideoProcessorBlt", E_FAIL, 1000);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (sim::take_failure("VideoProcessorBlt")) taken.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 1000);
}

}  // namespace
}  // namespace orvex::platform
