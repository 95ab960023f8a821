// Build tool: writes a C++ file holding the given files brotli-compressed, keyed by
// their path under the root folder with a leading "/".
//   orvex_embed <out.cpp> <namespace> <function> <root> [files...]
//   orvex_embed <out.cpp> <namespace> <function> <root> --manifest <file>
// With a manifest, each embedded file is joined from source parts under the root, in the
// manifest's order, each part opening with a comment naming it. A missing part, or a
// file under the root that the manifest does not list, fails the build.
// A joined script is one global scope, so its parts are checked together: a top-level
// name declared twice (a second `const` stops the whole script, a second `function`
// silently replaces the first) fails the build, and so does a `callIfPresent("name")`
// whose name no part declares as a function, unless the list of hooks still to come
// (hooks-to-come.txt beside the manifest) names it. A listed hook that a part of a
// script calling it now declares, or that no script calls, fails too, so the list
// only ever holds what is really still missing.
// Single-threaded command-line program.
#include <brotli/encode.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> compress(const std::vector<unsigned char>& input) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(input.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                             input.data(), &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string key_for(const std::string& root, const std::string& path) {
  std::string base = root;
  if (!base.empty() && base.back() != '/') base += '/';
  std::string rel = path.rfind(base, 0) == 0 ? path.substr(base.size()) : path;
  return "/" + rel;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void write_bytes(std::ostream& out, const std::vector<unsigned char>& bytes) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << "0x" << hex[bytes[i] >> 4] << hex[bytes[i] & 15] << ',';
    if (i % 24 == 23) out << '\n';
  }
}

// One embedded file: its key and its bytes.
struct Entry {
  std::string key;
  std::vector<unsigned char> bytes;
};

// The opening comment of a part, in the syntax of the joined file.
std::string part_comment(const std::string& output, const std::string& part) {
  const auto ext = std::filesystem::path(output).extension().string();
  if (ext == ".js" || ext == ".css") return "/* part: " + part + " */\n";
  return "<!-- part: " + part + " -->\n";
}

// Manifest lines: an output file name at the start of a line, then its parts indented
// below it; blank lines and lines starting with "#" are ignored.
std::map<std::string, std::vector<std::string>> read_manifest(const std::string& path, std::string& error) {
  std::map<std::string, std::vector<std::string>> outputs;
  std::ifstream in(path);
  if (!in) error = "cannot read the manifest " + path;
  std::string line, current;
  while (error.empty() && std::getline(in, line)) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto name = line.substr(start, line.find_last_not_of(" \t\r") + 1 - start);
    if (start == 0) {
      current = name;
      if (!outputs.emplace(current, std::vector<std::string>{}).second) error = "listed twice: " + current;
    } else if (current.empty()) {
      error = "a part before any output: " + name;
    } else {
      outputs[current].push_back(name);
    }
  }
  for (const auto& [output, parts] : outputs)
    if (error.empty() && parts.empty()) error = "no parts for " + output;
  return outputs;
}

// The list of hooks still to come, kept beside the manifest.
std::filesystem::path hooks_list_beside(const std::filesystem::path& manifest) {
  return manifest.parent_path() / "hooks-to-come.txt";
}

// Every file under the root but hidden ones, the manifest and its hooks list, as paths relative to it.
std::set<std::string> files_under(const std::filesystem::path& root, const std::filesystem::path& manifest) {
  std::set<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it){}; ++it) {
    const auto name = it->path().filename().string();
    if (name.starts_with('.')) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || std::filesystem::equivalent(it->path(), manifest) ||
        (std::filesystem::exists(hooks_list_beside(manifest)) &&
         std::filesystem::equivalent(it->path(), hooks_list_beside(manifest))))
      continue;
    found.insert(it->path().lexically_relative(root).generic_string());
  }
  return found;
}

// ---- The joined scripts' global scope ----

struct JsToken {
  enum Kind { Name, String, Punct, Other } kind;
  std::string text;  // a string's raw content, without its quotes
  int depth;         // bracket depth outside the token ((), [], {} and template ${})
  int line;
  bool newline_before;
};

bool name_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}
bool name_char(char c) {
  return name_start(c) || std::isdigit(static_cast<unsigned char>(c));
}

// After these a "/" starts a regular expression, after anything else it divides.
bool regex_may_follow(const std::vector<JsToken>& tokens) {
  if (tokens.empty()) return true;
  const auto& t = tokens.back();
  if (t.kind == JsToken::Name) {
    static const std::set<std::string> keywords = {"return", "typeof", "instanceof", "in",   "of",   "new",
                                                   "delete", "void",   "throw",      "case", "else", "do", "yield", "await"};
    return keywords.contains(t.text);
  }
  if (t.kind == JsToken::String || t.kind == JsToken::Other) return false;
  return t.text != ")" && t.text != "]";
}

