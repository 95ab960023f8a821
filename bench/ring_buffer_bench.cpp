// The replay ring on its hot path: pushing units and chunks, the memory a full ring holds once
// it has evicted and refilled its window, and the snapshot's read-lock hold.
//
// The ring is filled the way the engine fills it: every frame an Annex-B access unit as the
// zero-latency encoder leaves it (one slice per logical CPU: `--slices=N`, default 24, each
// behind its start code, parameter sets before key frames), taken through
// annexb_to_length_prefixed, at 1080p60 and `--mbps=N` (default 20) with one-second groups,
// for `--held_seconds=N` (default 180) and then as long again, so every group was evicted
// and replaced once. Prints the heap the ring holds against the encoded bytes it keeps
// (goal: within 1.02 x), and the snapshot's lock hold beside a control that allocates and
// copies the same number of bytes the snapshot copies (its records, never payloads).
// Single-threaded apart from the library.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "replay/ring_buffer/annexb.hpp"
#include "replay/ring_buffer/gop_ring_buffer.hpp"

namespace {

// Live heap bytes, as malloc hands them out (usable size), for the memory held.
std::atomic<std::int64_t> g_heap_bytes{0};

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_heap_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
// GCC pairs the free() below with the operator new above only when it sees both bodies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace orvex::replay;

constexpr std::uint64_t kFps = 60;
constexpr std::uint64_t kKeyWeight = 4;  // a key frame is about four times a predicted one
constexpr std::uint32_t kFrameUs = 1'000'000 / kFps;
constexpr std::uint64_t kAacChunkBytes = 512;  // 192 kbps at 46.875 frames per second
constexpr std::uint64_t kAacChunkUs = 1024 * 1'000'000 / 48'000;

std::uint64_t g_held_seconds = 180;
std::uint64_t g_slices = 24;
std::uint64_t g_mbps = 20;

std::uint64_t predicted_bytes() { return g_mbps * 1'000'000 / 8 / (kFps - 1 + kKeyWeight); }
std::uint64_t key_bytes() { return predicted_bytes() * kKeyWeight; }

EncodedVideoUnit frame_unit(std::uint64_t index, SharedBytes data) {
  const std::uint64_t pts = index * 1'000'000 / kFps;
  return {.data = std::move(data), .pts_us = pts, .dts_us = pts, .duration_us = kFrameUs,
          .is_keyframe = index % kFps == 0};
}

// One access unit of `bytes` slice data in `g_slices` slices, as the encoder writes it:
// 4-byte start codes before the parameter sets and the first slice, 3-byte ones before the
// others. Slice bytes never form a start code.
Bytes annexb_frame(bool key, std::uint64_t bytes) {
  Bytes out;
  out.reserve(bytes + 64 + 4 * g_slices);
  auto nal = [&](std::initializer_list<std::uint8_t> code, std::uint8_t header, std::uint64_t size) {
    out.insert(out.end(), code);
    out.push_back(header);
    out.insert(out.end(), size, 0xAB);
  };
  if (key) {
    nal({0, 0, 0, 1}, 0x67, 12);
    nal({0, 0, 0, 1}, 0x68, 4);
  }
  const std::uint64_t slice = bytes / g_slices;
  for (std::uint64_t i = 0; i < g_slices; ++i) {
    std::uint64_t size = i + 1 == g_slices ? bytes - slice * (g_slices - 1) : slice;
    if (i == 0) nal({0, 0, 0, 1}, key ? 0x65 : 0x41, size - 1);
    else nal({0, 0, 1}, key ? 0x65 : 0x41, size - 1);
  }
  return out;
}

// Frame `index` as the ring receives it from the encoder thread.
EncodedVideoUnit encoded_frame(std::uint64_t index) {
  const bool key = index % kFps == 0;
  LengthPrefixedUnit unit = annexb_to_length_prefixed(annexb_frame(key, key ? key_bytes() : predicted_bytes()));
  return frame_unit(index, share_bytes(std::move(unit.data)));
}

// A ring that has held `seconds` of video in one-second groups and the audio of the same
// period, then taken as much again (every group evicted and replaced once), every payload its
// own buffer.
struct HeldRing {
  std::shared_ptr<GopRingBuffer> ring;
  std::uint64_t encoded_bytes = 0;
  std::int64_t heap_bytes = 0;
};

HeldRing& held_ring() {
  static HeldRing held = [] {
    HeldRing h;
    const std::int64_t heap_before = g_heap_bytes.load();
    h.ring = new_gop_ring_buffer(g_held_seconds);
    for (std::uint64_t i = 0; i <= 2 * g_held_seconds * kFps; ++i) h.ring->push_video_unit(encoded_frame(i));
    for (std::uint64_t t = 0; t < 2 * g_held_seconds * 1'000'000; t += kAacChunkUs) {
      h.ring->push_audio_chunk({.data = share_bytes(Bytes(kAacChunkBytes)), .pts_us = t, .frames = 1024});
    }
    const RingTotals totals = h.ring->totals();
    h.encoded_bytes = totals.total_bytes + (totals.open ? totals.open->bytes : 0) + totals.audio_bytes;
    h.heap_bytes = g_heap_bytes.load() - heap_before;
    return h;
  }();
  return held;
}

// The bytes a snapshot copies: its records, not their payloads.
std::size_t snapshot_record_bytes(const RingSnapshot& snap) {
  return snap.gops.size() * sizeof(SharedGop) + snap.audio.size() * sizeof(AudioChunk) +
         (snap.open ? snap.open->units.size() * sizeof(EncodedVideoUnit) : 0);
}

double g_snapshot_median_us = 0, g_snapshot_max_us = 0, g_control_median_us = 0, g_control_max_us = 0;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

// Snapshots of the held ring, each followed by the control: allocating and copying as many
// bytes as the snapshot copies. Interleaved, so both see the same machine load.
void snapshot_held_ring(benchmark::State& state) {
  const GopRingBuffer& ring = *held_ring().ring;
  const std::size_t bytes = snapshot_record_bytes(ring.snapshot_ring());
  const std::vector<std::uint8_t> from(bytes, 1);
  std::vector<double> snapshots, controls;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    RingSnapshot snap = ring.snapshot_ring();
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(snap.gops.data());
    snapshots.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    t0 = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> to(from);
    t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(to.data());
    controls.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Everything snapshot_ring does after its first line is under the read lock.
  g_snapshot_median_us = median(snapshots);
  g_snapshot_max_us = snapshots.empty() ? 0 : std::ranges::max(snapshots);
  g_control_median_us = median(controls);
  g_control_max_us = controls.empty() ? 0 : std::ranges::max(controls);
  state.counters["lock_hold_median_us"] = g_snapshot_median_us;
  state.counters["control_median_us"] = g_control_median_us;
  state.counters["groups"] = static_cast<double>(ring.snapshot_ring().gops.size());
}

// Pushes into a full ring that evicts a group at every key frame; payloads come from a small
// pool, so this measures the ring's bookkeeping, not the allocator.
void push_video_unit(benchmark::State& state) {
  std::vector<SharedBytes> pool;
  for (std::uint64_t i = 0; i < kFps; ++i) pool.push_back(encoded_frame(i).data);
  GopRingBuffer ring(g_held_seconds);
  std::uint64_t index = 0;
  for (; index <= g_held_seconds * kFps; ++index) ring.push_video_unit(frame_unit(index, pool[index % kFps]));
  for (auto _ : state) {
    ring.push_video_unit(frame_unit(index, pool[index % kFps]));
    ++index;
  }
  state.SetItemsProcessed(state.iterations());
}

void push_audio_chunk(benchmark::State& state) {
  const SharedBytes payload = share_bytes(Bytes(kAacChunkBytes));
  GopRingBuffer ring(g_held_seconds);
  std::uint64_t pts = 0;
  for (auto _ : state) {
    ring.push_audio_chunk({.data = payload, .pts_us = pts, .frames = 1024});
    pts += kAacChunkUs;
  }
  state.SetItemsProcessed(state.iterations());
}

void print_settings() {
  std::printf("ring_buffer_bench: %llu s window of 1080p60 at %llu Mbps (one-second groups, key frames 4 x), "
              "%llu slices a frame through annexb_to_length_prefixed, plus 192 kbps AAC; filled, then refilled\n",
              static_cast<unsigned long long>(g_held_seconds), static_cast<unsigned long long>(g_mbps),
              static_cast<unsigned long long>(g_slices));
}

void print_memory_held() {
  const HeldRing& held = held_ring();
  const double mib = 1024.0 * 1024.0;
  const double ratio = static_cast<double>(held.heap_bytes) / static_cast<double>(held.encoded_bytes);
  std::printf("memory after evicting and refilling the window\n");
  std::printf("  encoded bytes held: %.1f MiB\n", static_cast<double>(held.encoded_bytes) / mib);
  std::printf("  heap held:          %.1f MiB (%.4f x the encoded bytes; goal 1.02 x: %s)\n",
              static_cast<double>(held.heap_bytes) / mib, ratio, ratio <= 1.02 ? "within" : "EXCEEDED");
}

void print_lock_hold() {
  const std::size_t bytes = snapshot_record_bytes(held_ring().ring->snapshot_ring());
  std::printf("snapshot read-lock hold: median %.1f us, max %.1f us; control (allocate and copy the same %zu bytes): "
              "median %.1f us, max %.1f us; median ratio %.2f\n",
              g_snapshot_median_us, g_snapshot_max_us, bytes, g_control_median_us, g_control_max_us,
              g_control_median_us > 0 ? g_snapshot_median_us / g_control_median_us : 0.0);
}

// Takes `--held_seconds=N`, `--slices=N` and `--mbps=N` out of the arguments Google
// Benchmark did not use.
void take_own_flags(int& argc, char** argv) {
  const std::vector<std::pair<std::string_view, std::uint64_t*>> flags = {
      {"--held_seconds=", &g_held_seconds}, {"--slices=", &g_slices}, {"--mbps=", &g_mbps}};
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool taken = false;
    for (const auto& [name, value] : flags)
      if (arg.starts_with(name)) {
        *value = std::max<std::uint64_t>(1, std::strtoull(argv[i] + name.size(), nullptr, 10));
        taken = true;
      }
    if (!taken) argv[out++] = argv[i];
  }
  argc = out;
}

}  // namespace

BENCHMARK(snapshot_held_ring)->Unit(benchmark::kMicrosecond);
BENCHMARK(push_video_unit);
BENCHMARK(push_audio_chunk);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  take_own_flags(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  print_settings();
  print_memory_held();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_lock_hold();
  return 0;
}
