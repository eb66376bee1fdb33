// The cipher-suite name table and the default cipher list.
#include "common/cryptoutil/names.h"

#include <vector>

#include <gtest/gtest.h>

namespace qirna::cryptoutil {
namespace {

// Only exact names map to ids: a lowercased name, an added suffix, a trailing space or an empty
// name all give nullopt.
TEST(CipherSuites, LookupByExactName) {
  Init();
  Init();  // start-up runs once; a second call changes nothing
  struct Case {
    const char* name;
    std::optional<std::uint16_t> id;
  };
  const Case cases[] = {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", 0xcca8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", 0xcca9},
      // Exact texts only.
      {"tls_ecdhe_rsa_with_aes_128_gcm_sha256", std::nullopt},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", std::nullopt},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(c.name), c.id) << c.name;
  // The 19 cases above each find an id and the table holds 19 entries, so the table names exactly
  // these suites.
  EXPECT_EQ(names().size(), 19u);
}

TEST(CipherSuites, DefaultList) {
  Init();
  const auto list = DEFAULT_CIPHERS();
  // By the table above, the order is the AES-256-GCM suites, then ChaCha20-Poly1305, then
  // AES-128-GCM, with ECDSA before RSA in each pair.
  EXPECT_EQ(std::vector<std::uint16_t>(list.begin(), list.end()),
            (std::vector<std::uint16_t>{0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc02b, 0xc02f}));
  // Every default suite is one the table names.
  for (const auto id : list) {
    bool named = false;
    // Scans every name and id pair; named stays true once any pair matches.
    for (const auto& [name, value] : names()) named = named || value == id;
    EXPECT_TRUE(named) << std::hex << id;
  }
}

}  // namespace
}  // namespace qirna::cryptoutil
