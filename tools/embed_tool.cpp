// Build tool: writes a C++ file holding the given files brotli-compressed, keyed by
// their path under the root folder with a leading "/".
//   orvex_embed <out.cpp> <namespace> <function> <root> [files...]
//   orvex_embed <out.cpp> <namespace> <function> <root> --manifest <file>
// With a manifest, each embedded file is joined from source parts under the root, in the
// manifest's order, each part opening with a comment naming it. A missing part, or a
// file under the root that the manifest does not list, fails the build.
// A joined script is one global scope, so its parts are checked together: a top-level
// name declared twice (a second `const` stops the whole script, a second `function`
// silently replaces the first) fails the build. A feature part (any part outside
// shared/) opens with a header comment whose "Prefix:" line names its prefixes and whose
// "Provides:" lists name what it offers the others, as names apart by commas ended by a
// full stop (a header without a prefix, or prose in a list, fails); each of its top-level
// names carries one of the prefixes (as `libSync`, `_libSync` or `LIB_SYNC`) or is listed
// under "Provides:". A call by name through `callIfPresent` fails too: parts call each other
// directly, so readers and searches see every call.
// Single-threaded command-line program.
#include <brotli/encode.h>

#include <cctype>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

// Every file under the root but hidden ones and the manifest, as paths relative to it.
std::set<std::string> files_under(const std::filesystem::path& root, const std::filesystem::path& manifest) {
  std::set<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != decltype(it){}; ++it) {
    const auto name = it->path().filename().string();
    if (name.starts_with('.')) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || std::filesystem::equivalent(it->path(), manifest)) continue;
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

// The top-level declarations of one part; `by_name` is where the part still calls another
// by name through callIfPresent, when it does.
void scan_script(const std::string& part, const std::string& src, std::vector<JsDeclaration>& declared,
                 std::optional<JsPlace>& by_name) {
  const auto tokens = js_tokens(src);
  for (std::size_t k = 0; k < tokens.size() && !by_name; ++k)
    if (is_keyword(tokens[k], "callIfPresent")) by_name = JsPlace{part, tokens[k].line};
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

// A feature part's header: the comment lines it opens with.
struct JsHeader {
  std::vector<std::string> prefixes;  // each as written and as a constant's ("libSync": "LIB_SYNC_")
  std::set<std::string> provides;
};

// The names after each "Prefix:" in `text`, up to the end of its line or a full stop.
std::vector<std::string> prefixes_in(const std::string& text) {
  std::vector<std::string> names;
  const std::string label = "Prefix:";
  for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at)) {
    at += label.size();
    const auto end = std::min(text.find('\n', at), text.find('.', at));
    for (std::size_t i = at; i < end && i < text.size();) {
      if (!name_start(text[i])) { ++i; continue; }
      const auto start = i;
      while (i < end && i < text.size() && name_char(text[i])) ++i;
      names.push_back(text.substr(start, i - start));
    }
    at = std::min(end, text.size());
  }
  return names;
}

// The list after one "Provides:" at `at` in `text`: names apart by commas (line breaks
// between them allowed), ended by a full stop or the header's end. Anything else is prose
// that would pass its words off as names: the message says where, else empty.
std::string read_provides(const std::string& text, std::size_t at, const std::string& part,
                          std::set<std::string>& names) {
  const auto blank = [&] { while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at; };
  for (;;) {
    blank();
    const auto start = at;
    while (at < text.size() && name_char(text[at])) ++at;
    if (at > start && name_start(text[start])) names.insert(text.substr(start, at - start));
    blank();
    if (at >= text.size() || text[at] == '.') return {};
    if (at > start && name_start(text[start]) && text[at] == ',') { ++at; continue; }
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n');
    const auto stop = text.find_first_of(",.\n", at);
    return part + ":" + std::to_string(line) + ": its \"Provides:\" list holds \"" +
           text.substr(start, std::min(stop, text.size()) - start) +
           "\": it names the part's offers only, apart by commas and ended by a full stop";
  }
}

// Reads a feature part's header; a header without a "Prefix:" line, or with prose in a
// "Provides:" list, gives the message that stops the build.
std::string read_header(const std::string& part, const std::string& src, JsHeader& header) {
  std::string text;
  for (std::size_t at = 0; src.compare(at, 2, "//") == 0;) {
    const auto end = std::min(src.find('\n', at), src.size());
    text += src.substr(at + 2, end - at - 2) + "\n";
    at = end + 1;
    if (at >= src.size()) break;
  }
  for (const auto& prefix : prefixes_in(text)) {
    std::string constant;
    for (char c : prefix) {
      if (std::isupper(static_cast<unsigned char>(c))) constant += '_';
      constant += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    header.prefixes.push_back(prefix);
    header.prefixes.push_back("_" + prefix);
    header.prefixes.push_back(constant + "_");
  }
  if (header.prefixes.empty()) return part + " has no \"Prefix:\" line in its header";
  const std::string label = "Provides:";
  for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at + label.size()))
    if (auto error = read_provides(text, at + label.size(), part, header.provides); !error.empty()) return error;
  return {};
}

// Whether a feature part may declare `name` at top level.
bool owned_by(const JsHeader& header, const std::string& name) {
  if (header.provides.contains(name)) return true;
  for (const auto& prefix : header.prefixes)
    if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
  return false;
}

bool feature_part(const std::string& part) {
  return !std::filesystem::path(part).lexically_normal().generic_string().starts_with("shared/");
}

// Checks each joined script's one global scope (see the file's opening comment).
std::string check_scripts(const std::map<std::string, std::vector<std::string>>& outputs,
                          const std::filesystem::path& root) {
  for (const auto& [output, parts] : outputs) {
    if (std::filesystem::path(output).extension() != ".js") continue;
    std::vector<JsDeclaration> declared;
    std::map<std::string, JsHeader> headers;
    for (const auto& part : parts) {
      const auto bytes = read_file((root / part).string());
      const std::string src(bytes.begin(), bytes.end());
      std::optional<JsPlace> by_name;
      scan_script(part, src, declared, by_name);
      if (by_name)
        return output + ": callIfPresent at " + by_name->text() + ": call the function directly";
      if (!feature_part(part)) continue;
      if (auto error = read_header(part, src, headers[part]); !error.empty()) return output + ": " + error;
    }
    std::map<std::string, const JsDeclaration*> by_name;
    for (const auto& d : declared) {
      const auto [it, fresh] = by_name.emplace(d.name, &d);
      if (!fresh)
        return output + ": " + d.name + " is declared twice at top level: " + it->second->place.text() + " and " +
               d.place.text();
    }
    for (const auto& d : declared) {
      const auto header = headers.find(d.place.part);
      if (header != headers.end() && !owned_by(header->second, d.name))
        return output + ": " + d.name + " at " + d.place.text() +
               " carries none of its part's prefixes and is not on its header's \"Provides:\" line";
    }
  }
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
  if (error.empty()) error = check_scripts(outputs, root);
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
