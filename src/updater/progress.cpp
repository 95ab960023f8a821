// The progress event; see progress.hpp. Any thread (the App posts to its windows).
#include "updater/progress.hpp"

#include "settings/record.hpp"

namespace orvex::settings {

template <>
struct RecordFields<updater::UpdateProgress> {
  using R = updater::UpdateProgress;
  static constexpr std::string_view name = "UpdateProgress";
  static constexpr auto fields = std::tuple{
      required_field("stage", &R::stage),
      required_field("title", &R::title),
      required_field("detail", &R::detail),
      required_field("percent", &R::percent),
  };
};

}  // namespace orvex::settings

namespace orvex::updater {

std::string write_update_progress(const UpdateProgress& progress) {
  return settings::compact_text(settings::write_record(progress));
}

void emit_update_progress(framework::App& app, std::string_view stage, std::string_view title,
                          std::string_view detail, std::optional<std::uint8_t> percent) {
  const UpdateProgress progress{std::string(stage), std::string(title), std::string(detail), percent};
  try {
    app.emit_text(std::string(kProgressEvent), framework::JsonText{write_update_progress(progress)});
  } catch (...) {
    // The update goes on whether or not a page hears about it.
  }
}

}  // namespace orvex::updater
