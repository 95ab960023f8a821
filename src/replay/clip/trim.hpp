#pragma once
// The lossless trim export: a new MP4 "Edited_..." holding the H.264 samples of a source
// from the key frame at or before the start time up to the end time, and the AAC samples
// of the same stretch, copied without re-encoding.
//
// Threads: runs on one blocking-pool thread and shares nothing; several may run at once.
// The source is read sample by sample (the key frame is found from the tables first), so
// memory does not grow with the source's length.
#include <expected>
#include <optional>
#include <string>

namespace orvex::replay::clip {

struct TrimRequest {
  std::string source_path;
  double start_sec = 0;
  double end_sec = 0;
  std::optional<std::string> output_directory;
  std::optional<std::string> project_name;
};

// The output's path, or the error text the page shows.
std::expected<std::string, std::string> export_trimmed_mp4(const TrimRequest& request);

}  // namespace orvex::replay::clip
