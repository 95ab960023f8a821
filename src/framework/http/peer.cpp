#include "framework/http/peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvex::framework::http {

namespace {

// An address as the tables print it: each 32-bit word of the address, as it lies in
// memory, in upper-case hex, then the port.
std::string table_endpoint(std::span<const std::uint8_t> address, std::uint16_t port) {
  std::string text;
  for (std::size_t i = 0; i + 4 <= address.size(); i += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.data() + i, 4);
    text += fmt::format("{:08X}", word);
  }
  return text + fmt::format(":{:04X}", port);
}

// ::ffff:a.b.c.d
std::array<std::uint8_t, 16> v4_mapped(const in_addr& address) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::memcpy(mapped.data() + 12, &address, 4);
  return mapped;
}

std::span<const std::uint8_t> bytes_of(const in_addr& address) {
  return {reinterpret_cast<const std::uint8_t*>(&address), 4};
}

// The next whitespace-separated field of `line`, which it leaves after it.
std::string_view next_field(std::string_view& line) {
  auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) return line = {}, std::string_view{};
  line.remove_prefix(start);
  auto end = std::min(line.find(' '), line.size());
  auto field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

constexpr int kTableReads = 3;

// The peers still looked for: "<peer's own endpoint> <our endpoint>" as a table line
// shows the peer's socket, to the batch's index.
using Wanted = std::map<std::string, std::size_t, std::less<>>;

// Reads one table; each line found settles its peer (and leaves `wanted`).
void read_table(const char* path, Wanted& wanted, std::vector<std::optional<uid_t>>& owners) {
  std::FILE* file = std::fopen(path, "re");
  if (!file) return;
  // Fewer, larger reads: the kernel builds the table anew for each.
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  char buffer[512];
  std::string key;
  while (!wanted.empty() && std::fgets(buffer, sizeof buffer, file)) {
    // "  sl  local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
    std::string_view line(buffer);
    std::array<std::string_view, 10> fields;
    for (auto& field : fields) field = next_field(line);
    key.assign(fields[1]).append(" ").append(fields[2]);
    auto it = wanted.find(key);
    if (it == wanted.end()) continue;
    unsigned long uid = 0, inode = 0;
    // A socket with no inode is held by no process: its owner is nobody's to trust.
    bool read = std::sscanf(std::string(fields[7]).c_str(), "%lu", &uid) == 1 &&
                std::sscanf(std::string(fields[9]).c_str(), "%lu", &inode) == 1;
    if (read && inode != 0) owners[it->second] = static_cast<uid_t>(uid);
    wanted.erase(it);
  }
  std::fclose(file);
}

}  // namespace

std::vector<std::optional<uid_t>> peer_owners(std::span<const int> accepted) {
  std::vector<std::optional<uid_t>> owners(accepted.size());
  std::vector<std::string> mapped(accepted.size());  // the same peer as an IPv6 socket lists it
  Wanted wanted;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    sockaddr_in ours{}, theirs{};
    socklen_t ours_size = sizeof ours, theirs_size = sizeof theirs;
    if (getsockname(accepted[i], reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
        getpeername(accepted[i], reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0 ||
        ours.sin_family != AF_INET || theirs.sin_family != AF_INET)
      continue;
    // The peer's socket is listed from its own side: its address first, then ours.
    const auto our_port = ntohs(ours.sin_port), their_port = ntohs(theirs.sin_port);
    wanted.emplace(table_endpoint(bytes_of(theirs.sin_addr), their_port) + " " +
                       table_endpoint(bytes_of(ours.sin_addr), our_port),
                   i);
    mapped[i] = table_endpoint(v4_mapped(theirs.sin_addr), their_port) + " " +
                table_endpoint(v4_mapped(ours.sin_addr), our_port);
  }
  // A table read while other sockets come and go can skip a line, so a peer not found is
  // looked for again, a bounded number of times.
  for (int pass = 0; pass < kTableReads && !wanted.empty(); ++pass) {
    read_table("/proc/net/tcp", wanted, owners);
    // The peers not among the IPv4 sockets may be IPv6 sockets.
    Wanted missing;
    for (const auto& [key, index] : wanted) missing.emplace(mapped[index], index);
    read_table("/proc/net/tcp6", missing, owners);
    std::erase_if(wanted, [&](const auto& entry) { return !missing.contains(mapped[entry.second]); });
  }
  return owners;
}

}  // namespace orvex::framework::http
