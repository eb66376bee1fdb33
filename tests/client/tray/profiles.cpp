// Profile files for the tray application's tests.
#include "tests/client/tray/profiles.h"

#include "common/profile/base64.h"
#include "tests/common/profile/fixtures.h"

namespace qirna::vpntray::testing {

// Builds the valid profile as a JSON object; the encoded CA and identity are made on the first
// call and reused.
nlohmann::ordered_json ValidProfile() {
  using namespace qirna::testing;
  // Built once per process from the shared CA certificate in DER form; later calls reuse the same
  // base64 text.
  static const std::string ca = profile::base64::Encode(CertificateDER(SharedCA().cert));
  // Archive of the shared EC identity: the certificate and the key as two entries, sealed with
  // kIdentityPassword and base64-encoded once.
  static const std::string identity = [] {
    ArchiveOptions options;
    options.password = kIdentityPassword;
    return profile::base64::Encode(MakeArchive(
        {{SharedECIdentity().cert, nullptr}, {nullptr, SharedECIdentity().key}}, options));
  }();
  // A new object on each call, so a test may change or drop keys without affecting other tests.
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

}  // namespace qirna::vpntray::testing
