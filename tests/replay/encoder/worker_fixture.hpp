#pragma once
// What the encoder worker's tests share: the worker rig and captured frames on the Direct3D
// stand-in, and the scripted back ends reset around each test.
#include <gtest/gtest.h>

#include <memory>

#include "platform/sim/faults.hpp"
#include "replay/encoder/fake_backends.hpp"
#include "replay/encoder/worker_rig.hpp"

namespace orvex::replay::encoder {

namespace d3d11 = orvex::platform::d3d11;

inline std::string error_text(const ReplayError& error) { return display_replay_error(error); }

class EncoderTest : public ::testing::Test {
 protected:
  EncoderTest() { fake::reset(); }
  ~EncoderTest() override {
    fake::reset();
    platform::sim::clear_failures();
  }

  d3d11::Ref<d3d11::Device> device = test::make_device();
};

}  // namespace orvex::replay::encoder
