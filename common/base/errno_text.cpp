#include "common/base/errno_text.h"

#include <cctype>
#include <cstring>

namespace qirna {

std::string ErrnoText(int err) {
  // GNU strerror_r: safe on any thread, returns the text (perhaps not buf).
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace qirna
