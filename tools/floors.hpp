#pragma once
// The floors of src/: which folder may include which. A folder is a module; includes point
// down the floors, never up, and never sideways between the members of a floor that are
// kept apart; members of a floor that may include each other do so without circles. Inside
// a module with floors of its own, its sub-folders (and named files) keep the same rule.
// The table is in floors.cpp. Single-threaded: a build tool.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tools::floors {

enum class Verdict {
  allowed,
  upward,       // to a higher floor
  sideways,     // between members of a floor that are kept apart
  behind_seam,  // into the platform's stand-ins from outside them
  unplaced,     // a file whose folder stands on no floor
  circle,       // members of a floor that include each other round
};
std::string_view name_of(Verdict verdict);

// One include between two files under src/ (paths relative to src/, with "/").
struct Arrow {
  std::string from;
  std::string to;
  int line = 0;
};

// The verdict for one include, circles aside (they need every arrow: check_tree).
Verdict judge(std::string_view from, std::string_view to);

// The module a file belongs to, as drawn: "replay/engine", "framework" (the folder's own
// files), "replay/replay_error" (a file the table names); empty when it stands on no floor.
std::string module_of(std::string_view path);

struct Finding {
  Arrow arrow;  // for a circle: one arrow of it
  Verdict verdict = Verdict::allowed;
  std::string detail;
};

struct Report {
  std::vector<Arrow> arrows;      // every include from one file under src/ to another
  std::vector<Finding> findings;  // the ones against the floors, then the circles
};

// Reads every C and C++ file under `src` and judges its quoted includes. An include names
// a file beside the including one, or a path under src/; any other (a library's, a
// generated file) is not an arrow.
Report check_tree(const std::filesystem::path& src);

// One line per finding: "<from>:<line>: \"<to>\": <verdict>: <detail>".
std::string describe(const Finding& finding);

// The floors, the arrows between modules (with their counts, marked where against the
// floors), and the findings.
std::string draw(const Report& report);

}  // namespace orvex::tools::floors
