// The clip commands; see clip_commands.hpp.
#include "app/clip_commands.hpp"

#include "replay/clip/trim.hpp"
#include "runtime/runtime.hpp"

namespace orvex::app {

runtime::Task<std::expected<std::string, std::string>> export_trimmed_clip(
    framework::App* app, std::string source_path, double start_sec, double end_sec,
    std::optional<std::string> output_directory, std::optional<std::string> project_name) {
  // Also refuses times that are not numbers.
  if (!(end_sec > start_sec + 0.05)) co_return std::unexpected("Trim end time must be greater than start time");
  // Shared with the pool job rather than moved into its capture: g++ 12 frees a coroutine's
  // lambda temporaries with their moved members twice.
  auto request = std::make_shared<const replay::clip::TrimRequest>(replay::clip::TrimRequest{
      std::move(source_path), start_sec, end_sec, std::move(output_directory), std::move(project_name)});
  auto job = [request] { return replay::clip::export_trimmed_mp4(*request); };
  co_return co_await app->runtime().blocking(std::move(job));
}

}  // namespace orvex::app
