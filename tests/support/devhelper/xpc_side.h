// The helper side of the XPC start exchange in the development helper.
#pragma once

#include <string>

namespace qirna::devhelper {

// Answers start requests on the service `service` with the management socket
// path and password until the process ends. Returns once the listener runs.
void StartXPCSide(const std::string& service, const std::string& socket,
                  const std::string& password);

}  // namespace qirna::devhelper
