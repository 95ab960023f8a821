#include "tools/floors.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace orvex::tools::floors {

namespace {

namespace fs = std::filesystem;

// How the members of one floor stand to each other.
enum class Among { apart, acyclic };

// One floor: its members are sub-folders, or files named by their stem, of the folder the
// floors belong to; kOwnFiles stands for that folder's files the table does not name.
struct Floor {
  std::vector<std::string_view> members;
  Among among = Among::acyclic;
};

// A folder whose parts stand on floors, top floor first. A folder not listed is one unit.
struct Level {
  std::string_view folder;  // under src/; "" is src/ itself
  std::vector<Floor> floors;
};

constexpr std::string_view kOwnFiles = "*";

// The layer order: app over the features, over replay, over framework and platform (kept
// apart), over settings and runtime. hosted is a program of its own beside app.
const std::vector<Level>& levels() {
  static const std::vector<Level> table{
      {"",
       {{{"app", "hosted"}, Among::apart},
        {{"signin", "overlay", "library", "discord", "updater", "installer"}, Among::acyclic},
        {{"replay"}},
        {{"framework", "platform"}, Among::apart},
        {{"settings", "runtime"}, Among::acyclic}}},
      // replay: its own files (the engine's link to the App) over the actions, over the
      // engine, over the stages, over the few types every part names.
      {"replay",
       {{{kOwnFiles}},
        {{"actions"}},
        {{"engine"}},
        {{"audio", "capture", "clip", "encoder", "hotkey", "profile", "ring_buffer", "sources"}, Among::acyclic},
        {{"chime", "engine_context", "replay_error"}, Among::acyclic}}},
      // framework: the hosts, kept apart, over the framework's own files.
      {"framework", {{{"gtk", "http", "test"}, Among::apart}, {{kOwnFiles}}}},
      // platform: the stand-ins over the seam they stand behind.
      {"platform", {{{"sim"}}, {{kOwnFiles}}}},
  };
  return table;
}

// Only the stand-ins themselves may include their files: the product sees the seam.
constexpr std::string_view kBehindSeam = "platform/sim/";

const Level* level_of(std::string_view folder) {
  for (const auto& level : levels())
    if (level.folder == folder) return &level;
  return nullptr;
}

// Where a path stands at one level: the floor and the member (a folder, a named file, or
// kOwnFiles).
struct Step {
  const Level* level = nullptr;
  std::size_t floor = 0;
  std::string_view member;
  bool folder = false;
};

std::optional<Step> find_member(const Level& level, std::string_view name, bool folder) {
  for (std::size_t f = 0; f < level.floors.size(); ++f)
    for (auto member : level.floors[f].members)
      if (member == name) return Step{&level, f, member, folder};
  if (folder) return std::nullopt;
  for (std::size_t f = 0; f < level.floors.size(); ++f)
    for (auto member : level.floors[f].members)
      if (member == kOwnFiles) return Step{&level, f, member, false};
  return std::nullopt;
}

// The steps from src/ down to the unit the file belongs to; none when a level does not
// place it.
std::optional<std::vector<Step>> place(std::string_view path) {
  std::vector<Step> steps;
  std::string folder;
  std::string_view rest = path;
  while (const Level* level = level_of(folder)) {
    const auto slash = rest.find('/');
    const bool is_folder = slash != std::string_view::npos;
    const auto name = is_folder ? rest.substr(0, slash) : rest.substr(0, rest.find('.'));
    auto step = find_member(*level, name, is_folder);
    if (!step) return std::nullopt;
    steps.push_back(*step);
    if (!is_folder || step->member == kOwnFiles) break;
    folder += (folder.empty() ? "" : "/") + std::string(name);
    rest.remove_prefix(slash + 1);
  }
  if (steps.empty()) return std::nullopt;  // a file in src/ itself
  return steps;
}

std::string path_of(const std::vector<Step>& steps) {
  std::string out(steps.back().level->folder);
  if (steps.back().member != kOwnFiles) out += (out.empty() ? "" : "/") + std::string(steps.back().member);
  return out;
}

// The first level where the two paths part, with the two members there; none when they
// are the same unit.
struct Parting {
  const Level* level;
  Step from, to;
};

std::optional<Parting> parting(const std::vector<Step>& a, const std::vector<Step>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i].member != b[i].member) return Parting{a[i].level, a[i], b[i]};
  return std::nullopt;
}

