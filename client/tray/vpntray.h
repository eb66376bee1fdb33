// The tray application's main module: its process-wide objects, the click
// dispatcher, profile import and encrypted storage, and the client event
// loop. Start-up (main) fills the globals, registers onItemClicked as the
// tray's callback, loads the saved profile and starts clientEventLoop on a
// thread of its own before it runs the tray.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>

#include "client/tray/vpntray/trayapp.h"
#include "client/vpnctk/agent/agent.h"
#include "common/base/channel.h"
#include "common/base/error.h"
#include "common/base/input_text.h"
#include "common/crypt/crypt.h"
#include "common/profile/profile.h"

namespace qirna::tray {

// The application's globals: empty until start-up sets them.
//
// The tray model; constructed on the main thread (it binds the native layer
// to it). Used from the main thread, and by clientEventLoop for labels and
// notifications, which it hands to the main thread itself.
extern std::unique_ptr<vpntray::TrayApp> trayapp;
// The road to the helper; set before clientEventLoop starts.
extern std::shared_ptr<agent::ClientAgent> client;
// Seals and opens the stored profile; main thread.
extern std::shared_ptr<crypt::Cryptor> cryptor;
// The profile a Connect click uses; none until one is loaded or imported.
// Main thread only.
extern std::shared_ptr<profile::VPNProfile> currentProfile;
// Set while a connection is being made or is up, so that the Connect item
// disconnects. Written by clientEventLoop, read by clicks.
extern std::atomic<bool> disconnectable;

// The preference that holds the sealed profile.
inline constexpr std::string_view ProfileDataKey = "ProfileData";
// Title of the answers to the two setting items.
inline constexpr std::string_view SettingTitle = "VPN Setting";

// The largest sealed profile ("ProfileData") that the preferences give back
// at the next start. The import refuses a profile whose sealed form (12-byte
// nonce, its JSON, 16-byte tag) would be larger.
inline constexpr std::size_t kMaxStoredProfileBytes = 131072;
// The largest profile file the import reads; a larger one is refused before
// anything is read. Twice the largest storable profile: room for white space
// and keys the client does not keep, while the profile itself must still
// fit kMaxStoredProfileBytes.
inline constexpr std::size_t kMaxProfileFileBytes = 2 * kMaxStoredProfileBytes;
// The most bytes of a text from the helper (an error message, an event's
// type) that a notification or a record shows; a longer one is cut at a
// whole UTF-8 character and followed by "...".
inline constexpr std::size_t kMaxHelperText = kMaxShownText;

// The tray's click callback (vpntray::callback_t); main thread.
void onItemClicked(std::int64_t itemid, vpntray::Params* params);

// Reads, parses and completes the profile file at `path`, asking for the
// credentials and then the identity password when the file lacks them.
// Only a regular file of at most kMaxProfileFileBytes is read. A server text
// with a control character, or a profile too large to be stored, is refused
// with an error saying so; ErrInvalidProfile when the completed profile
// cannot be used.
Result<profile::VPNProfile> importProfile(std::string_view path);
// Seals the profile's JSON with `cryptor` and stores it as "ProfileData".
Result<void> saveProfile(const profile::VPNProfile& profile);
// The stored profile; "no such preference" when none was ever stored.
Result<profile::VPNProfile> getSavedProfile();

// A failure value that asks the exit handler to end the process with Code.
struct Exit {
  std::int64_t Code = 0;
};

// Module start-up of everything the application uses, each module once and
// after the modules it depends on. A second call does nothing.
void init();

// The application's entry, on the process's main thread: start-up, the tray's
// run loop, shut-down. Returns once the shut-down is over; a failure on the
// way reaches handleExit, which ends the process itself. SIGTERM, SIGINT and
// SIGHUP once the run loop runs, and the loss of the display, lead to the
// same shut-down and end the process themselves. A second client of the
// same user ends at once with status 0; one that cannot open a display with
// status 1.
void Main();

// The exit handler: with a failure in flight it waits (60 s), then ends the
// process with an Exit's Code, or, for any other failure, as a failure that
// nothing handles (status 2, EndUnhandled). Without one it returns.
void handleExit(std::exception_ptr failure);

// The waits of the exit handler (60 s) and of the installation and start
// failure paths (5 s). For tests only.
void SetWaitsForTesting(std::chrono::milliseconds exit_wait,
                        std::chrono::milliseconds failure_wait);

// Turns the helper's status events into the Connect/Disconnect label, the
// disconnectable flag and notifications. Once `done` is set, a Shutdown
// event is handed to the shut-down on `doneChan` and the loop ends. Runs on
// a thread of its own.
void clientEventLoop(std::atomic<bool>& done, Channel<bool>& doneChan);

}  // namespace qirna::tray
