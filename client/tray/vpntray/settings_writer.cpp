// The whole-or-nothing replacement of the settings file.
#include "client/tray/vpntray/settings_writer.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/base/errno_text.h"
#include "common/base/replace_file.h"

namespace qirna::vpntray {
namespace {

// Makes the directory and those above it that are missing, mode 0700.
Result<void> MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  const std::size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = MakeDirectories(dir.substr(0, slash)); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail("mkdir " + dir + ": " + ErrnoText(errno));
  return {};
}

}  // namespace

Result<void> ReplaceSettingsFile(const std::string& path, std::string_view content) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  if (auto made = MakeDirectories(dir); !made) return made;
  return ReplaceFile(path, content, 0600);
}

}  // namespace qirna::vpntray
