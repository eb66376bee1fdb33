// The tray model: the application's one TrayApp with its server list, click
// callback, connection flag, main-menu handle and update text, and the
// operations the application calls on it. The menu operations (Run,
// SetConnected, SetServerList, SetUpdateString, Cleanup, newTrayMenu) belong
// to the menu model; the preferences, prompts, notifications and update
// check to the native services below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/tray/vpntray/handoff.h"
#include "common/base/error.h"

namespace qirna::vpntray {

// Menu item ids, also the native items' tags.
inline constexpr std::int64_t ItemTitle = 100;
inline constexpr std::int64_t ItemConnect = 101;
inline constexpr std::int64_t ItemConnectTo = 102;
inline constexpr std::int64_t ItemCheckUpdate = 103;
inline constexpr std::int64_t ItemUpdate = 104;
inline constexpr std::int64_t ItemAdvanced = 105;
inline constexpr std::int64_t ItemMeasurePing = 106;
inline constexpr std::int64_t ItemRunOnStartup = 107;
inline constexpr std::int64_t ItemImportProfile = 108;
inline constexpr std::int64_t ItemQuit = 109;
inline constexpr std::int64_t ItemOpenLog = 110;
inline constexpr std::int64_t ItemServerBase = 120;  // server i is 120 + i

// The click record; every click gets a fresh one.
struct Params {
  bool IsChecked = false;        // items 106 and 107: the check state after the click
  bool IsServer = false;         // server items
  std::int64_t ServerIndex = 0;  // server items: id - 120
  std::string FilePath;          // item 108: the chosen profile, empty when cancelled
};

// The application's click callback: (item id, click record).
using callback_t = std::function<void(std::int64_t, Params*)>;

// A value for SetPreference. Bytes, a text and a signed integer are stored;
// a flag, a floating-point number and no value at all are refused (they are
// here so that such a call is written out rather than converted). A
// std::string is a text: bytes held in a string (a sealed profile) must be
// passed as bytes, e.g. through BytesOf, or they are stored as a text and
// GetPreferenceBytes will not find them.
using PreferenceValue = std::variant<std::monostate, std::vector<std::uint8_t>, std::string,
                                     std::int64_t, bool, double>;

inline std::vector<std::uint8_t> BytesOf(std::string_view bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Label changes and notifications handed to the main thread by another
// thread that have not taken effect yet, at most; the next one waits for
// the main thread (see MainThreadHandOff). More than a full event channel
// gives (10 events, two each), so that a burst of ordinary size never
// waits.
inline constexpr std::size_t kMaxPendingHandOffs = 32;

// What the credentials prompt returns.
struct Credentials {
  std::string username;
  std::string password;
};

class TrayApp final {
 public:
  // Construct it on the main thread: it makes that thread the one the
  // native layer runs on, before any other thread can hand work over.
  TrayApp();
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;

  std::vector<std::string> Servers;    // server i is item 120 + i
  callback_t Callback;                 // set before Run
  std::atomic<bool> connected{false};  // the state last given to SetConnected
  std::int64_t menu = 0;               // handle of the main menu; 0 until built
  std::string updateString;            // text of the update item; empty when none

  // The menu model. SetConnected may be called from any thread: the label
  // changes on the main thread, in call order with CreateNotification.
  Result<void> Run();
  void SetConnected(bool connected);
  void SetServerList(std::vector<std::string> servers);
  void SetUpdateString(std::string text);
  void Cleanup();
  std::int64_t newTrayMenu();

  // Preferences, main thread. A refused value type is a fatal record (the
  // process ends); only at log level panic does the call return its error.
  // A value the store could not keep returns the store's error (its record
  // is written already); the settings file is then as it was.
  Result<void> SetPreference(std::string_view key, const PreferenceValue& value);
  // "no such preference" for an absent or empty value. Values of any length
  // the settings file can hold are read back whole.
  Result<std::vector<std::uint8_t>> GetPreferenceBytes(std::string_view key);
  // Empty text when the key holds no text; never an error.
  Result<std::string> GetPreferenceString(std::string_view key);
  // The stored 32-bit value widened with its sign, 0 when absent; never an
  // error.
  Result<std::int64_t> GetPreferenceInt(std::string_view key);

  // From any thread: delivered on the main thread, in call order; the call
  // does not wait for the delivery, only, from another thread, for room
  // while kMaxPendingHandOffs label changes and notifications are still to
  // take effect. Once Run has returned, those from another thread are
  // dropped.
  void CreateNotification(std::string_view title, std::string_view text);
  // From now on labels and notifications from other threads are dropped
  // and no caller waits for the main thread. Run does it when its loop
  // ends; a shut-down, which waits for the client event loop, does it
  // first, also when it runs inside the loop. Main thread.
  void CloseHandOff();
  // Main thread.
  void CheckForUpdate();
  // Modal prompts, main thread. After Cancel (or Escape) the credentials are
  // the username passed in and an empty password; the identity password is
  // empty. The error is always none.
  Result<Credentials> PromptForCredentials(std::string_view username);
  Result<std::string> PromptForPassword();

 private:
  // Labels and notifications from other threads; open until Run's loop
  // has ended.
  MainThreadHandOff handoff_{kMaxPendingHandOffs};
};

}  // namespace qirna::vpntray
