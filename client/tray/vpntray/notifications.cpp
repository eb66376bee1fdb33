// TrayApp's notifications and update check. A notification from another
// thread (the client event loop) is handed to the main thread, in call
// order, and the caller does not wait for it.
#include <string>

#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"

namespace qirna::vpntray {

void TrayApp::CreateNotification(std::string_view title, std::string_view text) {
  RunOnMainThread([title = std::string(title), text = std::string(text)] {
    createNotification(title.c_str(), text.c_str());
  });
}

void TrayApp::CheckForUpdate() {
  checkForUpdate();
}

}  // namespace qirna::vpntray