std::string member_text(const Level& level, std::string_view member) {
  if (member == kOwnFiles) return level.folder.empty() ? "src" : std::string(level.folder);
  return level.folder.empty() ? std::string(member) : std::string(level.folder) + "/" + std::string(member);
}

Verdict judge_placed(std::string_view from, std::string_view to, const std::vector<Step>& a,
                     const std::vector<Step>& b) {
  if (to.starts_with(kBehindSeam) && !from.starts_with(kBehindSeam)) return Verdict::behind_seam;
  const auto part = parting(a, b);
  if (!part) return Verdict::allowed;
  if (part->from.floor < part->to.floor) return Verdict::allowed;
  if (part->from.floor > part->to.floor) return Verdict::upward;
  return part->level->floors[part->from.floor].among == Among::apart ? Verdict::sideways : Verdict::allowed;
}

std::string detail_of(const Arrow& arrow, Verdict verdict) {
  const auto a = place(arrow.from), b = place(arrow.to);
  if (!a) return arrow.from + " stands on no floor (tools/floors.cpp places folders)";
  if (!b) return arrow.to + " stands on no floor (tools/floors.cpp places folders)";
  if (verdict == Verdict::behind_seam) return "the platform's stand-ins are reached through the seam (platform/*.hpp)";
  const auto part = parting(*a, *b);
  const auto from = member_text(*part->level, part->from.member), to = member_text(*part->level, part->to.member);
  if (verdict == Verdict::upward) return from + " stands below " + to;
  return from + " and " + to + " are kept apart";
}

bool is_code(const fs::path& path) {
  static const std::set<std::string> kExtensions{".cpp", ".hpp", ".h", ".c", ".cc", ".inc"};
  return kExtensions.contains(path.extension().string());
}

std::string under_src(const fs::path& path, const fs::path& src) {
  return path.lexically_normal().lexically_relative(src).generic_string();
}

// What a quoted include names under src/: the file beside the including one when there
// is one, else the path from src/ when its first folder is there; none otherwise.
std::optional<std::string> resolve(const fs::path& src, const fs::path& from, const std::string& name) {
  const auto beside = from.parent_path() / name;
  if (fs::is_regular_file(beside)) return under_src(beside, src);
  const fs::path named(name);
  if (named.empty() || !fs::is_directory(src / *named.begin())) return std::nullopt;
  return under_src(src / named, src);
}

// Circles among the members of acyclic floors: each parting arrow is an edge between two
// members of one level; a depth-first walk finds a way back.
void find_circles(const std::vector<Arrow>& arrows, std::vector<Finding>& findings) {
  using Node = std::string;  // "<folder>:<member>"
  std::map<Node, std::map<Node, const Arrow*>> edges;
  for (const auto& arrow : arrows) {
    const auto a = place(arrow.from), b = place(arrow.to);
    if (!a || !b) continue;
    const auto part = parting(*a, *b);
    if (!part || part->from.floor != part->to.floor) continue;
    if (part->level->floors[part->from.floor].among != Among::acyclic) continue;  // already sideways
    const auto from = member_text(*part->level, part->from.member), to = member_text(*part->level, part->to.member);
    edges[from].emplace(to, &arrow);
  }
  std::set<Node> done;
  std::vector<Node> path;
  std::function<void(const Node&)> walk = [&](const Node& node) {
    path.push_back(node);
    for (const auto& [next, arrow] : edges[node]) {
      const auto back = std::ranges::find(path, next);
      if (back != path.end()) {
        std::string circle;
        for (auto it = back; it != path.end(); ++it) circle += *it + " -> ";
        findings.push_back({*arrow, Verdict::circle, circle + next});
      } else if (!done.contains(next)) {
        walk(next);
      }
    }
    path.pop_back();
    done.insert(node);
  };
  for (const auto& [node, _] : edges)
    if (!done.contains(node)) walk(node);
}

}  // namespace

