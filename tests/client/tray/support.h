// What the tray application's tests share: running a body inside
// TrayApp::Run's event loop, clicking items through the native click path,
// and answering the open panel and the prompts the way a person would
// (in-process, from a timer, while the modal dialog runs).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/tray/vpntray/trayapp.h"

class QAction;
class QTimer;
class QWidget;

namespace qirna::vpntray::testing {

// Points the preferences at a fresh private directory ($XDG_CONFIG_HOME),
// removed when the program ends; call before anything touches them.
// Returns the directory.
const std::string& UsePrivateConfigDir();

// Runs app.Run() with `body` queued into its event loop; when the body
// returns, the loop is asked to quit (unless the body quit it already).
// Failures raised by clicks come out of Run and so out of here.
void RunWith(TrayApp& app, const std::function<void()>& body);

// The top-level item with the tag in the menu with the handle.
QAction* Item(std::int64_t menu, std::int64_t tag);
// Clicks the item as the native menu action does (disabled items too, as the
// check-box items are), on the main thread.
void Click(std::int64_t menu, std::int64_t tag);
// Clicks an item of a submenu: the first item with the tag under `parentTag`.
void ClickIn(std::int64_t menu, std::int64_t parentTag, std::int64_t tag);

// Texts of a menu's items in order, "-" for a separator.
std::vector<std::string> Labels(std::int64_t menu);
std::vector<std::int64_t> Tags(std::int64_t menu);

// Acts on each new modal dialog once it is shown (polled every few
// milliseconds by a timer on the main thread), as long as it lives.
class ModalWatcher {
 public:
  explicit ModalWatcher(std::function<void(QWidget*)> act);
  ~ModalWatcher();
  ModalWatcher(const ModalWatcher&) = delete;
  ModalWatcher& operator=(const ModalWatcher&) = delete;

 private:
  std::function<void(QWidget*)> act_;
  QTimer* timer_;
};

// Answers the open panel: chooses `path`, or cancels when there is none.
class OpenPanelAnswer {
 public:
  explicit OpenPanelAnswer(std::optional<std::string> path);
  int Shown() const { return shown_; }

 private:
  int shown_ = 0;
  ModalWatcher watcher_;
};

// One answer to a prompt: press the first button ("Save"/"Decrypt") after
// filling the fields, or "Cancel".
struct PromptAnswer {
  bool confirm = true;
  std::optional<std::string> username;  // credentials prompt only
  std::optional<std::string> password;
};
inline PromptAnswer Save(std::string username, std::string password) {
  return PromptAnswer{true, std::move(username), std::move(password)};
}
inline PromptAnswer Decrypt(std::string password) {
  return PromptAnswer{true, std::nullopt, std::move(password)};
}
inline PromptAnswer Cancel() {
  return PromptAnswer{false, std::nullopt, std::nullopt};
}

// Answers the prompts that come up, in order, with the answers given, and
// records each prompt's message text in `seen`. A prompt beyond the answers
// is cancelled and recorded too.
class PromptScript {
 public:
  explicit PromptScript(std::vector<PromptAnswer> answers);

  const std::vector<std::string>& Seen() const { return seen_; }

 private:
  void Answer(QWidget* alert);
  std::vector<PromptAnswer> answers_;
  std::vector<std::string> seen_;
  ModalWatcher watcher_;
};

inline constexpr char kCredentialsPrompt[] = "Enter your username and password.";
inline constexpr char kIdentityPrompt[] = "Enter the identity password.";

}  // namespace qirna::vpntray::testing
