// The NVENC and AMF back ends on their driver stand-ins: real streams judged by ffprobe and
// ffmpeg, the exact texts of failed driver calls, which back end opens for which adapters,
// live reconfiguration, and AMF's hold on the textures the encoder still reads.
#include <gtest/gtest.h>

#include <functional>

#include "replay/encoder/encoder_fixture.hpp"
#include "replay/encoder/nv12_converter.hpp"

namespace orvex::replay::encoder {
namespace {

using namespace orvex::test;

// Registered during static initialization, before main runs the tests. GoogleTest owns the object;
// the pointer exists just to make the call happen.
const auto* const kCacheEnvironment = ::testing::AddGlobalTestEnvironment(new ContentCacheEnvironment);

// How a picture reaches the encoder. The first two values share one back end and differ in the
// input they feed it.
enum class Path { NvencBgra, NvencNv12, AmfNv12 };

std::string path_name(const ::testing::TestParamInfo<Path>& info) {
  // Indexed by the enum's value, so the names must keep the order of Path and a new value needs an
  // entry here. GoogleTest accepts letters, digits and underscores in these names and wants them
  // unique.
  constexpr const char* kNames[] = {"NvencBgra", "NvencNv12", "AmfNv12"};
  return kNames[static_cast<int>(info.param)];
}

settings::ReplayConfig config_of(settings::FrameratePreset rate = settings::FrameratePreset::Fps60,
                                 std::uint32_t mbps = 20) {
  settings::ReplayConfig c;
  // Stays at P720 even where a test asks for 960x540: the encode size comes from the width and
  // height passed beside the configuration.
  c.resolution = settings::ResolutionPreset::P720;
  c.framerate = rate;
  c.bitrate_mbps = mbps;
  return c;
}

// Gives each test a device, both vendors' adapters and a converter made on demand. The helpers
// open an encoder for a Path and feed it numbered pictures, so one test body can serve several
// back ends.
class BackEndTest : public ::testing::Test {
 protected:
  void SetUp() override { set_adapters({kNvidia, kAmd}); }
  // An injected failure that no call has used up would otherwise be able to strike in the next
  // test.
  void TearDown() override { platform::sim::clear_failures(); }

  std::expected<HardwareEncoderPtr, ReplayError> open(Path path, const settings::ReplayConfig& config,
                                                      std::uint32_t w = 1280, std::uint32_t h = 720) {
    // Both NVENC paths open the same encoder; they part ways in encode().
    return path == Path::AmfNv12 ? open_amf_encoder(device, config, w, h) : open_nvenc_encoder(device, config, w, h);
  }
  // Returns null after a failed open, since a fatal assertion cannot be used in a function that
  // returns a value. Callers must assert on the result before they use it.
  HardwareEncoderPtr must_open(Path path, const settings::ReplayConfig& config = config_of()) {
    auto e = open(path, config);
    EXPECT_TRUE(e) << (e ? "" : display_replay_error(e.error()));
    return e ? std::move(*e) : nullptr;
  }

  // Encodes picture `index` at the encoder's size the way `path` feeds it.
  std::expected<EncodeOutput, ReplayError> encode(HardwareEncoder& encoder, Path path, std::uint32_t index,
                                                  bool key, std::uint32_t fps = 60) {
    // Asked anew for each picture, so the input follows a reconfiguration without help from the
    // test.
    const auto size = encoder.encode_size();
    auto frame = frame_texture(*device, size.width, size.height, index);
    // The frame duration is a whole number of microseconds: 16666 at 60 fps, so picture 60 is
    // stamped 999960 and not 1000000. The index has to keep rising over an encoder's life for the
    // timestamps to rise.
    const std::uint64_t pts = std::uint64_t{index} * (1'000'000 / fps);
    if (path == Path::NvencBgra) {
      // The BGRA path hands over the captured texture itself and needs no converter.
      capture::CapturedFrame captured(frame, pts, nullptr, size.width, size.height);
      return encoder.encode_bgra(captured, pts, 1'000'000 / fps, key);
    }
    // Made on the first NV12 picture and again when the encode size changes, because the
    // converter's output texture has a fixed size.
    if (!converter || converter->output_width != size.width || converter->output_height != size.height) {
      auto c = create_video_context(*device, size.width, size.height, fps);
      EXPECT_TRUE(c);
      converter.emplace(std::move(*c));
    }
    auto nv12 = convert_texture_to_nv12(*converter, *frame, size.width, size.height);
    if (!nv12) return std::unexpected(nv12.error());
    return encoder.encode_nv12(*nv12, pts, 1'000'000 / fps, key);
  }

