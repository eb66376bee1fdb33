/*
 * Makes a uniquely named directory under /tmp with mkdtemp and removes it recursively on
 * destruction, ignoring errors. RunScratchDir reuses a directory already named in an environment
 * variable, or makes and owns one and publishes its path there for processes started later.
 */
#include "tests/support/testing/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qirna::testing {

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/qirna-test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RunScratchDir::RunScratchDir(const char* variable) {
  if (const char* inherited = std::getenv(variable)) {
    path_ = inherited;
    return;
  }
  // Only the process that made the directory owns it, so only that process removes it.
  owned_.emplace();
  path_ = owned_->Path();
  ::setenv(variable, path_.c_str(), 1);
}

std::string ScratchDir::PathOf(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

std::string ScratchDir::Write(std::string_view name, std::string_view bytes) const {
  std::string path = PathOf(name);
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace qirna::testing
