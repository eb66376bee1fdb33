// TrayApp's prompts: the native prompt fills a record only when the user
// confirms, so a cancelled credentials prompt returns the username it was
// given and an empty password.
#include <string>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/trayapp.h"

namespace qirna::vpntray {

Result<Credentials> TrayApp::PromptForCredentials(std::string_view username) {
  const std::string given(username);
  credentials_t record{nullptr, nullptr};
  record.username = given.c_str();
  promptForCredentials(&record);
  return Credentials{record.username ? record.username : "",
                     record.password ? record.password : ""};
}

Result<std::string> TrayApp::PromptForPassword() {
  credentials_t record{nullptr, nullptr};
  promptForPassword(&record);
  return std::string(record.password ? record.password : "");
}

}  // namespace qirna::vpntray