  // `count` pictures from `first`, a key frame requested every `gop`, into `stream`.
  void encode_run(HardwareEncoder& encoder, Path path, std::uint32_t first, std::uint32_t count, std::uint32_t gop,
                  ElementaryStream& stream) {
    for (std::uint32_t i = 0; i < count; ++i) {
      // Key frames count from the start of the run, not from picture 0, so each run opens with one
      // and can be decoded alone. The GOP length doubles as the frame rate: a key frame falls due
      // once per second of video.
      auto out = encode(encoder, path, first + i, i % gop == 0, gop);
      // A fatal failure leaves this helper alone; the calling test carries on with the pictures
      // gathered so far.
      ASSERT_TRUE(out) << display_replay_error(out.error());
      // The encoder may accept a picture and have nothing to return yet, which is no error.
      if (*out) stream.add(**out);
    }
  }

  d3d11::Ref<d3d11::Device> device = make_device();
  // Declared after the device, so it is released before it.
  std::optional<Nv12Converter> converter;
};

// ---- streams --------------------------------------------------------------------

class StreamTest : public BackEndTest, public ::testing::WithParamInterface<Path> {};

TEST_P(StreamTest, MakesHighProfileStreamWithKeyFramesAtTheGopThatFfmpegDecodes) {
  auto encoder = must_open(GetParam());
  ASSERT_TRUE(encoder);
  ElementaryStream stream;
  // 130 pictures with a GOP of 60 make two full groups and a third of 10, which puts key frames at
  // 0, 60 and 120.
  encode_run(*encoder, GetParam(), 0, 130, 60, stream);
  ASSERT_TRUE(stream.headers);
  EXPECT_EQ(stream.headers->width, 1280);
  EXPECT_EQ(stream.headers->height, 720);
  EXPECT_EQ(stream.units, 130);

  // From here on the facts come from ffprobe and ffmpeg, independent of what the encoder reported
  // about its own output.
  const auto file = stream.write("stream.h264");
  const auto facts = probe(file);
  EXPECT_EQ(facts.codec, "h264");
  EXPECT_EQ(facts.profile, "High");
  EXPECT_EQ(facts.width, 1280);
  EXPECT_EQ(facts.height, 720);
  EXPECT_EQ(facts.frames, 130);
  EXPECT_EQ(facts.key_frames, (std::vector<int>{0, 60, 120}));
  EXPECT_EQ(decode_errors(file), "");
  // Constant bit rate: 130 pictures at 60 fps hold about 20 Mbps worth of bytes.
  const double bits_per_second = stream.bytes.size() * 8.0 * 60 / 130;
  // 130 pictures last about 2.17 s, so 20 Mbps comes to some 5.4 MB. The margin admits 17 to 23
  // Mbps, roughly 4.6 to 6.2 MB.
  EXPECT_NEAR(bits_per_second, 20e6, 3e6);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, StreamTest, ::testing::Values(Path::NvencBgra, Path::NvencNv12, Path::AmfNv12),
                         path_name);

TEST_F(BackEndTest, NamesAndInputsOfBothBackEnds) {
  // Both back ends are held open on the same device at the same time.
  auto nvenc = must_open(Path::NvencBgra);
  auto amf = must_open(Path::AmfNv12);
  ASSERT_TRUE(nvenc && amf);
  EXPECT_EQ(nvenc->encoder_name(), "NVIDIA NVENC (H.264)");
  EXPECT_EQ(amf->encoder_name(), "AMD AMF VCE (H.264)");
  EXPECT_TRUE(nvenc->supports_bgra_input());
  EXPECT_FALSE(amf->supports_bgra_input());
  EXPECT_EQ(nvenc->encode_size(), (EncodeSize{1280, 720}));
  // A well-formed frame of exactly the encode size, so that the refusal can be put down to the
  // BGRA input and not to its dimensions.
  auto frame = frame_texture(*device, 1280, 720, 0);
  capture::CapturedFrame captured(frame, 0, nullptr, 1280, 720);
  auto bgra = amf->encode_bgra(captured, 0, 16'666, true);
  ASSERT_FALSE(bgra);
  EXPECT_EQ(bgra.error(), ReplayError::with_text(ReplayErrorKind::EncodeFailed, "Direct BGRA unsupported"));
}

// ---- adapters ---------------------------------------------------------------------

TEST_F(BackEndTest, EachBackEndOpensOnlyWithItsVendorsAdapter) {
  // The system's text for Win32 error 126 wrapped as an HRESULT (0x7E is 126). A vendor without an
  // adapter shows up as a driver library that cannot be loaded.
  const std::string missing = "unavailable: The specified module could not be found. (0x8007007E)";
  struct Case {
    const char* name;
    std::initializer_list<std::uint32_t> adapters;
    bool nvenc, amf;
  } cases[] = {
      {"NVIDIA only", {kNvidia}, true, false},
      {"AMD only", {kAmd}, false, true},
      {"both", {kNvidia, kAmd}, true, true},
      {"none", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the pair from SetUp, and must come before the opens, which depend on the adapters
    // present.
    set_adapters(c.adapters);
    auto nvenc = open(Path::NvencBgra, config_of());
    auto amf = open(Path::AmfNv12, config_of());
    EXPECT_EQ(nvenc.has_value(), c.nvenc);
    EXPECT_EQ(amf.has_value(), c.amf);
    // The error may be read in this branch only: error() on a result that holds a value is
    // undefined.
    if (!c.nvenc) {
      EXPECT_EQ(nvenc.error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, "nvEncodeAPI64.dll " + missing));
    }
    if (!c.amf) {
      EXPECT_EQ(amf.error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, "amfrt64.dll " + missing));
    }
  }
}

// ---- failures of driver calls -------------------------------------------------------

enum class Stage { Open, Frame, Reconfigure };

// One driver call made to fail with a given code, and the exact text that must reach the caller.
struct FailureCase {
  Path path;
  Stage stage;
  const char* call;
  std::int32_t code;
  const char* text;
};

// Zero is the success status of both driver interfaces, so the rows with code 0 demand an error
// even though the status reports none. NVENC calls on an open session also carry the driver's own
// message, or "unknown NVENC error" where it has none; the entry points and AMF give the bare
// code.
const FailureCase kFailures[] = {
    {Path::NvencBgra, Stage::Open, "NvEncodeAPIGetMaxSupportedVersion", 20, "NvEncodeAPIGetMaxSupportedVersion failed: status=20"},
    {Path::NvencBgra, Stage::Open, "NvEncodeAPICreateInstance", 15, "NvEncodeAPICreateInstance failed (driver max=0xc0): status=15"},
    {Path::NvencBgra, Stage::Open, "nvEncOpenEncodeSessionEx", 4, "nvEncOpenEncodeSessionEx failed: status=4"},
    {Path::NvencBgra, Stage::Open, "nvEncOpenEncodeSessionEx", 0, "nvEncOpenEncodeSessionEx failed: status=0"},
    {Path::NvencBgra, Stage::Open, "nvEncGetEncodePresetConfigEx", 8,
     "nvEncGetEncodePresetConfigEx failed (8): nvEncGetEncodePresetConfigEx: injected failure"},
    {Path::NvencBgra, Stage::Open, "nvEncInitializeEncoder", 10,
     "nvEncInitializeEncoder failed (10): nvEncInitializeEncoder: injected failure"},
    {Path::NvencBgra, Stage::Open, "nvEncCreateBitstreamBuffer", 0, "nvEncCreateBitstreamBuffer failed (0): unknown NVENC error"},
    {Path::NvencBgra, Stage::Frame, "nvEncRegisterResource", 23,
     "nvEncRegisterResource failed (23): nvEncRegisterResource: injected failure"},
    {Path::NvencNv12, Stage::Frame, "nvEncMapInputResource", 16,
     "nvEncMapInputResource failed (16): nvEncMapInputResource: injected failure"},
    {Path::NvencBgra, Stage::Frame, "nvEncEncodePicture", 20, "nvEncEncodePicture failed (20): nvEncEncodePicture: injected failure"},
    {Path::NvencBgra, Stage::Frame, "nvEncLockBitstream", 13, "nvEncLockBitstream failed (13): nvEncLockBitstream: injected failure"},
    {Path::NvencBgra, Stage::Reconfigure, "nvEncReconfigureEncoder", 12,
     "nvEncReconfigureEncoder failed (12): nvEncReconfigureEncoder: injected failure"},
    {Path::AmfNv12, Stage::Open, "AMFInit", 1, "AMFInit failed with code 1"},
    {Path::AmfNv12, Stage::Open, "AMFInit", 0, "AMFInit failed with code 0"},
    {Path::AmfNv12, Stage::Open, "CreateContext", 6, "AMFFactory::CreateContext failed: 6"},
    {Path::AmfNv12, Stage::Open, "InitDX11", 18, "AMFContext::InitDX11 failed: 18"},
    {Path::AmfNv12, Stage::Open, "CreateComponent", 11, "AMFFactory::CreateComponent(VCE_AVC) failed: 11"},
    {Path::AmfNv12, Stage::Open, "SetProperty(TargetBitrate)", 4, "AMF SetProperty('TargetBitrate') failed: 4"},
    {Path::AmfNv12, Stage::Open, "Init", 14, "AMFComponent::Init/ReInit failed: 14"},
    {Path::AmfNv12, Stage::Frame, "CreateSurfaceFromDX11Native", 0, "AMF CreateSurfaceFromDX11Native failed: 0"},
    {Path::AmfNv12, Stage::Frame, "SubmitInput", 15, "AMF SubmitInput failed: 15"},
    {Path::AmfNv12, Stage::Frame, "QueryOutput", 1, "AMF QueryOutput failed: 1"},
    {Path::AmfNv12, Stage::Reconfigure, "SetProperty(FrameRate)", 4, "AMF SetProperty('FrameRate') failed: 4"},
    {Path::AmfNv12, Stage::Reconfigure, "ReInit", 5, "AMFComponent::Init/ReInit failed: 5"},
};

TEST_F(BackEndTest, FailedDriverCallsGiveTheirTextsAndTheNextFrameEncodes) {
  // Taken before any row runs, as the baseline for the leak check at the end.
  const auto live_textures = d3d11::live_objects(d3d11::ObjectKind::Texture2D);
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.call);
    // Drops the converter of the previous row, so each row starts without its textures.
    converter.reset();
    if (f.stage == Stage::Open) {
      platform::sim::inject_failure(f.call, f.code);
      auto e = open(f.path, config_of());
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, f.text));
      // No encoder came into being, so there is no next frame to try.
      continue;
    }
    auto encoder = must_open(f.path);
    ASSERT_TRUE(encoder);
    // Injected after opening, so that the failure is left for the stage under test and not spent
    // during the open.
    platform::sim::inject_failure(f.call, f.code);
    if (f.stage == Stage::Frame) {
      auto out = encode(*encoder, f.path, 0, true);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), ReplayError::with_text(ReplayErrorKind::EncodeFailed, f.text));
    } else {
      auto r = encoder->reconfigure_encoder(config_of(settings::FrameratePreset::Fps30), 960, 540);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ReplayError::with_text(ReplayErrorKind::EncoderInit, f.text));
      // A rejected change must leave the old size in force. The next picture is made at
      // encode_size(), so it would be built wrongly if the encoder reported 960x540 here.
      EXPECT_EQ(encoder->encode_size(), (EncodeSize{1280, 720}));
    }
    // Nothing clears the injection first: it counts for one call, and the encoder has to recover
    // from that call without being reopened.
    auto next = encode(*encoder, f.path, 1, true);
    ASSERT_TRUE(next) << display_replay_error(next.error());
    EXPECT_TRUE(next->has_value());
  }
  // The fixture's converter still holds its NV12 output texture and would spoil the count. The
  // encoders are gone already, each at the end of its row, so a surplus here means a failed call
  // kept a texture.
  converter.reset();
  EXPECT_EQ(d3d11::live_objects(d3d11::ObjectKind::Texture2D), live_textures);
}