// A light tokenizer: enough of the language to find names, strings and brackets while
// skipping comments, strings, template texts and regular expressions.
std::vector<JsToken> js_tokens(const std::string& src) {
  std::vector<JsToken> tokens;
  std::vector<char> open;  // '(' '[' '{' or 'T' for a template's ${
  std::size_t i = 0;
  int line = 1;
  bool newline = true;
  auto push = [&](JsToken::Kind kind, std::string text, int depth) {
    tokens.push_back({kind, std::move(text), depth, line, newline});
    newline = false;
  };
  // Scans template text from i (just after ` or a closing }) to its end or the next ${.
  auto template_text = [&] {
    while (i < src.size()) {
      const char c = src[i];
      if (c == '\\') { i += 2; continue; }
      if (c == '\n') ++line;
      if (c == '`') { ++i; push(JsToken::Other, "`", static_cast<int>(open.size())); return; }
      if (c == '$' && i + 1 < src.size() && src[i + 1] == '{') {
        i += 2;
        open.push_back('T');
        return;
      }
      ++i;
    }
  };
  while (i < src.size()) {
    const char c = src[i];
    const char next = i + 1 < src.size() ? src[i + 1] : '\0';
    if (c == '\n') { ++line; newline = true; ++i; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    if (c == '/' && next == '/') { while (i < src.size() && src[i] != '\n') ++i; continue; }
    if (c == '/' && next == '*') {
      const auto end = src.find("*/", i + 2);
      const auto stop = end == std::string::npos ? src.size() : end + 2;
      for (; i < stop; ++i) if (src[i] == '\n') { ++line; newline = true; }
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      for (++i; i < src.size() && src[i] != c && src[i] != '\n'; ++i) {
        if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
        text += src[i];
      }
      ++i;
      push(JsToken::String, std::move(text), static_cast<int>(open.size()));
      continue;
    }
    if (c == '`') { ++i; template_text(); continue; }
    if (c == '/' && regex_may_follow(tokens)) {
      bool in_class = false;
      for (++i; i < src.size() && src[i] != '\n'; ++i) {
        if (src[i] == '\\') { ++i; continue; }
        if (src[i] == '[') in_class = true;
        else if (src[i] == ']') in_class = false;
        else if (src[i] == '/' && !in_class) break;
      }
      for (++i; i < src.size() && name_char(src[i]); ++i) {}
      push(JsToken::Other, "/re/", static_cast<int>(open.size()));
      continue;
    }
    if (name_start(c)) {
      const auto start = i;
      while (i < src.size() && name_char(src[i])) ++i;
      push(JsToken::Name, src.substr(start, i - start), static_cast<int>(open.size()));
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && std::isdigit(static_cast<unsigned char>(next)))) {
      while (i < src.size() && (name_char(src[i]) || src[i] == '.')) ++i;
      push(JsToken::Other, "0", static_cast<int>(open.size()));
      continue;
    }
    ++i;
    if (c == '(' || c == '[' || c == '{') {
      push(JsToken::Punct, std::string(1, c), static_cast<int>(open.size()));
      open.push_back(c);
    } else if (c == ')' || c == ']' || c == '}') {
      if (!open.empty() && open.back() == 'T' && c == '}') {
        open.pop_back();
        template_text();
        continue;
      }
      if (!open.empty()) open.pop_back();
      push(JsToken::Punct, std::string(1, c), static_cast<int>(open.size()));
    } else {
      push(JsToken::Punct, std::string(1, c), static_cast<int>(open.size()));
    }
  }
  return tokens;
}

// Where something is, for messages: "main/js/boot.js:12".
struct JsPlace {
  std::string part;
  int line;
  std::string text() const { return part + ":" + std::to_string(line); }
};

struct JsDeclaration {
  std::string name;
  std::string keyword;  // function, class, const, let or var
  JsPlace place;
};

struct JsHookCall {
  std::string name;  // empty when the name is not a plain text
  JsPlace place;
};

bool is_keyword(const JsToken& t, std::string_view word) {
  return t.kind == JsToken::Name && t.text == word;
}

