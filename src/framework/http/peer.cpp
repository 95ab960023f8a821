#include "framework/http/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace orvex::framework::http {

namespace {

// An endpoint in the form the kernel's socket ids use: the port in network order and
// the address in the first 4 (IPv4) or 16 (IPv6) bytes of four 32-bit words.
struct Endpoint {
  int family = AF_UNSPEC;
  __be16 port = 0;
  __be32 address[4] = {};
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint out;
  out.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    out.port = v4.sin_port;
    std::memcpy(out.address, &v4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    out.port = v6.sin6_port;
    std::memcpy(out.address, &v6.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  return out;
}

// `address` (from a socket id of `family`) as `wanted` gives it; a v4-mapped IPv6
// address equals its IPv4 address.
bool same_address(int family, const __be32 (&address)[4], const Endpoint& wanted) {
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == wanted.family) return std::memcmp(address, wanted.address, family == AF_INET ? 4 : 16) == 0;
  if (family == AF_INET6 && wanted.family == AF_INET)
    return std::memcmp(address, kMappedPrefix, 12) == 0 && address[3] == wanted.address[0];
  return false;
}

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The owner in one answer to `sent`: the socket asked for, held by a process or by none, or
// no such socket at all (the kernel's ENOENT).
PeerOwner owner_in(const nlmsghdr* message, const Request& sent) {
  if (message->nlmsg_type == NLMSG_ERROR && message->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
    return PeerOwner{std::nullopt, static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error == -ENOENT};
  if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return {};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
  const auto& id = sent.body.id;
  Endpoint theirs{sent.body.sdiag_family, id.idiag_sport, {}}, ours{sent.body.sdiag_family, id.idiag_dport, {}};
  std::memcpy(theirs.address, id.idiag_src, sizeof theirs.address);
  std::memcpy(ours.address, id.idiag_dst, sizeof ours.address);
  // Exactly the peer's end of this connection: never a listener that came to hold its
  // address after it left, never our own end.
  if (found->idiag_state == TCP_LISTEN || found->id.idiag_sport != theirs.port ||
      found->id.idiag_dport != ours.port || !same_address(found->idiag_family, found->id.idiag_src, theirs) ||
      !same_address(found->idiag_family, found->id.idiag_dst, ours))
    return {};
  // A socket with no inode is held by no process: its owner is nobody's to trust.
  if (found->idiag_inode == 0) return PeerOwner{std::nullopt, true};
  return PeerOwner{static_cast<uid_t>(found->idiag_uid), false};
}

}  // namespace

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

PeerOwner PeerOwners::of(int accepted) {
  sockaddr_storage ours_address{}, theirs_address{};
  socklen_t ours_size = sizeof ours_address, theirs_size = sizeof theirs_address;
  if (getsockname(accepted, reinterpret_cast<sockaddr*>(&ours_address), &ours_size) != 0 ||
      getpeername(accepted, reinterpret_cast<sockaddr*>(&theirs_address), &theirs_size) != 0)
    return PeerOwner{std::nullopt, errno == ENOTCONN};
  return of(ours_address, theirs_address);
}

PeerOwner PeerOwners::of(const sockaddr_storage& ours_address, const sockaddr_storage& theirs_address) {
  auto ours = endpoint_of(ours_address), theirs = endpoint_of(theirs_address);
  if (!ours || !theirs || ours->family != theirs->family) return {};
  if (netlink_ < 0) netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (netlink_ < 0) return {};

  // The peer's socket, seen from its own side: its address is the source, ours the
  // destination. Asked for by its exact id (no dump), in any state.
  Request request{};
  request.header = {sizeof request, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST, ++sequence_, 0};
  request.body.sdiag_family = static_cast<__u8>(theirs->family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = theirs->port;
  request.body.id.idiag_dport = ours->port;
  std::memcpy(request.body.id.idiag_src, theirs->address, sizeof theirs->address);
  std::memcpy(request.body.id.idiag_dst, ours->address, sizeof ours->address);
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
  if (::sendto(netlink_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return {};

  // One answer: the socket, or an error (ENOENT: no such socket).
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    const auto received = ::recv(netlink_, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return {};
    int left = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != request.header.nlmsg_seq) continue;  // a late answer to an earlier question
      return owner_in(message, request);
    }
  }
}

}  // namespace orvex::framework::http
