// The replay ring on its hot path: pushing units and chunks, and taking a snapshot of a ring
// holding a full window of 1080p60 at 50 Mbps (180 s by default, `--held_seconds=N`). Prints
// the snapshot's read-lock hold against its 1 ms budget and the heap the ring holds against
// the encoded bytes it keeps (budget: 1.05 x + 1 MiB). Single-threaded apart from the library.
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
constexpr std::uint64_t kBytesPerSecond = 50'000'000 / 8;
constexpr std::uint64_t kKeyWeight = 4;  // a key frame is about four times a predicted one
constexpr std::uint64_t kPredictedBytes = kBytesPerSecond / (kFps - 1 + kKeyWeight);
constexpr std::uint64_t kKeyBytes = kPredictedBytes * kKeyWeight;
constexpr std::uint32_t kFrameUs = 1'000'000 / kFps;
constexpr std::uint64_t kAacChunkBytes = 512;  // 192 kbps at 46.875 frames per second
constexpr std::uint64_t kAacChunkUs = 1024 * 1'000'000 / 48'000;

std::uint64_t g_held_seconds = 180;

EncodedVideoUnit frame_unit(std::uint64_t index, SharedBytes data) {
  const std::uint64_t pts = index * 1'000'000 / kFps;
  return {.data = std::move(data), .pts_us = pts, .dts_us = pts, .duration_us = kFrameUs,
          .is_keyframe = index % kFps == 0};
}

// A ring holding `seconds` of video in one-second groups (plus the open key frame that closed
// the last one) and the audio of the same period, every payload its own buffer.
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
    for (std::uint64_t i = 0; i <= g_held_seconds * kFps; ++i) {
      h.ring->push_video_unit(frame_unit(i, share_bytes(Bytes(i % kFps == 0 ? kKeyBytes : kPredictedBytes))));
    }
    for (std::uint64_t t = 0; t < g_held_seconds * 1'000'000; t += kAacChunkUs) {
      h.ring->push_audio_chunk({.data = share_bytes(Bytes(kAacChunkBytes)), .pts_us = t, .frames = 1024});
    }
    const RingTotals totals = h.ring->totals();
    h.encoded_bytes = totals.total_bytes + kKeyBytes + totals.audio_bytes;
    h.heap_bytes = g_heap_bytes.load() - heap_before;
    return h;
  }();
  return held;
}

void snapshot_held_ring(benchmark::State& state) {
  const GopRingBuffer& ring = *held_ring().ring;
  double max_us = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    RingSnapshot snap = ring.snapshot_ring();
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(snap.gops.data());
    max_us = std::max(max_us, std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Everything snapshot_ring does after its first line is under the read lock.
  state.counters["lock_hold_max_us"] = max_us;
  state.counters["lock_hold_max_vs_1ms"] = max_us / 1000.0;
  state.counters["groups"] = static_cast<double>(ring.snapshot_ring().gops.size());
}

// Pushes into a full ring that evicts a group at every key frame; payloads come from a small
// pool, so this measures the ring's bookkeeping, not the allocator.
void push_video_unit(benchmark::State& state) {
  std::vector<SharedBytes> pool;
  for (std::uint64_t i = 0; i < kFps; ++i) pool.push_back(share_bytes(Bytes(i == 0 ? kKeyBytes : kPredictedBytes)));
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

void print_memory_held() {
  const HeldRing& held = held_ring();
  const double mib = 1024.0 * 1024.0;
  const double budget = 1.05 * static_cast<double>(held.encoded_bytes) + mib;
  std::printf("ring holding %llu s of 1080p60 at 50 Mbps plus 192 kbps AAC\n",
              static_cast<unsigned long long>(g_held_seconds));
  std::printf("  encoded bytes held: %.1f MiB\n", static_cast<double>(held.encoded_bytes) / mib);
  std::printf("  heap held:          %.1f MiB (%.4f x the encoded bytes)\n",
              static_cast<double>(held.heap_bytes) / mib,
              static_cast<double>(held.heap_bytes) / static_cast<double>(held.encoded_bytes));
  std::printf("  budget (1.05 x + 1 MiB): %.1f MiB, %s\n", budget / mib,
              static_cast<double>(held.heap_bytes) <= budget ? "within" : "EXCEEDED");
}

// Takes `--held_seconds=N` out of the arguments Google Benchmark did not use.
void take_own_flags(int& argc, char** argv) {
  constexpr std::string_view kFlag = "--held_seconds=";
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) {
      g_held_seconds = std::strtoull(argv[i] + kFlag.size(), nullptr, 10);
    } else {
      argv[out++] = argv[i];
    }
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
  print_memory_held();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
