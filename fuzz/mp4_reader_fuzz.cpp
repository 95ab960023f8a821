// libFuzzer target for the MP4 box reader: any bytes as a file, its summary read as the
// clip listing reads it (fragments included), its header read, its tracks' parameter sets
// taken and every sample of every track read forwards, then the first again (a read
// backwards). Tables may describe samples that share bytes, so reading
// stops once the samples read add up to more than the input, as the trim stops.
// Single-threaded, as libFuzzer calls it.
#include <cstddef>
#include <cstdint>

#include "replay/clip/mp4_reader.hpp"

using namespace orvex::replay::clip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)read_movie_summary(*memory_source({data, size}));
  auto reader = Mp4Reader::open(memory_source({data, size}));
  if (!reader) return 0;
  for (std::size_t t = 0; t < reader->tracks().size(); ++t) {
    (void)first_sps(reader->tracks()[t]);
    (void)first_pps(reader->tracks()[t]);
    std::uint64_t budget = size;
    const std::uint32_t count = reader->tracks()[t].sample_count;
    for (std::uint32_t n = 1; n <= count; ++n) {
      auto sample = reader->read_sample(t, n);
      if (!sample || !*sample || (*sample)->info.size > budget) break;
      budget -= (*sample)->info.size;
    }
    (void)reader->read_sample(t, count + 1);
    (void)reader->read_sample(t, 1);
  }
  return 0;
}
