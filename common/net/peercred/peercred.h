// Who is on the other end of a connected UNIX-domain socket.
#pragma once

#include <cstdint>

#include "common/base/error.h"

namespace qirna::peercred {

struct PeerCred {
  std::int64_t Uid = 0;
  std::int64_t Gid = 0;  // never filled by this query
  std::int64_t Pid = 0;  // never filled by this query

  bool IsAdmin() const { return Uid == 0; }
};

// The peer's effective user id; the error "getsockopt: unable to get
// LOCAL_PEERCRED" when the kernel does not supply one.
Result<PeerCred> Get(int fd);

}  // namespace qirna::peercred
