// The system's error texts as the messages write them: lower case at the
// start only, the rest as the C library has it.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/base/errno_text.h"

namespace qirna {
namespace {

TEST(ErrnoText, LowerCaseAtTheStartOnly) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EPIPE, "broken pipe"},
      {ECONNRESET, "connection reset by peer"},
      {EBADF, "bad file descriptor"},
      // The C library's own capitals after the first letter stay.
      {EREMOTEIO, "remote I/O error"},
      {0, "success"},
      {12345, "unknown error 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.text);
  }
}

}  // namespace
}  // namespace qirna
