// Profile files for the tray application's tests.
#include "tests/client/tray/profiles.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/profile/base64.h"
#include "tests/common/profile/fixtures.h"

namespace qirna::vpntray::testing {

nlohmann::ordered_json ValidProfile() {
  using namespace qirna::testing;
  static const std::string ca = profile::base64::Encode(CertificateDER(SharedCA().cert));
  static const std::string identity = [] {
    ArchiveOptions options;
    options.password = kIdentityPassword;
    return profile::base64::Encode(MakeArchive(
        {{SharedECIdentity().cert, nullptr}, {nullptr, SharedECIdentity().key}}, options));
  }();
  return {
      {"ca", ca},
      {"pkcs12", identity},
      {"pkcs12_password", kIdentityPassword},
      {"username", "bob"},
      {"password", "hunter2"},
      {"token", "t0k3n"},
      {"server", kServer},
      {"server_list_url", "https://example.com/servers"},
      {"server_ping_count", 3},
  };
}

ScratchDir::ScratchDir() {
  char dir[] = "/tmp/qirna-tray-test.XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  path_ = dir;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = path_ + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

}  // namespace qirna::vpntray::testing
