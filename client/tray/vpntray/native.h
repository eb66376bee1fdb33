// The native layer of the tray, on Qt: the status item and its menus,
// dialogs, notifications, preferences and the update check. A flat C
// interface, called on the main thread (createNotification also before the
// application object exists). Texts passed in are NUL-terminated and owned
// by the caller; they are read as UTF-8. Texts handed back stay valid until
// the next call of the same function on the same thread; callers copy them
// at once.
#pragma once

#include <cstdint>

class QAction;

extern "C" {

// One entry of a menu as the tray model describes it. The record table keeps
// `label` by reference for the life of the process.
typedef struct {
  std::int32_t itemid;  // the item's tag
  const char* label;
  std::int32_t submenu;  // handle of the item's submenu, or -1
  bool hasCheckbox;      // a click toggles the item's check mark
  bool isDisabled;
  bool isSeparator;  // the other fields then play no part
} menuitem_t;

// What a prompt returns. A prompt writes the fields only when the user
// confirms; a cancelled prompt leaves the record as it was.
typedef struct {
  const char* username;
  const char* password;
} credentials_t;

// Defined by the tray model: every click the layer can match to a record.
void eventCallback(std::int64_t itemid, bool checked);

// Where the layer reports the clicks it matches to a record. The tray model
// points it at eventCallback when it starts (TrayApp::Run); until something
// is installed, clicks are matched and checked but reported to no one.
typedef void (*click_receiver_t)(std::int64_t itemid, bool checked);
void setClickReceiver(click_receiver_t receiver);

// Creates the application object on first use and starts empty menu tables.
void initNSApp(void);

// Builds a menu from `count` records (count first; below 1 an empty menu),
// appends the records to the record table, and returns the menu's handle.
std::int32_t newMenuFromItems(std::int32_t count, const menuitem_t* items);
// The first top-level item of the menu with the tag; null when none.
QAction* findMenuItem(std::int32_t menu, std::int32_t tag);
void setMenuItemText(std::int32_t menu, std::int32_t tag, const char* text);
// Hangs menu `submenu` under the top-level item with the tag.
void updateServerList(std::int32_t menu, std::int32_t submenu, std::int32_t tag);
void removeMenuItem(std::int32_t menu, std::int32_t tag);
// Inserts an item with `tag` and `text` directly above the item with
// `beforeTag`. The new item has no record: clicks on it report nothing.
void insertUpdateString(std::int32_t menu, std::int32_t beforeTag, std::int32_t tag,
                        const char* text);

// Shows the status item with the menu and runs the event loop until the
// application quits. A failure thrown by a click or by work handed to the
// main thread ends the loop and is rethrown from here.
void runTrayIcon(const char* title, const char* appImage, const char* trayImage, std::int32_t menu);
// Asks the application to quit; runTrayIcon then returns.
void die(void);

// The open panel for a configuration profile: its path, or null when the
// user cancelled.
const char* openFileDialog(void);
// Modal prompts; on "Save"/"Decrypt" they fill the record.
void promptForCredentials(credentials_t* credentials);
void promptForPassword(credentials_t* credentials);
// Hands a notification to the installed sender, by default the desktop's
// notification service; no service, no bus: nothing happens and nothing is
// reported.
void createNotification(const char* title, const char* text);
// How createNotification sends; null puts the desktop's service back.
typedef void (*notification_sender_t)(const char* title, const char* text);
void setNotificationSender(notification_sender_t sender);
// Linux has no software-update framework: says so on standard output.
void checkForUpdate(void);

// Preferences of the domain "com.qirna.VPN", kept in a settings file that
// only its owner may read. Every read reads the file again; a file that
// cannot be read (not a regular file, too large) reads as holding nothing,
// after an error record.
const char* getPreferenceString(const char* key);
// Copies up to 131,072 bytes of the byte value into `dest` and returns its
// full length; 0 when there is none or it is empty.
std::int32_t getPreferenceBytes(const char* key, void* dest);
// The same with the caller's capacity, so that longer values can be read.
std::int32_t copyPreferenceBytes(const char* key, void* dest, std::int32_t capacity);
std::int32_t getPreferenceInt(const char* key);
// Each write replaces the settings file whole, synced, or leaves it as it
// was; none is made when the key holds the value already. Null once the
// value is stored; otherwise the error's text, after an error record that
// says it (valid until the next failed write on the calling thread).
const char* setPreferenceString(const char* key, const char* value);
const char* setPreferenceBytes(const char* key, const void* bytes, std::int32_t count);
const char* setPreferenceInt(const char* key, std::int32_t value);

}  // extern "C"
