// The tray application's main module: the globals that start-up wires, the
// click dispatcher, profile import and encrypted storage, and the client
// event loop. Its log records carry the prefix "vpntray".
#include "client/tray/vpntray.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/vpnctk/vpnctk.h"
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

// "open /x.qirnaprofile: no such file or directory", as file errors read
// elsewhere in the system.
Error FileError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error(fmt::format("{} {}: {}", op, path, reason));
}

Result<std::string> ReadFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FileError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(FileError("read", path, err));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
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
    Notify(fmt::format("VPN start error: {}", connected.error().Message()));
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
  auto data = ReadFile(path);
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
    log::Info("client event: ", e);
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
          Notify(fmt::format("Fatal error: {}", e.Error ? e.Error->Err : "<nil>"));
        break;
      default:
        break;  // Invalid, Initializing, Disconnecting and unknown states
    }
  }
  log::Info("client event loop finished");
}

}  // namespace qirna::tray
