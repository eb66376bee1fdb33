// The bounded read of the settings file.
#include "client/tray/vpntray/settings_reader.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/base/read_file.h"

namespace qirna::vpntray {

Result<std::string> ReadSettingsFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  return ReadRegularFile(path, kMaxSettingsFileBytes);
}

}  // namespace qirna::vpntray
