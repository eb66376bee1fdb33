// The preferences store: the settings file of the domain "com.qirna.VPN"
// (its path: settings_path.h) in the INI text Qt's QSettings wrote for
// earlier versions (settings_format.h). Every read reads the file again,
// bounded (settings_reader.h); every write replaces the file whole or not
// at all (settings_writer.h), and none is made when the key holds the value
// already. The file holds the sealed profile, so only its owner may read
// it. A symbolic link at its path is read through but never written
// through, and a file that could not be read whole is never replaced: what
// it holds would be lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <QString>

#include "client/tray/vpntray/native.h"
#include "client/tray/vpntray/settings_format.h"
#include "client/tray/vpntray/settings_path.h"
#include "client/tray/vpntray/settings_reader.h"
#include "client/tray/vpntray/settings_writer.h"
#include "common/log/log.h"

namespace qirna::vpntray {
namespace {

// The largest byte value getPreferenceBytes copies.
constexpr std::int32_t kReadBufferSize = 131072;

thread_local std::string t_string;
thread_local std::string t_error;

std::string_view Key(const char* key) {
  return key ? key : "";
}

// Gives a settings file of any other mode 0600. Only a regular file is
// changed: a link, and the file it points to, are left alone. Anything
// else is not even opened (opening a FIFO releases a writer waiting on it,
// opening a device can act); the descriptor is checked again, since the
// name may have been given to something else in between.
void MakePrivate(const std::string& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    ::fchmod(fd, 0600);
  }
  ::close(fd);
}

// The value of the key; none when it is absent or the file cannot be read
// (then with an error record). A file found readable by others is made
// private as it is read, not only at the next write.
std::optional<SettingValue> Read(const char* key) {
  const auto path = SettingsFilePath();
  if (!path) {
    log::Error("error reading preferences: ", path.error());
    return std::nullopt;
  }
  MakePrivate(*path);
  auto text = ReadSettingsFile(*path);
  if (!text) {
    log::Error("error reading preferences: ", text.error());
    return std::nullopt;
  }
  return SettingsText(std::move(*text)).Find(Key(key));
}

// Writes the record and hands the error to the caller, whose copy lives
// until the next failed write on this thread.
const char* Failed(std::string_view record, const Error& error) {
  log::Error(record, error);
  t_error = error.Message();
  return t_error.c_str();
}

// Why a write may not go to the path; none when nothing is there yet or a
// regular file is. A rename over a symbolic link would replace the link,
// which the user put there, so a link is refused, as is anything but a
// regular file.
std::optional<Error> Refusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;  // the write reports the rest
  if (S_ISLNK(st.st_mode)) return Error(path + " is a symbolic link");
  if (!S_ISREG(st.st_mode)) return Error(path + " is not a regular file");
  return std::nullopt;
}

// Stores the value; none, or the error after its record.
const char* Write(const char* key, const SettingValue& value) {
  const auto path = SettingsFilePath();
  if (!path) return Failed("error writing preferences: ", path.error());
  MakePrivate(*path);  // also when nothing is written
  auto text = ReadSettingsFile(*path);
  if (!text) return Failed("not writing preferences: ", text.error());
  SettingsText settings(std::move(*text));
  if (!settings.Set(Key(key), value)) return nullptr;  // stored already
  if (const auto refused = Refusal(*path)) return Failed("not writing preferences: ", *refused);
  // A file past the bound would not be read back at the next start.
  if (settings.Text().size() > kMaxSettingsFileBytes) {
    return Failed("not writing preferences: ",
                  Error("write " + *path + ": larger than the limit of " +
                        std::to_string(kMaxSettingsFileBytes) + " bytes"));
  }
  if (auto written = ReplaceSettingsFile(*path, settings.Text()); !written)
    return Failed("error writing preferences: ", written.error());
  return nullptr;
}

}  // namespace
}  // namespace qirna::vpntray

using qirna::vpntray::kReadBufferSize;
using qirna::vpntray::Read;
using qirna::vpntray::SettingValue;
using qirna::vpntray::Write;

extern "C" {

const char* getPreferenceString(const char* key) {
  auto value = Read(key);
  if (!value || value->kind != SettingValue::Kind::Text) return nullptr;
  qirna::vpntray::t_string = std::move(value->data);
  return qirna::vpntray::t_string.c_str();
}

std::int32_t copyPreferenceBytes(const char* key, void* dest, std::int32_t capacity) {
  const auto value = Read(key);
  if (!value || value->kind != SettingValue::Kind::Bytes || value->data.empty()) return 0;
  // The file's bound keeps a value far below 2 GiB.
  const auto length = static_cast<std::int32_t>(value->data.size());
  std::memcpy(dest, value->data.data(), static_cast<std::size_t>(std::min(length, capacity)));
  return length;
}

std::int32_t getPreferenceBytes(const char* key, void* dest) {
  return copyPreferenceBytes(key, dest, kReadBufferSize);
}

std::int32_t getPreferenceInt(const char* key) {
  // The settings file keeps numbers as text.
  const auto value = Read(key);
  if (!value || value->kind != SettingValue::Kind::Text) return 0;
  bool ok = false;
  const qlonglong n =
      QString::fromUtf8(value->data.data(), static_cast<qsizetype>(value->data.size()))
          .trimmed()
          .toLongLong(&ok);
  return ok ? static_cast<std::int32_t>(n) : 0;
}

const char* setPreferenceString(const char* key, const char* value) {
  return Write(key, SettingValue::Text(value ? value : ""));
}

const char* setPreferenceBytes(const char* key, const void* bytes, std::int32_t count) {
  // A copy: the caller's buffer is free again when this returns.
  return Write(key, SettingValue::Bytes(std::string_view(
                        static_cast<const char*>(bytes),
                        static_cast<std::size_t>(std::max<std::int32_t>(count, 0)))));
}

const char* setPreferenceInt(const char* key, std::int32_t value) {
  return Write(key, SettingValue::Text(std::to_string(value)));
}

}  // extern "C"