// The names a `const`, `let` or `var` statement starting after token k declares; k ends
// on the statement's last token.
void declarators(const std::vector<JsToken>& tokens, std::size_t& k, const std::string& keyword, const std::string& part,
                 std::vector<JsDeclaration>& out) {
  const int depth = tokens[k].depth;
  ++k;
  while (k < tokens.size()) {
    const auto& t = tokens[k];
    if (t.kind == JsToken::Name) {
      out.push_back({t.text, keyword, {part, t.line}});
      ++k;
    } else if (t.text == "{" || t.text == "[") {  // a destructuring pattern: its bindings
      for (++k; k < tokens.size() && tokens[k].depth > depth; ++k) {
        const auto& b = tokens[k];
        const bool key = k + 1 < tokens.size() && tokens[k + 1].text == ":";
        const bool value = tokens[k - 1].text == "=";
        if (b.kind == JsToken::Name && b.depth == depth + 1 && !key && !value) out.push_back({b.text, keyword, {part, b.line}});
      }
      ++k;  // the closing bracket
    } else {
      return;
    }
    // Skip the initializer up to the next declarator or the statement's end.
    while (k < tokens.size()) {
      const auto& s = tokens[k];
      if (s.depth == depth && s.text == ",") { ++k; break; }
      if (s.depth == depth && s.text == ";") return;
      if (s.depth == depth && s.newline_before && s.kind == JsToken::Name &&
          (s.text == "const" || s.text == "let" || s.text == "var" || s.text == "function" || s.text == "class" ||
           s.text == "async")) {
        --k;
        return;
      }
      ++k;
    }
  }
}

// The top-level declarations and the callIfPresent calls of one part.
void scan_script(const std::string& part, const std::string& src, std::vector<JsDeclaration>& declared,
                 std::vector<JsHookCall>& hooks) {
  const auto tokens = js_tokens(src);
  for (std::size_t k = 0; k + 1 < tokens.size(); ++k) {
    const bool after_function = k > 0 && is_keyword(tokens[k - 1], "function");
    if (!is_keyword(tokens[k], "callIfPresent") || after_function || tokens[k + 1].text != "(") continue;
    const bool literal = k + 3 < tokens.size() && tokens[k + 2].kind == JsToken::String &&
                         (tokens[k + 3].text == "," || tokens[k + 3].text == ")");
    hooks.push_back({literal ? tokens[k + 2].text : "", {part, tokens[k].line}});
  }
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const auto& t = tokens[k];
    if (t.kind != JsToken::Name || t.depth != 0) continue;
    const bool starts = k == 0 || (tokens[k - 1].depth == 0 && (tokens[k - 1].text == ";" || tokens[k - 1].text == "}")) ||
                        t.newline_before;
    if (!starts) continue;
    std::size_t n = k;
    if (t.text == "async" && n + 1 < tokens.size() && is_keyword(tokens[n + 1], "function")) ++n;
    if (is_keyword(tokens[n], "function") || is_keyword(tokens[n], "class")) {
      std::size_t m = n + 1;
      if (m < tokens.size() && tokens[m].text == "*") ++m;
      if (m < tokens.size() && tokens[m].kind == JsToken::Name)
        declared.push_back({tokens[m].text, tokens[n].text, {part, tokens[m].line}});
      k = m;
    } else if (t.text == "const" || t.text == "let" || t.text == "var") {
      declarators(tokens, k, t.text, part, declared);
    }
  }
}

std::set<std::string> read_name_list(const std::filesystem::path& path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    const auto start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos) continue;
    names.insert(line.substr(start, line.find_last_not_of(" \t\r") + 1 - start));
  }
  return names;
}

// Checks each joined script's one global scope (see the file's opening comment).
std::string check_scripts(const std::map<std::string, std::vector<std::string>>& outputs, const std::filesystem::path& root,
                          const std::filesystem::path& hooks_file) {
  const auto to_come = read_name_list(hooks_file);
  const auto list_name = hooks_file.filename().string();
  std::set<std::string> called_anywhere;
  for (const auto& [output, parts] : outputs) {
    if (std::filesystem::path(output).extension() != ".js") continue;
    std::vector<JsDeclaration> declared;
    std::vector<JsHookCall> hooks;
    for (const auto& part : parts) {
      const auto bytes = read_file((root / part).string());
      scan_script(part, std::string(bytes.begin(), bytes.end()), declared, hooks);
    }
    std::map<std::string, const JsDeclaration*> by_name;
    for (const auto& d : declared) {
      const auto [it, fresh] = by_name.emplace(d.name, &d);
      if (!fresh)
        return output + ": " + d.name + " is declared twice at top level: " + it->second->place.text() + " and " +
               d.place.text();
    }
    for (const auto& h : hooks) {
      if (h.name.empty())
        return output + ": callIfPresent at " + h.place.text() + " is not given its hook's name as plain text";
      called_anywhere.insert(h.name);
      const auto it = by_name.find(h.name);
      if (it == by_name.end()) {
        if (!to_come.contains(h.name))
          return output + ": callIfPresent(\"" + h.name + "\") at " + h.place.text() +
                 " calls a function no part declares (misspelt, or add it to " + list_name + ")";
      } else if (it->second->keyword != "function") {
        return output + ": callIfPresent(\"" + h.name + "\") at " + h.place.text() + " cannot reach " + h.name +
               ", declared with " + it->second->keyword + " at " + it->second->place.text() +
               " (only function declarations are on window)";
      } else if (to_come.contains(h.name)) {
        return output + ": " + h.name + " is declared now at " + it->second->place.text() + ": remove it from " + list_name;
      }
    }
  }
  for (const auto& name : to_come)
    if (!called_anywhere.contains(name)) return list_name + " lists " + name + ", which no script calls through callIfPresent";
  return {};
}

