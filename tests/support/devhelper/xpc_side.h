// The helper side of the XPC start exchange in the development helper.
#pragma once

#include <string>

namespace qirna::devhelper {

// Whether some process answers on the service `service` now.
bool ServiceAnswers(const std::string& service);

// Answers start requests on the service `service` with the management socket
// path and password until the process ends. Returns once the listener runs:
// true when this process serves the name, false when another process holds
// it (the listener then ends at once).
bool StartXPCSide(const std::string& service, const std::string& socket,
                  const std::string& password);

}  // namespace qirna::devhelper
