#pragma once
// The commands of the library, sharing and editor tabs: the clips folder's listing, a
// clip's deletion, bytes and share link, the lossless trim, rendered edits, editor projects and custom fonts. The clip
// commands act only inside the clips folders the engine state knows.
//
// Threads: the clip, trim and rendered-edit commands are async tasks whose file work runs on the
// blocking pool; the project and font commands run on the UI thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "replay/engine/state.hpp"
#include "runtime/task.hpp"

namespace orvex::app {

using StateRef = std::shared_ptr<replay::RirovadUrezovOtate>;

// Cuts `sourcePath` between the two times into an "Edited_..." file and answers its path.
runtime::Task<std::expected<std::string, std::string>> export_trimmed_clip(
    framework::App* app, std::string source_path, double start_sec, double end_sec,
    std::optional<std::string> output_directory, std::optional<std::string> project_name);

runtime::Task<std::expected<nlohmann::ordered_json, std::string>> list_saved_clips(
    framework::App* app, std::optional<std::string> directory);
runtime::Task<std::expected<void, std::string>> delete_saved_clip(framework::App* app, StateRef state,
                                                                  std::string path);
runtime::Task<std::expected<framework::FileBytes, std::string>> read_clip_file_bytes(framework::App* app, StateRef state,
                                                                                std::string path);
// Uploads a clip of the known clips folders for a share link (curl, on the blocking pool).
runtime::Task<std::expected<std::string, std::string>> upload_clip_for_sharing(framework::App* app, StateRef state,
                                                                               std::string path);
runtime::Task<std::expected<void, std::string>> reveal_in_explorer(framework::App* app,
                                                                   std::optional<std::string> path);
runtime::Task<std::expected<std::string, std::string>> save_rendered_edit(
    framework::App* app, std::vector<std::uint8_t> bytes, std::string project_name, std::string extension,
    std::optional<std::string> output_directory);

std::expected<void, std::string> save_editor_project(std::string project_id, std::string json_data);
std::expected<std::vector<std::string>, std::string> list_editor_projects();
std::expected<void, std::string> delete_editor_project(std::string project_id);

std::expected<nlohmann::ordered_json, std::string> list_custom_fonts();
std::expected<nlohmann::ordered_json, std::string> import_custom_font(std::string file_name,
                                                                      std::vector<std::uint8_t> bytes);
std::expected<void, std::string> delete_custom_font(std::string file_name);
std::expected<void, std::string> open_custom_fonts_folder();

}  // namespace orvex::app
