#pragma once
// Side-by-side runs for the benchmarks that measure us against a peer: every side measured
// in turn for several rounds (the first side of a round rotating, so no side always meets a
// warm or a cold machine), and each side's minimum and median; plus the `--name=N` option
// the programs share. On a shared machine the minimum is the figure least disturbed by others.
// Single-threaded.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace orvex::bench {

struct Side {
  std::string name;
  std::function<double()> run;  // one measurement
  std::vector<double> values;

  double min() const { return std::ranges::min(values); }
  double median() const {
    auto sorted = values;
    std::ranges::sort(sorted);
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
};

inline void race(std::vector<Side>& sides, int rounds) {
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < sides.size(); ++i) {
      auto& side = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
      side.values.push_back(side.run());
    }
}

// `ours` over `peer` round by round (both measured in the same round by race()): the least
// and the median of those ratios, so a round disturbed by others weighs on both sides.
struct PairedRatio {
  double min = 0, median = 0;
};
inline PairedRatio paired_ratio(const Side& ours, const Side& peer) {
  Side ratios{"ratio", {}, {}};
  for (std::size_t r = 0; r < std::min(ours.values.size(), peer.values.size()); ++r)
    ratios.values.push_back(ours.values[r] / peer.values[r]);
  if (ratios.values.empty()) return {};
  return {ratios.min(), ratios.median()};
}

// The value of `--<name>=N`, else `fallback`.
inline int int_flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
  return fallback;
}

}  // namespace orvex::bench