std::string_view name_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::allowed: return "allowed";
    case Verdict::upward: return "upward";
    case Verdict::sideways: return "sideways";
    case Verdict::behind_seam: return "behind the seam";
    case Verdict::unplaced: return "unplaced";
    case Verdict::circle: return "circle";
  }
  return "?";
}

Verdict judge(std::string_view from, std::string_view to) {
  const auto a = place(from), b = place(to);
  if (!a || !b) return Verdict::unplaced;
  return judge_placed(from, to, *a, *b);
}

std::string module_of(std::string_view path) {
  const auto steps = place(path);
  return steps ? path_of(*steps) : std::string();
}

Report check_tree(const fs::path& src_dir) {
  const auto src = fs::absolute(src_dir).lexically_normal();
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  Report report;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src))
    if (entry.is_regular_file() && is_code(entry.path())) files.push_back(entry.path());
  std::ranges::sort(files);
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (line.find("include") == std::string::npos || !std::regex_search(line, match, kInclude)) continue;
      auto to = resolve(src, file, match[1].str());
      if (!to) continue;
      Arrow arrow{under_src(file, src), *to, number};
      const auto verdict = judge(arrow.from, arrow.to);
      if (verdict != Verdict::allowed) report.findings.push_back({arrow, verdict, detail_of(arrow, verdict)});
      report.arrows.push_back(std::move(arrow));
    }
  }
  find_circles(report.arrows, report.findings);
  return report;
}

std::string describe(const Finding& f) {
  return f.arrow.from + ":" + std::to_string(f.arrow.line) + ": \"" + f.arrow.to + "\": " +
         std::string(name_of(f.verdict)) + ": " + f.detail;
}

std::string draw(const Report& report) {
  std::ostringstream out;
  out << "Floors, top first (\" | \": kept apart; \", \": may include each other, without circles):\n";
  std::function<void(std::string_view, int)> floors_of = [&](std::string_view folder, int depth) {
    const Level* level = level_of(folder);
    for (const auto& floor : level->floors) {
      out << std::string(2 * depth + 2, ' ');
      for (std::size_t i = 0; i < floor.members.size(); ++i) {
        if (i > 0) out << (floor.among == Among::apart ? " | " : ", ");
        out << (floor.members[i] == kOwnFiles ? "(own files)" : std::string(floor.members[i]));
      }
      out << "\n";
      for (auto member : floor.members) {
        const auto inner = member_text(*level, member);
        if (member != kOwnFiles && level_of(inner)) {
          out << std::string(2 * depth + 4, ' ') << inner << ":\n";
          floors_of(inner, depth + 2);
        }
      }
    }
  };
  floors_of("", 0);

  std::map<std::pair<std::string, std::string>, std::pair<int, Verdict>> modules;
  for (const auto& arrow : report.arrows) {
    const auto from = module_of(arrow.from), to = module_of(arrow.to);
    if (from == to) continue;
    auto& [count, verdict] = modules[{from.empty() ? arrow.from : from, to.empty() ? arrow.to : to}];
    ++count;
    if (const auto v = judge(arrow.from, arrow.to); v != Verdict::allowed) verdict = v;
  }
  out << "\nArrows between modules (includes):\n";
  for (const auto& [key, value] : modules) {
    out << "  " << key.first << " -> " << key.second << "  " << value.first;
    if (value.second != Verdict::allowed) out << "  [" << name_of(value.second) << "]";
    out << "\n";
  }
  out << "\nAgainst the floors: " << report.findings.size() << "\n";
  for (const auto& finding : report.findings) out << "  " << describe(finding) << "\n";
  return out.str();
}

}  // namespace orvex::tools::floors
