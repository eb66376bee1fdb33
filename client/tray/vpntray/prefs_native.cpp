// The preferences store: QSettings for the domain "com.qirna.VPN", in the
// user's configuration directory ($XDG_CONFIG_HOME/com.qirna.VPN.conf).
// Every read opens the store again (QSettings rereads a file that changed
// on disk) and every write is synchronised before it returns. The file
// holds the sealed profile, so only its owner may read it. A symbolic link
// at its path is read through but never written through: Qt would replace
// the file it points to, whatever that is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QString>
#include <QVariant>

#include "client/tray/vpntray/native.h"
#include "common/log/log.h"

namespace qirna::vpntray {
namespace {

constexpr char kDomain[] = "com.qirna.VPN";
// The largest byte value getPreferenceBytes copies.
constexpr std::int32_t kReadBufferSize = 131072;

thread_local std::string t_string;

QSettings Store() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(kDomain));
}

QString Key(const char* key) {
  return QString::fromUtf8(key ? key : "");
}

// Gives a settings file of any other mode 0600. Only a regular file is
// changed: a link, and the file it points to, are left alone.
void MakePrivate(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) {
    ::fchmod(fd, 0600);
  }
  ::close(fd);
}

// A value of the store, opened anew; a file found readable by others is
// made private as it is opened, not only at the next write.
QVariant Read(const char* key) {
  QSettings store = Store();
  MakePrivate(QFile::encodeName(store.fileName()));
  return store.value(Key(key));
}

// Whether a write may go to the path: nothing there yet, or a regular file.
// Qt's save replaces the file a symbolic link points to, so a link is
// refused, as is anything but a regular file.
bool MayWrite(const QByteArray& path) {
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) return true;  // Qt reports the rest
  if (S_ISLNK(st.st_mode)) {
    log::Error("not writing preferences: ", path.toStdString(), " is a symbolic link");
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    log::Error("not writing preferences: ", path.toStdString(), " is not a regular file");
    return false;
  }
  return true;
}

// Qt writes the file through a temporary file that takes the old file's
// mode, or the umask's for a new file: create it private before the first
// write, and keep it so after each one. The path is checked before the
// store holds a change, since QSettings writes its changes out when it goes.
void Write(const char* key, const QVariant& value) {
  QSettings store = Store();
  const QByteArray path = QFile::encodeName(store.fileName());
  if (!MayWrite(path)) return;
  QDir().mkpath(QFileInfo(store.fileName()).absolutePath());
  // O_EXCL creates no file through a link placed here meanwhile.
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  MakePrivate(path);
  store.setValue(Key(key), value);
  store.sync();
  MakePrivate(path);
}

}  // namespace
}  // namespace qirna::vpntray

using qirna::vpntray::kReadBufferSize;
using qirna::vpntray::Read;
using qirna::vpntray::Write;

extern "C" {

const char* getPreferenceString(const char* key) {
  const QVariant value = Read(key);
  switch (value.typeId()) {
    case QMetaType::QString:
    // Numbers read as their text.
    case QMetaType::Int:
    case QMetaType::LongLong:
      break;
    default:
      return nullptr;
  }
  qirna::vpntray::t_string = value.toString().toUtf8().toStdString();
  return qirna::vpntray::t_string.c_str();
}

std::int32_t copyPreferenceBytes(const char* key, void* dest, std::int32_t capacity) {
  const QVariant value = Read(key);
  if (value.typeId() != QMetaType::QByteArray) return 0;
  const QByteArray bytes = value.toByteArray();
  if (bytes.isEmpty()) return 0;
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::memcpy(dest, bytes.constData(), static_cast<std::size_t>(std::min(length, capacity)));
  return length;
}

std::int32_t getPreferenceBytes(const char* key, void* dest) {
  return copyPreferenceBytes(key, dest, kReadBufferSize);
}

std::int32_t getPreferenceInt(const char* key) {
  const QVariant value = Read(key);
  bool ok = false;
  qlonglong n = 0;
  switch (value.typeId()) {
    case QMetaType::QString:  // the settings file keeps numbers as text
      n = value.toString().trimmed().toLongLong(&ok);
      break;
    case QMetaType::Int:
    case QMetaType::LongLong:
      n = value.toLongLong(&ok);
      break;
    default:
      break;
  }
  return ok ? static_cast<std::int32_t>(n) : 0;
}

void setPreferenceString(const char* key, const char* value) {
  Write(key, QString::fromUtf8(value ? value : ""));
}

void setPreferenceBytes(const char* key, const void* bytes, std::int32_t count) {
  // A copy: the caller's buffer is free again when this returns.
  Write(key, QByteArray(static_cast<const char*>(bytes), std::max<std::int32_t>(count, 0)));
}

void setPreferenceInt(const char* key, std::int32_t value) {
  Write(key, static_cast<qlonglong>(value));
}

}  // extern "C"
