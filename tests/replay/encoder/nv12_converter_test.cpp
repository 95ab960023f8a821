/*
 * Drives the converter from captured BGRA textures to NV12 on a simulated D3D11 device and checks
 * its pixels, its caching and its error texts. A converter starts without processor objects; the
 * first conversion builds them, and later ones reuse them and add an input view for each new
 * texture. The tests tell reuse from rebuilding by live object counts and by the converter's own
 * fields. Failures are injected by call name just before the call meant to fail, and are cleared
 * between tests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/d3d11_support.hpp"
#include "platform/sim/d3d11_sim.hpp"
#include "platform/sim/faults.hpp"
#include "replay/encoder/nv12_converter.hpp"

namespace orvex::replay::encoder {
namespace {

using namespace orvex::test;
using d3d11::ObjectKind;
namespace platform = orvex::platform;

constexpr std::array<std::uint8_t, 3> kRed = {0, 0, 255};  // b, g, r

class Nv12ConverterTest : public ::testing::Test {
 protected:
  // Some tests stop at a fatal assertion, which could leave an injected failure waiting for the
  // next test.
  void TearDown() override { platform::sim::clear_failures(); }

  Nv12Converter make(std::uint32_t w = 1920, std::uint32_t h = 1080, std::uint32_t rate = 60) {
    auto converter = create_video_context(*device, w, h, rate);
    EXPECT_TRUE(converter) << (converter ? "" : display_text(converter.error()));
    return std::move(*converter);
  }
  // The textures are all alive together, so each is a distinct object and needs its own input
  // view.
  std::vector<d3d11::Ref<d3d11::Texture2D>> pool(std::uint32_t w, std::uint32_t h, int n = 4) {
    std::vector<d3d11::Ref<d3d11::Texture2D>> textures;
    for (int i = 0; i < n; ++i) textures.push_back(solid_texture(*device, w, h, kRed));
    return textures;
  }
  static std::string display_text(const ReplayError& e) {
    // Expects an error that carries text; with another kind of payload std::get throws and the
    // test fails.
    return std::get<std::string>(e.payload);
  }
  static std::int64_t live(ObjectKind kind) { return d3d11::live_objects(kind); }

  // A fresh device for each test, so removing it in one does not disturb the others.
  d3d11::Ref<d3d11::Device> device = make_device();
};

TEST_F(Nv12ConverterTest, BuildsOnTheFirstFrameAndThenOnlyAddsOneViewPerPoolTexture) {
  auto converter = make();
  auto frames = pool(1920, 1080);
  // Counted after the converter and the input textures exist, so the difference below is the work
  // of the first conversion alone.
  auto before = LiveCounts::now();
  ASSERT_TRUE(convert_texture_to_nv12(converter, *frames[0], 1920, 1080));
  auto built = LiveCounts::now();
  EXPECT_EQ(built[ObjectKind::VideoProcessorEnumerator], before[ObjectKind::VideoProcessorEnumerator] + 1);
  EXPECT_EQ(built[ObjectKind::VideoProcessor], before[ObjectKind::VideoProcessor] + 1);
  EXPECT_EQ(built[ObjectKind::VideoProcessorOutputView], before[ObjectKind::VideoProcessorOutputView] + 1);
  EXPECT_EQ(built[ObjectKind::VideoProcessorInputView], before[ObjectKind::VideoProcessorInputView] + 1);
  // The NV12 output texture; the input textures were counted already.
  EXPECT_EQ(built[ObjectKind::Texture2D], before[ObjectKind::Texture2D] + 1);

  for (int i = 1; i < 4; ++i) ASSERT_TRUE(convert_texture_to_nv12(converter, *frames[i], 1920, 1080));
  EXPECT_EQ(converter.input_views.size(), 4u);
  auto settled = LiveCounts::now();
  // Kept because counts alone would miss a processor that was released and replaced by another.
  auto processor = converter.processor.get();
  // Two more rounds over the four textures. Each one has its view by now, so nothing may be
  // created.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(convert_texture_to_nv12(converter, *frames[i % 4], 1920, 1080));
  EXPECT_EQ(LiveCounts::now(), settled);
  EXPECT_EQ(converter.processor.get(), processor);
}

TEST_F(Nv12ConverterTest, WritesBt709LimitedRangeIntoTheOutputTexture) {
  auto converter = make(64, 32);
  auto frame = solid_texture(*device, 64, 32, kRed);
  auto out = convert_texture_to_nv12(converter, *frame, 64, 32);
  ASSERT_TRUE(out);
  // The caller gets a reference to the converter's own texture, not a copy, so the next conversion
  // overwrites what it sees.
  EXPECT_EQ(out->get(), converter.output_texture.get());
  EXPECT_EQ((*out)->desc().format, d3d11::Format::NV12);
  auto m = (*out)->memory();
  auto y = reinterpret_cast<const std::uint8_t*>(m.data);
  auto uv = reinterpret_cast<const std::uint8_t*>(m.uv);
  // The last pixel of the last row, reached by the row pitch because rows may be padded. 16 + 46.6
  // rounds to 63.
  EXPECT_EQ(y[31 * m.row_pitch + 63], 63);  // 16 + 219 × 0.2126
  // Chroma has half the rows, 16 here, each holding interleaved Cb and Cr pairs, so the last pair
  // sits at bytes 62 and 63 of row 15. For pure red, Cb is 128 − 224 × 0.2126 / 1.8556 = 102 and
  // Cr is 128 + 224 × 0.7874 / 1.5748 = 240.
  EXPECT_EQ(uv[15 * m.row_pitch + 62], 102);  // Cb
  EXPECT_EQ(uv[15 * m.row_pitch + 63], 240);  // Cr
}

TEST_F(Nv12ConverterTest, ScalesAnyCapturedSizeToTheWholeEncodeSize) {
  struct Case {
    // One capture with the shape of the output and one that is narrower. Fitted with its shape
    // kept, 1280x1024 would become 1350x1080 and leave bars of 285 pixels at both sides.
    std::uint32_t w, h;
  } captures[] = {{2560, 1440}, {1280, 1024}};
  for (auto c : captures) {
    auto converter = make(1920, 1080);
    auto frame = solid_texture(*device, c.w, c.h, kRed);
    auto out = convert_texture_to_nv12(converter, *frame, c.w, c.h);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)->desc().width, 1920u);
    EXPECT_EQ((*out)->desc().height, 1080u);
    auto m = (*out)->memory();
    auto y = reinterpret_cast<const std::uint8_t*>(m.data);
    // Stretched, not letter-boxed: the corners hold the picture.
    EXPECT_EQ(y[0], 63) << c.w;
    EXPECT_EQ(y[1079 * m.row_pitch + 1919], 63) << c.w;
  }
}

TEST_F(Nv12ConverterTest, ACapturedSizeChangeRebuildsAndEmptiesTheViews) {
  auto converter = make();
  auto small = pool(1280, 720, 3);
  for (auto& t : small) ASSERT_TRUE(convert_texture_to_nv12(converter, *t, 1280, 720));
  // Read while the first set of objects is in use, so an equal count afterwards means one was
  // built and one released.
  auto old_enumerators = live(ObjectKind::VideoProcessorEnumerator);
  auto old_processor = converter.processor.get();
  auto big = pool(1920, 1080, 1);
  ASSERT_TRUE(convert_texture_to_nv12(converter, *big[0], 1920, 1080));
  // The pointers can be compared because the new processor is made while the old one still exists,
  // so it cannot take over its address.
  EXPECT_NE(converter.processor.get(), old_processor);
  // The three views of the small textures went with the processor objects they were made for; one
  // view for the new texture remains.
  EXPECT_EQ(converter.input_views.size(), 1u);
  EXPECT_EQ(converter.input_width, 1920u);
  EXPECT_EQ(live(ObjectKind::VideoProcessorEnumerator), old_enumerators);  // the old one is gone
}

TEST_F(Nv12ConverterTest, TheNinthDistinctTextureFlushesTheEightViews) {
  auto converter = make(64, 32);
  // One more than the eight views a converter keeps.
  auto textures = pool(64, 32, 9);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(convert_texture_to_nv12(converter, *textures[i], 64, 32));
  EXPECT_EQ(converter.input_views.size(), 8u);
  auto views = live(ObjectKind::VideoProcessorInputView);
  ASSERT_TRUE(convert_texture_to_nv12(converter, *textures[8], 64, 32));
  ASSERT_EQ(converter.input_views.size(), 1u);
  EXPECT_EQ(converter.input_views[0].texture.get(), textures[8].get());
  // Eight views are released and one is created: 8 − 8 + 1 = 1, seven fewer than before.
  EXPECT_EQ(live(ObjectKind::VideoProcessorInputView), views - 7);
}

TEST_F(Nv12ConverterTest, OnlyAChangedOutputDropsTheProcessorObjects) {
  auto converter = make(64, 32, 60);
  auto frame = solid_texture(*device, 64, 32, kRed);
  ASSERT_TRUE(convert_texture_to_nv12(converter, *frame, 64, 32));
  auto counts = LiveCounts::now();
  // The same values again must be a no-op, so callers may set the output repeatedly without paying
  // for a rebuild.
  set_converter_output(converter, 64, 32, 60);
  EXPECT_EQ(LiveCounts::now(), counts);
  EXPECT_TRUE(converter.processor);

  // Just the rate differs, and that is enough: the rate is part of the description the enumerator
  // is created from.
  set_converter_output(converter, 64, 32, 30);
  EXPECT_FALSE(converter.enumerator || converter.processor || converter.output_texture || converter.output_view);
  EXPECT_TRUE(converter.input_views.empty());
  EXPECT_EQ(converter.input_width, 64u);  // kept; the missing processor forces the rebuild
  EXPECT_EQ(live(ObjectKind::VideoProcessor), counts[ObjectKind::VideoProcessor] - 1);
  ASSERT_TRUE(convert_texture_to_nv12(converter, *frame, 64, 32));
  EXPECT_EQ(converter.rate, 30u);
  // Shows that the new rate reached the rebuilt enumerator and not merely the converter's field.
  EXPECT_EQ(converter.enumerator->content_desc().output_frame_rate.numerator, 30u);
}

TEST_F(Nv12ConverterTest, ReleasingTheConverterReleasesEveryObject) {
  auto frames = pool(64, 32);
  // Taken with the input textures alive; they outlive the block, so they cancel out.
  auto before = LiveCounts::now();
  {
    auto converter = make(32, 16);
    for (auto& f : frames) ASSERT_TRUE(convert_texture_to_nv12(converter, *f, 64, 32));
    // A second reference to the output texture, released at the end of the block just before the
    // converter's own.
    auto out = convert_texture_to_nv12(converter, *frames[0], 64, 32);  // the caller's reference
  }
  EXPECT_EQ(LiveCounts::now(), before);
}

// One device call made to fail, the point at which it does, and the error the caller must see.
// Steps that build the processor give EncoderInit; steps repeated for each frame give
// EncodeFailed.
struct FailureCase {
  const char* call;
  std::int32_t code;
  bool at_creation;  // fails create_video_context, else the first conversion
  bool after_build;  // fails the conversion of a second texture
  ReplayErrorKind kind;
  const char* text;
};

TEST_F(Nv12ConverterTest, InjectedFailuresGiveTheSystemErrorTexts) {
  using platform::hresult;
  // Code 0 means that the call reports success but yields no object; this too must end in an
  // error, mostly as "Invalid pointer". GetImmediateContext returns nothing in D3D11, so its text
  // shows status 0 whatever code is injected. The ID3D11Resource query appears twice: during the
  // build it hits the output texture, after the build the input texture. A code without a system
  // message is shown as the bare number.
  const FailureCase cases[] = {
      {"GetImmediateContext", hresult(0x80004005), true, false, ReplayErrorKind::EncoderInit,
       "GetImmediateContext failed: The operation completed successfully. (0x00000000)"},
      {"QueryInterface(ID3D11VideoDevice)", hresult(0x80004002), true, false, ReplayErrorKind::EncoderInit,
       "ID3D11VideoDevice unsupported: No such interface supported (0x80004002)"},
      {"QueryInterface(ID3D11VideoContext)", 0, true, false, ReplayErrorKind::EncoderInit,
       "ID3D11VideoContext unsupported: Invalid pointer (0x80004003)"},
      {"CreateVideoProcessorEnumerator", hresult(0x80070057), false, false, ReplayErrorKind::EncoderInit,
       "CreateVideoProcessorEnumerator: The parameter is incorrect. (0x80070057)"},
      {"CreateVideoProcessor", hresult(0x88890004), false, false, ReplayErrorKind::EncoderInit,
       "CreateVideoProcessor: 0x88890004"},
      {"CreateTexture2D", hresult(0x887A0005), false, false, ReplayErrorKind::EncoderInit,
       "CreateTexture2D NV12 failed: The GPU device instance has been suspended. Use "
       "GetDeviceRemovedReason to determine the appropriate action. (0x887A0005)"},
      {"CreateTexture2D", 0, false, false, ReplayErrorKind::EncoderInit, "CreateTexture2D NV12 returned null"},
      {"QueryInterface(ID3D11Resource)", hresult(0x80004002), false, false, ReplayErrorKind::EncoderInit,
       "NV12 ID3D11Resource cast: No such interface supported (0x80004002)"},
      {"CreateVideoProcessorOutputView", 0, false, false, ReplayErrorKind::EncoderInit,
       "CreateVideoProcessorOutputView: Invalid pointer (0x80004003)"},
      {"QueryInterface(ID3D11Resource)", hresult(0x80004005), false, true, ReplayErrorKind::EncodeFailed,
       "Input ID3D11Resource cast: Unspecified error (0x80004005)"},
      {"CreateVideoProcessorInputView", hresult(0x8007000E), false, false, ReplayErrorKind::EncodeFailed,
       "CreateVideoProcessorInputView: Not enough memory resources are available to complete this "
       "operation. (0x8007000E)"},
      {"VideoProcessorBlt", hresult(0x887A0007), false, false, ReplayErrorKind::EncodeFailed,
       "VideoProcessorBlt failed: The GPU will not respond to more commands, most likely because some "
       "other application submitted invalid commands. The calling application should re-create the "
       "device and continue. (0x887A0007)"},
  };
  for (const auto& c : cases) {
    platform::sim::clear_failures();
    // Created before the injection, or a CreateTexture2D failure would strike this input texture
    // and not the converter's NV12 one.
    auto frame = solid_texture(*device, 64, 32, kRed);
    std::expected<d3d11::Ref<d3d11::Texture2D>, ReplayError> result;
    if (c.at_creation) {
      platform::sim::inject_failure(c.call, c.code);
      auto converter = create_video_context(*device, 64, 32, 60);
      ASSERT_FALSE(converter) << c.call;
      // Moves the creation error into the common result, so one set of checks serves both
      // branches.
      result = std::unexpected(converter.error());
    } else {
      auto converter = make(64, 32);
      if (c.after_build) {  // the processor stands; a new texture needs its own view
        ASSERT_TRUE(convert_texture_to_nv12(converter, *frame, 64, 32));
        frame = solid_texture(*device, 64, 32, kRed);
      }
      // The last step before the conversion, so that neither creating the converter nor its first
      // build uses the failure up.
      platform::sim::inject_failure(c.call, c.code);
      result = convert_texture_to_nv12(converter, *frame, 64, 32);
    }
    ASSERT_FALSE(result) << c.call;
    EXPECT_EQ(result.error().kind, c.kind) << c.call;
    EXPECT_EQ(display_text(result.error()), c.text) << c.call;
  }
}

TEST_F(Nv12ConverterTest, AFailedRebuildKeepsThePreviousObjectsAndRetriesOnTheNextFrame) {
  auto converter = make(64, 32);
  auto small = solid_texture(*device, 64, 32, kRed);
  auto big = solid_texture(*device, 128, 64, kRed);
  ASSERT_TRUE(convert_texture_to_nv12(converter, *small, 64, 32));
  auto processor = converter.processor.get();
  auto texture = converter.output_texture.get();

  // Hits the middle of the build: the enumerator comes first, and the output texture and its view
  // are still to be made.
  platform::sim::inject_failure("CreateVideoProcessor", platform::E_OUTOFMEMORY);
  ASSERT_FALSE(convert_texture_to_nv12(converter, *big, 128, 64));
  EXPECT_EQ(converter.processor.get(), processor);
  EXPECT_EQ(converter.output_texture.get(), texture);
  // The old size has to stay, since the mismatch with 128x64 is what makes the next frame try the
  // build again. Had it been updated, that frame would run through a processor built for 64x32.
  EXPECT_EQ(converter.input_width, 64u);
  EXPECT_EQ(converter.input_height, 32u);

  // The injected failure was spent on the first attempt, so the same frame now goes through.
  ASSERT_TRUE(convert_texture_to_nv12(converter, *big, 128, 64));
  EXPECT_NE(converter.processor.get(), processor);
  EXPECT_EQ(converter.input_width, 128u);
}

TEST_F(Nv12ConverterTest, EncodeSizesMustBeEven) {
  // Creation accepts the odd width, because no texture is made yet. The first conversion fails
  // when it creates the NV12 texture, whose chroma plane needs even dimensions.
  auto converter = make(1279, 720);
  auto frame = solid_texture(*device, 1280, 720, kRed);
  auto result = convert_texture_to_nv12(converter, *frame, 1280, 720);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ReplayErrorKind::EncoderInit);
  EXPECT_EQ(display_text(result.error()), "CreateTexture2D NV12 failed: The parameter is incorrect. (0x80070057)");
}

TEST_F(Nv12ConverterTest, ADeviceWithoutVideoSupportCannotMakeAConverter) {
  // A device made without the video interfaces; creation itself fails, with the text that an
  // injected query failure gives.
  auto plain = make_device(false);
  auto converter = create_video_context(*plain, 1920, 1080, 60);
  ASSERT_FALSE(converter);
  EXPECT_EQ(converter.error().kind, ReplayErrorKind::EncoderInit);
  EXPECT_EQ(display_text(converter.error()), "ID3D11VideoDevice unsupported: No such interface supported (0x80004002)");
}

TEST_F(Nv12ConverterTest, ARemovedDeviceFailsTheFrameWithItsReason) {
  auto converter = make(64, 32);
  auto frame = solid_texture(*device, 64, 32, kRed);
  // Builds everything and caches the view first. On the removed device the next conversion then
  // fails at the blit, as an EncodeFailed; a build on it would report EncoderInit.
  ASSERT_TRUE(convert_texture_to_nv12(converter, *frame, 64, 32));
  platform::sim::remove_device(*device, platform::DXGI_ERROR_DEVICE_REMOVED);
  auto result = convert_texture_to_nv12(converter, *frame, 64, 32);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ReplayErrorKind::EncodeFailed);
  EXPECT_EQ(display_text(result.error()),
            "VideoProcessorBlt failed: The GPU device instance has been suspended. Use "
            "GetDeviceRemovedReason to determine the appropriate action. (0x887A0005)");
}

}  // namespace
}  // namespace orvex::replay::encoder
