#pragma once
// The audio services the product captures and meters with: the multimedia device
// enumerator (endpoints, their ids, names, states and defaults), the shared-mode audio
// client and its capture client, peak meters, the audio sessions of an endpoint,
// per-process loopback activation, and the process list that loopback capture searches.
//
// Objects follow the Windows calls one to one; each method answers what its call answers
// (a result code on failure). A device that is gone is a normal result: its streams fail
// with AUDCLNT_E_DEVICE_INVALIDATED and the caller reopens. Objects may be used on the
// thread that made them; the activation callback runs on another thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_error.hpp"

namespace orvex::platform::audio {

enum class DataFlow { Render, Capture };  // eRender, eCapture (role: always eConsole)

// Endpoint states (DEVICE_STATE_*), also used as the mask of EnumAudioEndpoints.
inline constexpr std::uint32_t DEVICE_STATE_ACTIVE = 0x1;
inline constexpr std::uint32_t DEVICE_STATE_DISABLED = 0x2;
inline constexpr std::uint32_t DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr std::uint32_t DEVICE_STATE_UNPLUGGED = 0x8;

inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_LOOPBACK = 0x00020000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr std::uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY = 0x1;
inline constexpr std::uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr HResult AUDCLNT_E_NOT_INITIALIZED = hresult(0x88890001);
inline constexpr HResult AUDCLNT_E_ALREADY_INITIALIZED = hresult(0x88890002);
inline constexpr HResult AUDCLNT_E_UNSUPPORTED_FORMAT = hresult(0x88890008);
inline constexpr HResult AUDCLNT_E_OUT_OF_ORDER = hresult(0x88890007);
inline constexpr HResult AUDCLNT_E_WRONG_ENDPOINT_TYPE = hresult(0x88890013);

// PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE.
inline constexpr std::uint32_t PROCESS_LOOPBACK_INCLUDE_TREE = 0;

// WAVEFORMATEX (with the SubFormat of WAVEFORMATEXTENSIBLE reduced to "is it float").
struct WaveFormat {
  std::uint16_t format_tag = WAVE_FORMAT_IEEE_FLOAT;
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint16_t bits_per_sample = 32;
  bool float_subformat = false;  // SubFormat is KSDATAFORMAT_SUBTYPE_IEEE_FLOAT
  std::uint32_t block_align() const { return channels * (bits_per_sample / 8u); }
};

// What GetBuffer hands out: valid until ReleaseBuffer. `capture_time` is the performance
// counter's reading when the packet's first frame was captured (the QPC position), on the
// clock video frames' system-relative times read; absent when the device does not give it.
struct CapturePacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::optional<std::chrono::nanoseconds> capture_time;
};

class CaptureClient {  // IAudioCaptureClient
 public:
  virtual ~CaptureClient() = default;
  virtual std::expected<std::uint32_t, HResult> next_packet_size() = 0;
  virtual std::expected<CapturePacket, HResult> get_buffer() = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

class AudioClient {  // IAudioClient
 public:
  virtual ~AudioClient() = default;
  virtual std::expected<WaveFormat, HResult> mix_format() = 0;
  // Shared mode, periodicity 0, no session guid.
  virtual HResult initialize(std::uint32_t stream_flags, std::int64_t buffer_duration_100ns,
                             const WaveFormat& format) = 0;
  virtual std::expected<std::unique_ptr<CaptureClient>, HResult> capture_client() = 0;  // GetService
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
};

class MeterInformation {  // IAudioMeterInformation
 public:
  virtual ~MeterInformation() = default;
  virtual std::expected<float, HResult> peak_value() = 0;
};

class AudioSession {  // IAudioSessionControl2 with its meter
 public:
  virtual ~AudioSession() = default;
  virtual std::expected<std::uint32_t, HResult> process_id() = 0;
  virtual std::expected<std::unique_ptr<MeterInformation>, HResult> meter() = 0;
};

class Device {  // IMMDevice
 public:
  virtual ~Device() = default;
  virtual std::expected<std::u16string, HResult> id() = 0;
  virtual std::expected<std::uint32_t, HResult> state() = 0;
  // PKEY_Device_FriendlyName through the property store (read only).
  virtual std::expected<std::u16string, HResult> friendly_name() = 0;
  virtual std::expected<std::unique_ptr<AudioClient>, HResult> activate_audio_client() = 0;
  virtual std::expected<std::unique_ptr<MeterInformation>, HResult> activate_meter() = 0;
  // IAudioSessionManager2 and its session enumerator, in index order.
  virtual std::expected<std::vector<std::unique_ptr<AudioSession>>, HResult> sessions() = 0;
};

class DeviceEnumerator {  // IMMDeviceEnumerator
 public:
  virtual ~DeviceEnumerator() = default;
  virtual std::expected<std::unique_ptr<Device>, HResult> default_audio_endpoint(DataFlow flow) = 0;
  // Any known id, whatever its state (as Windows does); unknown ids fail.
  virtual std::expected<std::unique_ptr<Device>, HResult> get_device(const std::u16string& id) = 0;
  virtual std::expected<std::vector<std::unique_ptr<Device>>, HResult> enum_audio_endpoints(DataFlow flow,
                                                                                          std::uint32_t state_mask) = 0;
};

// CoCreateInstance of MMDeviceEnumerator.
std::expected<std::unique_ptr<DeviceEnumerator>, HResult> create_device_enumerator();

class ActivationOperation {  // IActivateAudioInterfaceAsyncOperation
 public:
  virtual ~ActivationOperation() = default;
  struct Result {
    HResult activate_result = S_OK;
    std::unique_ptr<AudioClient> client;  // may be absent
  };
  virtual std::expected<Result, HResult> activate_result() = 0;
};

// ActivateAudioInterfaceAsync on "VAD\Process_Loopback" for the process `pid`. `completed`
// runs once when the activation has finished (ActivateCompleted), on any thread, maybe
// before this call returns; it must not throw.
std::expected<std::shared_ptr<ActivationOperation>, HResult> activate_process_loopback(
    std::uint32_t pid, std::uint32_t loopback_mode, std::function<void()> completed);

}  // namespace orvex::platform::audio

namespace orvex::platform {

// EnumProcesses into room for `capacity` process ids, in the system's order.
std::expected<std::vector<std::uint32_t>, HResult> enum_processes(std::size_t capacity);

}  // namespace orvex::platform
