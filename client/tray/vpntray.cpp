// The tray application's main module: the globals that start-up wires, the
// click dispatcher, profile import and encrypted storage, and the client
// event loop, and the entry with its start-up, shut-down and exit handler.
// Its log records carry the prefix "vpntray".
#include "client/tray/vpntray.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/tray/instance_lock.h"
#include "client/tray/unhandled_failure.h"
#include "client/tray/vpntray/display.h"
#include "client/tray/vpntray/mainthread.h"
#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/signal_bridge.h"
#include "client/vpnctk/config.h"
#include "client/vpnctk/platform/platform.h"
#include "client/vpnctk/protocols/protocols.h"
#include "client/vpnctk/store.h"
#include "client/vpnctk/vpnctk.h"
#include "common/base/escape.h"
#include "common/base/input_text.h"
#include "common/base/read_file.h"
#include "common/base/utf8.h"
#include "common/errors/errors.h"
#include "common/event/event.h"
#include "common/log/log.h"

namespace qirna::tray {

std::unique_ptr<vpntray::TrayApp> trayapp;
std::shared_ptr<agent::ClientAgent> client;
std::shared_ptr<crypt::Cryptor> cryptor;
std::shared_ptr<profile::VPNProfile> currentProfile;
std::atomic<bool> disconnectable{false};

namespace {

void Notify(std::string_view text) {
  trayapp->CreateNotification(vpnctk::ProductName, text);
}

// Texts the helper sends, as a notification or a record shows them.
std::string HelperText(std::string_view text) {
  return CutText(text, kMaxHelperText);
}

// The event's text form with the helper's texts in it cut: the form of an
// event with a 15 MiB message would make a record as large.
std::string EventText(const event::VPNStatusEvent& e) {
  const bool long_error = e.Error && e.Error->Err.size() > kMaxHelperText;
  if (e.Type.size() <= kMaxHelperText && !long_error) return e.String();
  event::VPNStatusEvent shown;
  shown.Time = e.Time;
  shown.Type = HelperText(e.Type);
  shown.Fatal = e.Fatal;
  shown.Status = e.Status;
  if (e.Error)
    shown.Error = std::make_shared<const errors::VPNError>(
        errors::VPNError{HelperText(e.Error->Type), HelperText(e.Error->Err)});
  return shown.String();
}

// The menu shows the server as a label, which ends at a NUL and shows other
// control characters in ways of its own, while Connect sends the text
// whole: a server text with a control character is refused, so that what
// the menu shows is what Connect sends.
Result<void> CheckServerText(std::string_view server) {
  for (std::size_t i = 0; i < server.size();) {
    char32_t rune = 0;
    const std::size_t n = DecodeRune(server, i, rune);
    if (n == 0) {
      ++i;  // the profile reader lets no such byte through
      continue;
    }
    if (rune < 0x20 || (rune >= 0x7F && rune <= 0x9F)) {
      return Fail(Error(fmt::format("server {} holds a control character",
                                    escape::Quoted(CutInput(server), escape::kPrintable))));
    }
    i += n;
  }
  return {};
}

// A profile is stored sealed (nonce, ciphertext as long as its JSON, tag),
// and the preferences give back at most kMaxStoredProfileBytes: a profile
// whose sealed form would be longer is refused rather than accepted for one
// run and lost at the next start.
Result<void> CheckStorable(const profile::VPNProfile& p) {
  auto json = p.JSON();
  if (!json) return Fail(json.error());
  const std::size_t sealed = crypt::kNonceSize + json->size() + crypt::kTagSize;
  if (sealed > kMaxStoredProfileBytes) {
    return Fail(
        Error(fmt::format("encrypted profile of {} bytes is larger than the limit of {} bytes",
                          sealed, kMaxStoredProfileBytes)));
  }
  return {};
}

// The Connect/Disconnect item: one item for both directions.
void ConnectOrDisconnect() {
  if (disconnectable.load()) {
    // The label and the flag follow the helper's status events.
    client->Disconnect(false);
    return;
  }
  if (!currentProfile) {
    Notify("A configuration profile must first be imported");
    return;
  }
  if (auto connected = client->ConnectProfile(currentProfile.get()); !connected)
    Notify(fmt::format("VPN start error: {}", HelperText(connected.error().Message())));
}

void ImportProfile(const std::string& path) {
  if (path.empty()) return;  // the open panel was cancelled
  auto imported = importProfile(path);
  if (!imported) {
    Notify(fmt::format("Profile is invalid or corrupt: {}", imported.error().Message()));
    return;
  }
  // Current before it is stored: a failed store still serves this run.
  currentProfile = std::make_shared<profile::VPNProfile>(std::move(*imported));
  if (auto saved = saveProfile(*currentProfile); !saved)
    log::Error("error saving profile: ", saved.error());
  trayapp->SetServerList({currentProfile->Server});
  Notify("Profile successfully imported");
}

bool IsAuthenticationFailure(const errors::VPNError* error) {
  return error && error->Type == errors::ErrAuthenticationFailed.Type &&
         error->Err == errors::ErrAuthenticationFailed.Err;
}

}  // namespace

void onItemClicked(std::int64_t itemid, vpntray::Params* params) {
  switch (itemid) {
    case vpntray::ItemConnect:
      ConnectOrDisconnect();
      break;
    case vpntray::ItemCheckUpdate:
      trayapp->CheckForUpdate();
      break;
    case vpntray::ItemMeasurePing:
      trayapp->CreateNotification(SettingTitle, "ping");
      break;
    case vpntray::ItemRunOnStartup:
      trayapp->CreateNotification(SettingTitle, "run on startup");
      break;
    case vpntray::ItemImportProfile:
      ImportProfile(params ? params->FilePath : std::string());
      break;
    default:
      // Quit and Open Log File were carried out by the tray; a server item
      // selects nothing: Connect uses the profile's own server.
      break;
  }
}

Result<profile::VPNProfile> importProfile(std::string_view path) {
  auto data = ReadRegularFile(path, kMaxProfileFileBytes);
  if (!data) {
    log::Error("read profile: ", data.error());
    return Fail(data.error());
  }
  auto parsed = profile::Parse(*data);
  if (!parsed) {
    log::Error("parse profile: ", parsed.error());
    return Fail(parsed.error());
  }
  profile::VPNProfile p = std::move(*parsed);
  // Refused before anything is shown or asked.
  if (auto shown = CheckServerText(p.Server); !shown) return Fail(shown.error());
  if (auto storable = CheckStorable(p); !storable) return Fail(storable.error());
  log::Info("using configuration profile: ", path);

  // Credentials first, then the identity password: never the other order.
  if (p.Password.empty()) {
    auto credentials = trayapp->PromptForCredentials(p.Username);
    if (!credentials) return Fail(credentials.error());
    // Both, always: after Cancel the username is the one passed in and the
    // password is empty.
    p.Username = std::move(credentials->username);
    p.Password = std::move(credentials->password);
  }
  if (!p.EncodedClientPKCS12.empty() && p.ClientPKCS12Password.empty()) {
    auto password = trayapp->PromptForPassword();
    if (!password) return Fail(password.error());
    p.ClientPKCS12Password = std::move(*password);
  }
  if (!p.IsValid()) return Fail(errors::ErrInvalidProfile.AsError());
  // What was typed is stored too.
  if (auto storable = CheckStorable(p); !storable) return Fail(storable.error());
  return p;
}

Result<void> saveProfile(const profile::VPNProfile& p) {
  auto json = p.JSON();
  if (!json) return Fail(json.error());
  auto sealed = cryptor->Encrypt(*json, {});
  if (!sealed) return Fail(sealed.error());
  return trayapp->SetPreference(ProfileDataKey,
                                std::vector<std::uint8_t>(sealed->begin(), sealed->end()));
}

Result<profile::VPNProfile> getSavedProfile() {
  auto stored = trayapp->GetPreferenceBytes(ProfileDataKey);
  if (!stored) return Fail(stored.error());
  auto json = cryptor->Decrypt(
      std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()), {});
  if (!json) return Fail(json.error());
  return profile::Parse(*json);
}

