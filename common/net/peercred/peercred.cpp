// Peer credentials through SO_PEERCRED.
#include "common/net/peercred/peercred.h"

#include <sys/socket.h>
#include <sys/un.h>

namespace qirna::peercred {
namespace {

struct PeerInfo {
  std::int32_t uid = 0;
  std::int32_t gid = 0;
  std::int32_t pid = 0;
};

// Fills only info->uid. Refuses anything but a UNIX-domain socket, whose
// credentials the kernel fills on connect; other families must never yield a
// user id the kernel did not supply.
int getPeerInfo(PeerInfo* info, int fd) {
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
      addr.ss_family != AF_UNIX) {
    return -1;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  // An unconnected socket reports no peer: pid 0 and the overflow ids.
  if (cred.pid == 0) return -1;
  info->uid = static_cast<std::int32_t>(cred.uid);
  return 0;
}

}  // namespace

Result<PeerCred> Get(int fd) {
  PeerCred cred;
  PeerInfo info;
  if (getPeerInfo(&info, fd) == -1) return Fail("getsockopt: unable to get LOCAL_PEERCRED");
  // The kernel's uid is unsigned 32-bit: widen without sign.
  cred.Uid = static_cast<std::int64_t>(static_cast<std::uint32_t>(info.uid));
  return cred;
}

}  // namespace qirna::peercred