// ---- reconfiguration ---------------------------------------------------------------

class ReconfigureTest : public BackEndTest, public ::testing::WithParamInterface<Path> {};

TEST_P(ReconfigureTest, BitrateRateAndSizeChangesKeepADecodableStream) {
  auto encoder = must_open(GetParam());
  ASSERT_TRUE(encoder);
  // The first step repeats what must_open() opened with; each later one changes the bit rate, the
  // frame rate or the size on its own.
  struct Step {
    settings::FrameratePreset rate;
    std::uint32_t mbps, width, height, fps;
  } steps[] = {
      {settings::FrameratePreset::Fps60, 20, 1280, 720, 60},
      {settings::FrameratePreset::Fps60, 8, 1280, 720, 60},
      {settings::FrameratePreset::Fps30, 8, 1280, 720, 30},
      {settings::FrameratePreset::Fps30, 8, 960, 540, 30},
  };
  std::uint32_t index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " " << s.fps << " fps " << s.mbps << " Mbps");
    // Step 0 runs on the encoder as opened, so its results are the reference for the changes.
    if (index > 0) {
      auto r = encoder->reconfigure_encoder(config_of(s.rate, s.mbps), s.width, s.height);
      ASSERT_TRUE(r) << display_replay_error(r.error());
    }
    EXPECT_EQ(encoder->encode_size(), (EncodeSize{s.width, s.height}));
    // A separate stream for each step, because the size and rate measured below must belong to one
    // configuration.
    ElementaryStream stream;
    encode_run(*encoder, GetParam(), index, 40, s.fps, stream);
    // Carries the numbering over so that time moves forward across steps. Picture 79 at 60 fps is
    // stamped 1316614, and picture 80 at 30 fps 2666640.
    index += 40;
    const auto file = stream.write("segment.h264");
    const auto facts = probe(file);
    EXPECT_EQ(facts.width, static_cast<int>(s.width));
    EXPECT_EQ(facts.height, static_cast<int>(s.height));
    EXPECT_EQ(facts.frames, 40);
    // front() on an empty list is undefined, hence the fatal check before it.
    ASSERT_FALSE(facts.key_frames.empty());
    EXPECT_EQ(facts.key_frames.front(), 0);
    EXPECT_EQ(decode_errors(file), "");
    const double bits_per_second = stream.bytes.size() * 8.0 * s.fps / 40;
    // A quarter either way, wider than for the long stream, as a step has just 40 pictures. At 8
    // Mbps and 30 fps they should take about 1.33 MB, and 6 to 10 Mbps passes.
    EXPECT_NEAR(bits_per_second, s.mbps * 1e6, s.mbps * 0.25e6);
  }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, ReconfigureTest, ::testing::Values(Path::NvencBgra, Path::AmfNv12), path_name);

