// The system's text for an error number, as this system's messages write
// it: lower case at the start ("no such file or directory"), so that it
// reads well after "open /x: ".
#pragma once

#include <string>

namespace qirna {

std::string ErrnoText(int err);

}  // namespace qirna
