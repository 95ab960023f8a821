#pragma once
// The label of the http host's own name (<label>.orvex.localhost): 128 random bits made
// once per installation and kept in a file only the user may read, so the pages' origin
// (and with it their saved settings) stays the same from run to run while no other
// local user can serve a page on it. Any thread; two processes starting together agree
// on one label (the file is created exclusively).
#include <expected>
#include <filesystem>
#include <string>

namespace orvex::framework::http {

// $XDG_DATA_HOME/orvex/http-host-label, else $HOME/.local/share/orvex/http-host-label;
// empty when neither is set.
std::filesystem::path host_label_file_from_env();

// The label kept in `file`, made (mode 0600, missing folders 0700) when there is none.
// A file that is not a regular file of this user, may be read by others, or holds no
// label is replaced with a new label. The error says why no label could be kept.
std::expected<std::string, std::string> installation_label(const std::filesystem::path& file);

}  // namespace orvex::framework::http
