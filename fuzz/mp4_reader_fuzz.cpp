// libFuzzer target for the MP4 box reader: any bytes as a file, its header read, its
// tracks' parameter sets taken and their first samples read forwards and back.
// Single-threaded, as libFuzzer calls it.
#include <cstddef>
#include <cstdint>

#include "replay/clip/mp4_reader.hpp"

using namespace orvex::replay::clip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = Mp4Reader::open(memory_source({data, size}));
  if (!reader) return 0;
  for (std::size_t t = 0; t < reader->tracks().size(); ++t) {
    (void)first_sps(reader->tracks()[t]);
    (void)first_pps(reader->tracks()[t]);
    // A sample count says nothing about the work behind it: read a bounded number.
    std::uint32_t count = std::min<std::uint32_t>(reader->tracks()[t].sample_count, 200);
    for (std::uint32_t n = 1; n <= count + 1; ++n)
      if (auto sample = reader->read_sample(t, n); !sample) break;
    (void)reader->read_sample(t, 1);
  }
  return 0;
}
