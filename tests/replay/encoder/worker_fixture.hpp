#pragma once
// What the encoder worker's tests share: captured frames on the Direct3D stand-in, with a
// pool slot of their own, and the scripted back ends reset around each test.
#include <gtest/gtest.h>

#include <memory>

#include "platform/d3d11_support.hpp"
#include "platform/sim/faults.hpp"
#include "replay/capture/frame_handler.hpp"
#include "replay/encoder/fake_backends.hpp"

namespace orvex::replay::encoder {

namespace d3d11 = orvex::platform::d3d11;

// A frame of `texture` (w x h) taken at `timestamp_us`, holding its own (claimed) pool slot.
inline capture::CapturedFrame captured_frame(d3d11::Ref<d3d11::Texture2D> texture, std::uint32_t w, std::uint32_t h,
                                             std::uint64_t timestamp_us = 0) {
  auto slot = std::make_shared<capture::PooledTexture>();
  slot->texture = texture;
  slot->in_use = true;
  return capture::CapturedFrame(std::move(texture), timestamp_us, std::move(slot), w, h);
}

// The same on a new B8G8R8A8 texture of one colour.
inline capture::CapturedFrame captured_frame(d3d11::Device& device, std::uint32_t w, std::uint32_t h,
                                             std::uint64_t timestamp_us = 0) {
  return captured_frame(test::solid_texture(device, w, h, {40, 80, 120}), w, h, timestamp_us);
}

inline settings::ReplayConfig config_with(settings::ResolutionPreset resolution,
                                          settings::FrameratePreset framerate = settings::FrameratePreset::Fps60,
                                          settings::EncoderPreference preference =
                                              settings::EncoderPreference::AutoHardware) {
  settings::ReplayConfig config;
  config.resolution = resolution;
  config.framerate = framerate;
  config.preferred_encoder = preference;
  return config;
}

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