void clientEventLoop(std::atomic<bool>& done, Channel<bool>& doneChan) {
  // Asked for once; the channel lives as long as this reference.
  const std::shared_ptr<rpc::EventChannel> events = client->EventChan();
  for (;;) {
    auto received = events->Receive();
    if (!received) {
      // The channel was closed: no Shutdown can come any more, so the
      // shut-down must not wait for one.
      doneChan.Close();
      break;
    }
    const event::VPNStatusEvent& e = *received;
    log::Info("client event: ", EventText(e));
    if (e.Type != event::StatusEventType) continue;

    switch (e.Status) {
      case event::VPNStatus::Disconnected:
        disconnectable.store(false);
        trayapp->SetConnected(false);
        Notify("VPN is now disconnected");
        break;
      case event::VPNStatus::Connecting:
        disconnectable.store(true);
        Notify("Establishing VPN connection...");
        trayapp->SetConnected(true);
        break;
      case event::VPNStatus::Connected:
        disconnectable.store(true);
        trayapp->SetConnected(true);
        Notify("VPN is now connected");
        break;
      case event::VPNStatus::Reasserting:
        Notify("VPN connection lost, reconnecting...");
        break;
      case event::VPNStatus::Shutdown:
        if (done.load()) {
          doneChan.Send(true);
          log::Info("client event loop finished");
          return;
        }
        break;
      case event::VPNStatus::Error:
        disconnectable.store(false);
        trayapp->SetConnected(false);
        if (IsAuthenticationFailure(e.Error.get()))
          Notify("VPN authentication failed");
        else
          Notify(fmt::format("Fatal error: {}", e.Error ? HelperText(e.Error->Err) : "<nil>"));
        break;
      default:
        break;  // Invalid, Initializing, Disconnecting and unknown states
    }
  }
  log::Info("client event loop finished");
}

