// The preferences store: QSettings for the domain "com.qirna.VPN", in the
// user's configuration directory ($XDG_CONFIG_HOME/com.qirna.VPN.conf).
// Every read opens the store again (QSettings rereads a file that changed
// on disk) and every write is synchronised before it returns. The file
// holds the sealed profile, so only its owner may read it.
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

// Qt writes the file through a temporary file that takes the old file's
// mode, or the umask's for a new file: create it private before the first
// write, and keep it so after each one.
void MakePrivate(const QString& fileName) {
  const QByteArray path = QFile::encodeName(fileName);
  if (::access(path.constData(), F_OK) != 0) {
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::chmod(path.constData(), 0600);
}

void Write(const char* key, const QVariant& value) {
  QSettings store = Store();
  MakePrivate(store.fileName());
  store.setValue(Key(key), value);
  store.sync();
  ::chmod(QFile::encodeName(store.fileName()).constData(), 0600);
}

}  // namespace
}  // namespace qirna::vpntray

using qirna::vpntray::Key;
using qirna::vpntray::kReadBufferSize;
using qirna::vpntray::Store;
using qirna::vpntray::Write;

extern "C" {

const char* getPreferenceString(const char* key) {
  const QVariant value = Store().value(Key(key));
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
  const QVariant value = Store().value(Key(key));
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
  const QVariant value = Store().value(Key(key));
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