// ---- NVENC's registered textures -------------------------------------------------------

TEST_F(BackEndTest, NvencRegistersEachTextureOnceAndDropsAllEightForANinth) {
  auto encoder = must_open(Path::NvencBgra);
  ASSERT_TRUE(encoder);
  // Keeps all nine textures alive to the end, so no address is reused and each one stays distinct
  // to the encoder.
  std::vector<d3d11::Ref<d3d11::Texture2D>> textures;
  for (std::uint32_t i = 0; i < 9; ++i) textures.push_back(frame_texture(*device, 1280, 720, i));
  auto encode_texture = [&](std::size_t i) {
    capture::CapturedFrame frame(textures[i], i, nullptr, 1280, 720);
    return encoder->encode_bgra(frame, i, 16'666, false);
  };
  constexpr const char* kRegister = "nvEncRegisterResource";
  // A pending registration failure shows whether a call registers.
  auto registers = [&](std::size_t i) {
    // Cleared on both sides: before, so that exactly one failure is pending, and after, so that an
    // unused one does not hit the next encode. When this returns true the encode failed and the
    // texture has not been registered, so probing adds nothing to the set.
    platform::sim::clear_failures();
    platform::sim::inject_failure(kRegister, 23);
    const bool failed = !encode_texture(i);
    platform::sim::clear_failures();
    return failed;
  };
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(encode_texture(i));
  // All eight must still be known before the ninth arrives; this rules out a smaller limit.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_FALSE(registers(i)) << i;
  ASSERT_TRUE(encode_texture(8));  // the ninth: all eight go, it stays alone
  // Probed before texture 0, to show that the ninth was registered and kept after the others were
  // dropped.
  EXPECT_FALSE(registers(8));
  EXPECT_TRUE(registers(0));

  // The NV12 texture is registered on its first use only, like the BGRA ones.
  auto nv12 = device->create_texture_2d(texture_desc(1280, 720, d3d11::Format::NV12));
  ASSERT_TRUE(nv12);
  // The first use registers with no failure pending. The second succeeds with one pending, which
  // shows that it did not register again.
  ASSERT_TRUE(encoder->encode_nv12(*nv12, 0, 16'666, false));
  platform::sim::inject_failure(kRegister, 23);
  EXPECT_TRUE(encoder->encode_nv12(*nv12, 0, 16'666, false));
  // The failure was not used up and would otherwise still be waiting during the reconfigurations
  // below.
  platform::sim::clear_failures();

  // A reconfiguration to the same size keeps them; a new size drops them.
  ASSERT_TRUE(encoder->reconfigure_encoder(config_of(settings::FrameratePreset::Fps60, 10), 1280, 720));
  EXPECT_FALSE(registers(8));
  ASSERT_TRUE(encoder->reconfigure_encoder(config_of(settings::FrameratePreset::Fps60, 10), 640, 360));
  EXPECT_TRUE(registers(8));
}

// ---- AMF holds what the encoder still reads ---------------------------------------------

// The mean luma of the first picture of an elementary stream.
double first_picture_luma(const std::filesystem::path& file) {
  // Decodes one picture to raw 8-bit gray on standard output, one byte per pixel, so the mean of
  // the bytes is the mean luma.
  auto r = run_command({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", file.string(), "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  EXPECT_TRUE(r && r->ok());
  if (!r || r->out.empty()) return -1;
  double sum = 0;
  // Read as unsigned: through a signed char, values above 127 would count as negative and pull the
  // mean down.
  for (unsigned char c : r->out) sum += c;
  return sum / r->out.size();
}

TEST_F(BackEndTest, AmfPictureHeldByTheEncoderKeepsItsPixelsWhileTheConverterMovesOn) {
  auto encoder = must_open(Path::AmfNv12);
  ASSERT_TRUE(encoder);
  // Far apart on purpose. In limited range the dark gray has a luma of about 16 + 219 × 10 / 255 =
  // 25 and the bright one about 231, so the limit of 40 below tells them apart.
  auto dark = solid_texture(*device, 1280, 720, {10, 10, 10});
  auto bright = solid_texture(*device, 1280, 720, {250, 250, 250});
  auto c = create_video_context(*device, 1280, 720, 60);
  ASSERT_TRUE(c);
  ElementaryStream stream;
  // The encoder keeps the dark picture back (no output yet) while the bright ones pass
  // through the same converter texture.
  platform::sim::inject_failure("QueryOutput", 9);
  for (int i = 0; i < 4; ++i) {
    // Each round writes into the converter's single output texture. Round 1 thus paints over the
    // dark pixels while the encoder has still not returned that picture, which is harmful unless
    // the encoder has kept them for itself.
    auto nv12 = convert_texture_to_nv12(*c, i == 0 ? *dark : *bright, 1280, 720);
    ASSERT_TRUE(nv12);
    auto out = encoder->encode_nv12(*nv12, i * 16'666, 16'666, i == 0);
    ASSERT_TRUE(out) << display_replay_error(out.error());
    // Round 0 returns nothing and rounds 1 to 3 return one unit each, so the output runs one
    // picture behind the input.
    EXPECT_EQ(out->has_value(), i > 0);
    if (*out) stream.add(**out);
  }
  const auto file = stream.write("held.h264");
  EXPECT_EQ(decode_errors(file), "");
  // The first unit in the file has to be the dark picture, though it was returned after a bright
  // one had been submitted. A bright mean would mean its pixels were replaced while it waited.
  EXPECT_LT(first_picture_luma(file), 40.0);
}

}  // namespace
}  // namespace orvex::replay::encoder
