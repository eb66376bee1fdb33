// Writing a whole buffer to a descriptor: short writes are continued and a
// call a signal interrupted is made again. What each caller does when the
// descriptor is full or the write fails stays the caller's choice.
#pragma once

#include <string_view>

namespace qirna {

struct WriteMode {
  // send(2) with MSG_NOSIGNAL, for sockets: a peer that has gone is the
  // error EPIPE rather than a SIGPIPE that ends the process.
  bool no_signal = false;
  // For a descriptor someone else left non-blocking: wait until it takes
  // more rather than fail with EAGAIN.
  bool wait_when_full = false;
};

// What WriteAll returns when a call wrote nothing and reported no error.
inline constexpr int kWroteNothing = -1;

// 0 once all of `data` is written; otherwise the errno of the call that
// failed, or kWroteNothing. Nothing more is written after a failure.
int WriteAll(int fd, std::string_view data, WriteMode mode = {});

}  // namespace qirna
