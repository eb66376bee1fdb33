// Peer credentials of a connected UNIX-domain socket, through SO_PEERCRED.
#include "common/net/peercred/peercred.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

namespace qirna::peercred {
namespace {

struct PeerInfo {
  std::int32_t uid = 0;
  std::int32_t gid = 0;
  std::int32_t pid = 0;
};

// Fills only info->uid and returns 0, or returns -1 and writes nothing.
// SO_PEERCRED succeeds in cases where no peer vouched for anything, so each
// of them is refused here:
// - another family (TCP, UDP): the kernel answers with the filler id -1;
// - a listening socket: the kernel answers with the listener's own ids;
// - an unconnected socket, or a connected datagram socket: filler id -1.
int getPeerInfo(PeerInfo* info, int fd) {
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
      addr.ss_family != AF_UNIX) {
    return -1;
  }
  addr_len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0) return -1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  // (uid_t)-1 is never a user's id: it is what the kernel reports when the
  // socket carries no peer credentials.
  if (cred.uid == static_cast<uid_t>(-1)) return -1;
  info->uid = static_cast<std::int32_t>(cred.uid);
  return 0;
}

}  // namespace

Result<PeerCred> Get(int fd) {
  PeerInfo info;
  if (getPeerInfo(&info, fd) == -1) return Fail("getsockopt: unable to get LOCAL_PEERCRED");
  PeerCred cred;
  // The kernel's uid is unsigned 32-bit: widen without sign.
  cred.Uid = static_cast<std::int64_t>(static_cast<std::uint32_t>(info.uid));
  return cred;
}

}  // namespace qirna::peercred
