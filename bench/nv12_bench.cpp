// BGRA to NV12 conversion at the common capture sizes, with and without scaling.
#include <benchmark/benchmark.h>

#include "frames.hpp"

namespace {

using orvex::bench::make_frames;
using orvex::bench::Nv12Frame;

// Each case builds its source frames, output and scaler before the timed loop, so only the
// conversion is measured, reusing one scaler and one output.
void convert(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
             std::uint32_t dh) {
  auto frames = make_frames(sw, sh, 4);
  Nv12Frame out(dw, dh);
  orvex::platform::sim::Nv12Scaler scaler(sw, sh, dw, dh);
  std::size_t i = 0;
  for (auto _ : state) {
    scaler.convert(frames[i++ % frames.size()].image(), out.image());
    // Together these keep the optimizer from dropping writes to an output nobody reads.
    benchmark::DoNotOptimize(out.bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  // Throughput counts source bytes, four per pixel, whatever the output size: 1920x1080 gives
  // 8,294,400 per iteration.
  state.SetBytesProcessed(state.iterations() * std::int64_t{sw} * sh * 4);
}

}  // namespace

BENCHMARK_CAPTURE(convert, 1920x1080, 1920, 1080, 1920, 1080)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert, 2560x1440, 2560, 1440, 2560, 1440)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convert, 2560x1440_to_1920x1080, 2560, 1440, 1920, 1080)
    ->Unit(benchmark::kMillisecond);
// The shape changes too, 5:4 to 16:9.
BENCHMARK_CAPTURE(convert, 1280x1024_to_1920x1080, 1280, 1024, 1920, 1080)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
