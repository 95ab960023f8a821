#pragma once
// Who opened a loopback connection. Every peer of the http host is on this machine, so
// the kernel knows the peer's own socket and the user that owns it: asked over
// NETLINK_SOCK_DIAG for the one socket with the connection's exact addresses and ports
// (the peer's side of it), it answers that socket's uid and inode at a cost that does not
// grow with the number of sockets on the machine. An IPv6 socket that reached an IPv4
// listener through a v4-mapped address is found by its IPv4 addresses.
// One PeerOwners per thread (it keeps its netlink socket); blocking, briefly.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

namespace orvex::framework::http {

// What the kernel tells of a connection's peer: the user owning the process that holds its
// socket; or that no process holds it any more (`gone`: its client closed it, and it waits
// out its end or is gone altogether); or neither, when the kernel cannot be asked.
struct PeerOwner {
  std::optional<uid_t> uid;
  bool gone = false;
  bool operator==(const PeerOwner&) const = default;
};

class PeerOwners {
 public:
  PeerOwners() = default;
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The owner of the peer of this accepted (IPv4 or IPv6) socket.
  PeerOwner of(int accepted);
  // The same for a connection whose own and peer addresses are known already (the
  // listener's address, and the peer's as accept gave it).
  PeerOwner of(const sockaddr_storage& ours, const sockaddr_storage& theirs);

 private:
  int netlink_ = -1;  // opened on first use
  unsigned sequence_ = 0;
};

}  // namespace orvex::framework::http
