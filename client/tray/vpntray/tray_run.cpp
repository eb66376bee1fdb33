// Running the tray: TrayApp::Run shows the status item and holds the main
// thread in the native run loop, and the hand-off from other threads ends
// with it; eventCallback turns each native click into a click record for
// the application's callback, after carrying out Quit and Open Log File
// itself.
#include <string>

#include "client/tray/vpntray/menu_model.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"
#include "client/vpnctk/vpnctk.h"
#include "common/process/process.h"

namespace qirna::vpntray {

// The TrayApp whose run loop delivers the clicks; written by Run before the
// loop starts, only read afterwards (main thread).
TrayApp* g_app = nullptr;

Result<void> TrayApp::Run() {
  g_app = this;
  setClickReceiver(eventCallback);
  initNSApp();
  const std::string title(vpnctk::ProductName);
  const std::string appImage(AppImageName);
  const std::string trayImage(TrayImageName);
  newTrayMenu();
  // Once the loop has ended nothing takes what other threads hand over:
  // they must not wait for it, however the loop ended.
  handoff_.Open();
  struct CloseHandOff {
    MainThreadHandOff& handoff;
    ~CloseHandOff() { handoff.Close(); }
  } closeHandOff{handoff_};
  // Returns when the run loop ends; a failure raised by a click inside the
  // loop ended it and is rethrown here, outside Qt's event dispatch.
  runTrayIcon(title.c_str(), appImage.c_str(), trayImage.c_str(), static_cast<std::int32_t>(menu));
  return {};
}

void TrayApp::CloseHandOff() {
  handoff_.Close();
}

}  // namespace qirna::vpntray

extern "C" void eventCallback(std::int64_t itemid, bool checked) {
  using namespace qirna::vpntray;
  Params params;
  if (itemid == ItemMeasurePing || itemid == ItemRunOnStartup) {
    params.IsChecked = checked;
  } else if (itemid == ItemImportProfile) {
    if (const char* path = openFileDialog()) params.FilePath = path;
  } else if (itemid == ItemQuit) {
    // Asked before the application sees the click; the run loop ends once
    // this click has been handled.
    die();
  } else if (itemid == ItemOpenLog) {
    // Not waited for; a viewer that cannot be started is not reported.
    (void)qirna::process::StartDetached(LogViewer, {LogFilePath()});
  } else if (itemid >= ItemServerBase) {
    params.IsServer = true;
    params.ServerIndex = itemid - ItemServerBase;
  }
  if (g_app && g_app->Callback) g_app->Callback(itemid, &params);
}
