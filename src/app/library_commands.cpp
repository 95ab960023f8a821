// The library, editor and font commands; see library_commands.hpp. Each pool job is a
// named local handed to the blocking pool and awaited as a named task, never a temporary
// inside the co_await expression: g++ 12 destroys such temporaries twice.
#include "app/library_commands.hpp"

#include "library/clip_library.hpp"
#include "library/clip_posters.hpp"
#include "library/custom_fonts.hpp"
#include "library/editor_store.hpp"
#include "library/folders.hpp"
#include "library/reveal.hpp"
#include "library/share_upload.hpp"
#include "replay/clip/trim.hpp"
#include "runtime/drain_group.hpp"
#include "runtime/runtime.hpp"
#include "settings/replay_config.hpp"

namespace orvex::app {
namespace {

// The clips folders the back end knows: the default one and the two profiles'.
std::vector<std::filesystem::path> known_clip_folders(replay::RirovadUrezovOtate& state) {
  // The profiles are read at each call, so a changed output directory counts from the next command
  // on. Nothing removes duplicates: profiles that share a folder list it twice.
  return {library::default_clips_folder(), settings::resolve_output_directory(state.clip_profile.get()),
          settings::resolve_output_directory(state.record_profile.get())};
}

// The posters of listed clips: one queue for the process, made at the first listing; each
// poster made is told to the pages as "clip-poster": its clip as listed, the state as the
// listing names it ("ready", "failed", or "none" for a clip the page draws itself) and the
// file when ready.
library::PosterQueue& poster_queue(framework::App* app) {
  // The callbacks keep the app pointer of whichever call comes first and ignore those of later
  // calls, so that app must outlive the queue. A deletion can also be the first caller. Both
  // callers run on pool threads, and the static's initialisation is guarded by the language
  // against two of them arriving together.
  static library::PosterQueue queue(
      library::posters_folder(),
      [app](std::function<void()> drain) { app->runtime().spawn_blocking(std::move(drain)); },
      [app](const library::PosterJob& job, library::SavedClip::Poster result) {
        // Any result other than Ready sends a null poster_path, so the page is not given a file
        // that was not made.
        const bool made = result == library::SavedClip::Poster::Ready;
        app->emit("clip-poster", {{"file_path", job.file_path},
                                  {"size_bytes", job.size_bytes},
                                  {"modified_unix_ms", job.modified_unix_ms},
                                  {"poster_state", library::poster_state_name(result)},
                                  {"poster_path", made ? nlohmann::json(job.poster.string()) : nlohmann::json()}});
      });
  return queue;
}

}  // namespace

runtime::Task<std::expected<std::string, std::string>> export_trimmed_clip(
    framework::App* app, std::string source_path, double start_sec, double end_sec,
    std::optional<std::string> output_directory, std::optional<std::string> project_name) {
  // Also refuses times that are not numbers.
  if (!(end_sec > start_sec + 0.05)) co_return std::unexpected("Trim end time must be greater than start time");
  replay::clip::TrimRequest request{std::move(source_path), start_sec, end_sec, std::move(output_directory),
                                    std::move(project_name)};
  // Kept as a named local so that it lives in the coroutine frame across the await, until the
  // export has finished. If it cannot be entered, its error is the answer and no job is started.
  auto writing = runtime::enter_clip_write();  // exit waits for the export while it is written
  if (!writing) co_return std::unexpected(writing.error());
  // The request is copied into the job, which therefore owns its strings while it runs on a pool
  // thread.
  auto job = [request] { return replay::clip::export_trimmed_mp4(request); };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> list_saved_clips(
    framework::App* app, std::optional<std::string> directory) {
  // The return type is spelled out because the branches return different types, an unexpected and
  // a JSON value, from which a lambda cannot deduce one.
  auto job = [app, directory]() -> std::expected<nlohmann::ordered_json, std::string> {
    auto listed = library::list_saved_clips(directory);
    if (!listed) return std::unexpected(listed.error());
    // Comes before the JSON is made, so that any poster state set on the listed entries is part of
    // the answer.
    poster_queue(app).attach(*listed);
    return library::clip_library_json(*listed);
  };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

runtime::Task<std::expected<void, std::string>> delete_saved_clip(framework::App* app, StateRef state,
                                                                  std::string path) {
  // Worked out before the job is queued and copied into it, so the pool thread does not touch the
  // engine state.
  auto folders = known_clip_folders(*state);
  auto job = [app, path, folders] {
    auto deleted = library::delete_saved_clip(path, folders);
    // The poster is forgotten only once the clip is really deleted; a failed deletion leaves the
    // queue's record alone.
    if (deleted) poster_queue(app).forget(path);
    return deleted;
  };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

runtime::Task<std::expected<framework::FileBytes, std::string>> read_clip_file_bytes(framework::App* app,
                                                                                    StateRef state, std::string path) {
  auto folders = known_clip_folders(*state);
  auto job = [path, folders]() -> std::expected<framework::FileBytes, std::string> {
    auto clip = library::open_clip_file(path, folders);
    if (!clip) return std::unexpected(std::move(clip.error()));
    // The answer carries an open file and its size, not the contents. Ownership of the descriptor
    // moves out of clip into a shared pointer, so copies of the answer share one descriptor, and
    // the file need not be opened again by path.
    return framework::FileBytes{std::make_shared<const runtime::UniqueFd>(std::move(clip->file)), clip->size};
  };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

runtime::Task<std::expected<std::string, std::string>> upload_clip_for_sharing(framework::App* app, StateRef state,
                                                                               std::string path) {
  auto folders = known_clip_folders(*state);
  // The upload options are fetched inside the job, when it runs, and not when the command arrives.
  auto job = [path, folders] { return library::upload_clip_for_sharing(path, folders, library::share_upload_options()); };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

runtime::Task<std::expected<void, std::string>> reveal_in_explorer(framework::App* app,
                                                                   std::optional<std::string> path) {
  auto job = [path] { return library::reveal_in_explorer(path); };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

runtime::Task<std::expected<std::string, std::string>> save_rendered_edit(
    framework::App* app, std::vector<std::uint8_t> bytes, std::string project_name, std::string extension,
    std::optional<std::string> output_directory) {
  // Must outlive the await below, like the guard in export_trimmed_clip, and is released when the
  // coroutine ends.
  auto writing = runtime::enter_clip_write();  // exit waits for the file while it is written
  if (!writing) co_return std::unexpected(writing.error());
  // The arguments are moved in because bytes holds a whole rendered file. The job is then moved to
  // the pool for the same reason; copying it would duplicate that buffer.
  auto job = [bytes = std::move(bytes), project_name = std::move(project_name), extension = std::move(extension),
              output_directory = std::move(output_directory)] {
    return library::save_rendered_edit(bytes, project_name, extension, output_directory);
  };
  auto task = app->runtime().blocking(std::move(job));
  co_return co_await std::move(task);
}

// Registered as a UI-thread command, so the store's work is finished before this returns; the same
// holds for the other project and font commands below.
std::expected<void, std::string> save_editor_project(std::string project_id, std::string json_data) {
  return library::save_editor_project(project_id, json_data);
}

std::expected<std::vector<std::string>, std::string> list_editor_projects() { return library::list_editor_projects(); }

std::expected<void, std::string> delete_editor_project(std::string project_id) {
  return library::delete_editor_project(project_id);
}

std::expected<nlohmann::ordered_json, std::string> list_custom_fonts() {
  auto fonts = library::list_custom_fonts();
  if (!fonts) return std::unexpected(fonts.error());
  // Made an array explicitly: a default JSON value is null, and with no fonts the page would get
  // null in place of an empty list.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& font : *fonts) list.push_back(library::custom_font_json(font));
  return list;
}

std::expected<nlohmann::ordered_json, std::string> import_custom_font(std::string file_name,
                                                                      std::vector<std::uint8_t> bytes) {
  auto font = library::import_custom_font(file_name, bytes);
  if (!font) return std::unexpected(font.error());
  // Uses the same conversion as list_custom_fonts, so an imported font has the shape of a listed
  // one.
  return library::custom_font_json(*font);
}

std::expected<void, std::string> delete_custom_font(std::string file_name) {
  return library::delete_custom_font(file_name);
}

std::expected<void, std::string> open_custom_fonts_folder() { return library::open_custom_fonts_folder(); }

}  // namespace orvex::app
