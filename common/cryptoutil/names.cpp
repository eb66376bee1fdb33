// The cipher-suite name table and the default suite list.
#include "common/cryptoutil/names.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace qirna::cryptoutil {
namespace {

std::unordered_map<std::string, std::uint16_t> g_names;
std::vector<std::uint16_t> g_default_ciphers;
std::once_flag g_init;

// Identifiers from the TLS cipher-suite registry. The two ChaCha20-Poly1305
// names carry no "_SHA256" suffix: callers look them up by these texts.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 19> kSuites = {{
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
}};

constexpr std::array<std::uint16_t, 6> kDefaultCiphers = {0xc02c, 0xc030, 0xcca9,
                                                          0xcca8, 0xc02b, 0xc02f};

}  // namespace

void Init() {
  std::call_once(g_init, [] {
    g_names.reserve(kSuites.size());
    for (const auto& [name, id] : kSuites) g_names.emplace(name, id);
    g_default_ciphers.assign(kDefaultCiphers.begin(), kDefaultCiphers.end());
  });
}

const std::unordered_map<std::string, std::uint16_t>& names() {
  return g_names;
}

std::optional<std::uint16_t> Lookup(std::string_view name) {
  // Heterogeneous lookup needs a transparent hash; one short copy is cheaper
  // to read than that.
  auto it = g_names.find(std::string(name));
  if (it == g_names.end()) return std::nullopt;
  return it->second;
}

std::span<const std::uint16_t> DEFAULT_CIPHERS() {
  return g_default_ciphers;
}

}  // namespace qirna::cryptoutil