std::vector<Entry> joined_entries(const std::string& root, const std::string& manifest, std::string& error) {
  const auto outputs = read_manifest(manifest, error);
  auto unlisted = files_under(root, manifest);
  std::vector<Entry> entries;
  for (const auto& [output, parts] : outputs) {
    Entry entry{"/" + output, {}};
    for (const auto& part : parts) {
      const auto path = std::filesystem::path(root) / part;
      if (!std::filesystem::is_regular_file(path)) {
        error = "missing part " + part + " of " + output;
        return {};
      }
      unlisted.erase(std::filesystem::path(part).lexically_normal().generic_string());
      const auto comment = part_comment(output, part);
      const auto bytes = read_file(path.string());
      entry.bytes.insert(entry.bytes.end(), comment.begin(), comment.end());
      entry.bytes.insert(entry.bytes.end(), bytes.begin(), bytes.end());
      if (!bytes.empty() && bytes.back() != '\n') entry.bytes.push_back('\n');
    }
    entries.push_back(std::move(entry));
  }
  if (error.empty() && !unlisted.empty()) error = "no manifest lists " + *unlisted.begin();
  if (error.empty()) error = check_scripts(outputs, root, hooks_list_beside(manifest));
  return entries;
}

std::vector<Entry> plain_entries(const std::string& root, int argc, char** argv) {
  std::vector<Entry> entries;
  for (int i = 5; i < argc; ++i) entries.push_back({key_for(root, argv[i]), read_file(argv[i])});
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: orvex_embed <out.cpp> <namespace> <function> <root> [files... | --manifest <file>]\n";
    return 2;
  }
  const std::string out_path = argv[1], ns = argv[2], fn = argv[3], root = argv[4];
  std::vector<Entry> entries;
  if (argc == 7 && std::string(argv[5]) == "--manifest") {
    std::string error;
    try {
      entries = joined_entries(root, argv[6], error);
    } catch (const std::filesystem::filesystem_error& e) {
      error = e.what();
    }
    if (!error.empty()) {
      std::cerr << "orvex_embed: " << error << "\n";
      return 1;
    }
  } else {
    entries = plain_entries(root, argc, argv);
  }
  std::ofstream out(out_path + ".tmp", std::ios::binary);
  out << "// Generated by orvex_embed. Do not edit.\n#include \"runtime/assets.hpp\"\n\nnamespace " << ns
      << " {\nnamespace {\n";
  std::string table;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const auto& raw = entries[n].bytes;
    const auto packed = compress(raw);
    const auto i = std::to_string(n);
    if (packed.empty() && !raw.empty()) {
      std::cerr << "orvex_embed: cannot compress " << entries[n].key << "\n";
      return 1;
    }
    const std::string& key = entries[n].key;
    out << "// " << key << "\nconstexpr unsigned char file_" << i << "[] = {\n";
    write_bytes(out, packed);
    out << "0};\n";
    table += "    {\"" + escaped(key) + "\", orvex::runtime::mime_for_path(\"" + escaped(key) + "\"), file_" + i + ", " +
             std::to_string(packed.size()) + ", " + std::to_string(raw.size()) + "},\n";
  }
  out << "}  // namespace\n\nstd::span<const orvex::runtime::EmbeddedAsset> " << fn << "() {\n";
  if (table.empty()) {
    out << "  return {};\n";
  } else {
    out << "  static const orvex::runtime::EmbeddedAsset files[] = {\n" << table << "  };\n  return files;\n";
  }
  out << "}\n\n}  // namespace " << ns << "\n";
  out.close();
  if (!out || std::rename((out_path + ".tmp").c_str(), out_path.c_str()) != 0) {
    std::cerr << "orvex_embed: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