// --- Start-up and shut-down ---

namespace {

std::chrono::milliseconds g_exitWait = std::chrono::seconds(60);
std::chrono::milliseconds g_failureWait = std::chrono::seconds(5);

constexpr std::string_view kProductVersionKey = "ProductVersion";

// Ends the process at once: the polling and reader threads are still
// running, so no static destructor may run under them.
[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// The installation and start failure paths: the record, a notification,
// a wait so that the user can see it, status 1.
[[noreturn]] void FailStartUp(std::string_view record, std::string_view notification,
                              const Error& error) {
  log::Error(record, error);
  Notify(fmt::format("{}{}", notification, error.Message()));
  std::this_thread::sleep_for(g_failureWait);
  EndProcess(1);
}

void InstallHelper() {
  if (auto installed = platform::InstallHelper(); !installed) {
    FailStartUp(
        "failed to install helper: ", "Helper tool installation failed: ", installed.error());
  }
  trayapp->SetPreference(kProductVersionKey, std::string(vpnctk::ProductVersion));
}

// Installs the helper when it is missing, and again when the version that
// installed it last is not this one (a plain byte comparison: a higher
// recorded version is replaced too).
void EnsureHelper() {
  if (!platform::IsHelperInstalled()) {
    InstallHelper();
    return;
  }
  const std::string installed = trayapp->GetPreferenceString(kProductVersionKey).value_or("");
  log::Info("installed version: ", installed);
  log::Info("current version: ", vpnctk::ProductVersion);
  if (installed == vpnctk::ProductVersion) return;
  log::Info("going to upgrade helper");
  InstallHelper();
}

// One client per user: a second one ends at once, before it touches the
// display, the helper or the preferences. Without a runtime directory, or
// when its lock file cannot be used, the client runs unchecked: a broken
// lock must not keep the VPN client from starting.
void TakeInstanceLock() {
  const auto path = InstanceLock::DefaultPath();
  if (!path) {
    log::Warn("not checking for another running client: XDG_RUNTIME_DIR is not set");
    return;
  }
  auto taken = InstanceLock::Take(*path);
  if (!taken) {
    log::Warn("not checking for another running client: ", taken.error());
    return;
  }
  if (!*taken) {
    log::Info(vpnctk::ProductName, " is already running for this user: ", *path, " is locked");
    EndProcess(0);
  }
  // Held until the process ends.
  new InstanceLock(std::move(**taken));
}

// The shut-down hand-off with clientEventLoop; it outlives Main, since the
// loop's thread is never joined.
std::atomic<bool> g_done{false};
Channel<bool> g_doneChan(0);

// The shut-down sequence, on the main thread, once the run loop no longer
// runs: when the helper still has a connection in place, it is dropped
// with force and the wait lasts until the helper reports Shutdown. A failed
// call raises its failure, for the exit handler.
void ShutDown() {
  // The wait below is for the event loop's hand-off, which comes after the
  // labels and notifications of the disconnect: from here on the loop must
  // not wait for the main thread to take them. (Run has closed it already
  // when its loop ended; a shut-down from inside the loop closes it here.)
  trayapp->CloseHandOff();
  g_done.store(true);
  if (common::ConnectionInPlace(client->Status())) {
    log::Info("exiting, but client still connected");
    client->Disconnect(true);
    log::Info("waiting for disconnect state");
    g_doneChan.Receive();
  }
  log::Info("exiting now");
}

// The end from inside the run loop, where the loop cannot be left first:
// the display is gone, or a dialog's loop runs inside a click, which must
// not resume (a prompt ended that way reads as cancelled, and the import
// would go on to store a profile without its password). The same shut-down
// as after the loop, then the end with `status`.
[[noreturn]] void EndFromRunLoop(int status) {
  try {
    ShutDown();
  } catch (...) {
    handleExit(std::current_exception());
  }
  EndProcess(status);
}

// SIGTERM (the session ends), SIGINT and SIGHUP: the same end as Quit.
void EndOnSignal(int signal) {
  log::Info("shutting down on SIG", ::sigabbrev_np(signal));
  if (vpntray::InNestedLoop()) EndFromRunLoop(0);
  die();
}

// Qt's exit on a broken X connection lands here, inside the run loop: the
// helper is still there, so a connection in place is dropped as at Quit.
void EndOnDisplayLost() {
  log::Error("lost the connection to the display");
  EndFromRunLoop(1);
}

void StartUpAndRun() {
  TakeInstanceLock();
  // Before any helper work: a client that cannot show itself must not have
  // installed or started the helper, or be holding a Poll, when it ends.
  vpntray::OpenDisplay();

  trayapp = std::make_unique<vpntray::TrayApp>();  // binds the main thread
  trayapp->Servers = {"test"};
  trayapp->Callback = onItemClicked;

  cryptor = crypt::NewMacCryptor();

  static vpnctk::ConfigRegistry registry;
  registry.Set("vpn.no_route", true);
  registry.Set("log.level", "debug");
  vpnctk::SetConfigStore(registry);
  vpnctk::Config.Reload();

  EnsureHelper();

  auto info = platform::StartHelper();
  if (!info) FailStartUp("failed to start helper: ", "Helper tool start failed: ", info.error());
  // The password is a secret: it never reaches the log.
  log::Debug("startInfo: ", info->ManagementSocket, "<redacted>");

  client = agent::New();
  if (auto started = client->Start(*info); !started) {
    log::Fatal(fmt::format("{} start error: ", vpnctk::ProductName), started.error());
    throw Exit{2};  // only reached at log level panic
  }

  if (auto saved = getSavedProfile(); !saved) {
    log::Error("error loading saved profile: ", saved.error());
  } else {
    log::Info("loaded saved profile: ", *saved);
    currentProfile = std::make_shared<profile::VPNProfile>(std::move(*saved));
  }

  std::thread(clientEventLoop, std::ref(g_done), std::ref(g_doneChan)).detach();

  // From here on the helper may hold a connection for this client. Until
  // now a signal ends the process as it always does: a start-up that hangs
  // on the helper must still give way to Ctrl-C.
  vpntray::SignalBridge signalBridge({SIGTERM, SIGINT, SIGHUP}, EndOnSignal);
  vpntray::SetDisplayLostHandler(EndOnDisplayLost);
  trayapp->Run();
  ShutDown();
}

}  // namespace

void init() {
  static std::once_flag once;
  // The logger, the toolkit's settings and channel and the compiled patterns
  // are made by their modules' static start-up before main; the service-side
  // tables (cipher suites, routing table, traffic counters) here, in order.
  std::call_once(once, [] { protocols::Init(); });
}

void Main() {
  EndUnhandledFailures();
  try {
    StartUpAndRun();
  } catch (...) {
    handleExit(std::current_exception());
  }
}

void handleExit(std::exception_ptr failure) {
  if (!failure) return;
  std::this_thread::sleep_for(g_exitWait);
  try {
    std::rethrow_exception(failure);
  } catch (const Exit& e) {
    EndProcess(static_cast<int>(e.Code));
  } catch (...) {
  }
  // Raised again, nothing would handle it: the end of an unhandled failure.
  EndUnhandled(failure);
}

void SetWaitsForTesting(std::chrono::milliseconds exit_wait,
                        std::chrono::milliseconds failure_wait) {
  g_exitWait = exit_wait;
  g_failureWait = failure_wait;
}

}  // namespace qirna::tray
