// TrayApp's notifications and update check. A notification from another
// thread (the client event loop) is handed to the main thread, in call
// order, through the tray's bounded hand-off; the caller does not wait for
// its delivery.
#include <string>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"

namespace qirna::vpntray {

void TrayApp::CreateNotification(std::string_view title, std::string_view text) {
  handoff_.Hand([title = std::string(title), text = std::string(text)] {
    createNotification(title.c_str(), text.c_str());
  });
}

void TrayApp::CheckForUpdate() {
  checkForUpdate();
}

}  // namespace qirna::vpntray
