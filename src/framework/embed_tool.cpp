// Build tool: writes a C++ file holding the given files brotli-compressed, keyed by
// their path under the root folder with a leading "/".
//   orvex_embed <out.cpp> <namespace> <function> <root> [files...]
//   orvex_embed <out.cpp> <namespace> <function> <root> --manifest <file>
// With a manifest, each embedded file is joined from source parts under the root, in the
// manifest's order, each part opening with a comment naming it. A missing part, or a
// file under the root that the manifest does not list, fails the build.
// Single-threaded command-line program.
#include <brotli/encode.h>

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
  out << "// Generated by orvex_embed. Do not edit.\n#include \"framework/assets.hpp\"\n\nnamespace " << ns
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
    table += "    {\"" + escaped(key) + "\", orvex::framework::mime_for_path(\"" + escaped(key) + "\"), file_" + i + ", " +
             std::to_string(packed.size()) + ", " + std::to_string(raw.size()) + "},\n";
  }
  out << "}  // namespace\n\nstd::span<const orvex::framework::EmbeddedAsset> " << fn << "() {\n";
  if (table.empty()) {
    out << "  return {};\n";
  } else {
    out << "  static const orvex::framework::EmbeddedAsset files[] = {\n" << table << "  };\n  return files;\n";
  }
  out << "}\n\n}  // namespace " << ns << "\n";
  out.close();
  if (!out || std::rename((out_path + ".tmp").c_str(), out_path.c_str()) != 0) {
    std::cerr << "orvex_embed: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}
