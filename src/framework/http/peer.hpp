#pragma once
// Who opened a loopback connection. Every peer of the http host is on this machine, so
// the kernel's TCP tables (/proc/net/tcp, and /proc/net/tcp6 for IPv6 sockets that
// reach 127.0.0.1 through a v4-mapped address) list the peer's own socket, with the
// user that owns it. Reads the tables only; any thread.
#include <sys/types.h>

#include <optional>
#include <span>
#include <vector>

namespace orvex::framework::http {

// The owners of the peers of these accepted IPv4 sockets (descriptors), in order: none
// for a peer that is not in the tables (gone already) or whose socket no process holds
// any more (closed, waiting out its end), and for a socket that is not IPv4. One pass
// over the tables serves the whole batch.
std::vector<std::optional<uid_t>> peer_owners(std::span<const int> accepted);

}  // namespace orvex::framework::http
