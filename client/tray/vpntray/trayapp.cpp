// TrayApp's construction: binds the native layer to the constructing
// (main) thread.
#include "client/tray/vpntray/trayapp.h"

#include "client/tray/vpntray/mainthread.h"

namespace qirna::vpntray {

TrayApp::TrayApp() {
  BindMainThread();
}

}  // namespace qirna::vpntray
