// Opens a password-protected PKCS#12 archive and hands back its certificates
// and private keys in archive order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/base/error.h"
#include "common/profile/keypair.h"

namespace qirna::profile::pkcs12 {

// The most iterations one key derivation of an archive may ask for (the
// integrity check's, an encrypted safe's, a shrouded key's), and the most
// that all the derivations of one archive may run together: the usual three
// at the limit. The counts come from the file; a derivation of the most
// takes a quarter second (PBKDF2 with SHA-256) to 0.8 s (with SHA-1 for a
// 256-bit key) here.
inline constexpr std::int64_t kMaxIterations = 1'000'000;
inline constexpr std::int64_t kMaxIterationsInAll = 3 * kMaxIterations;

// The archive must carry a password-based integrity check. A check that
// fails under the password is "pkcs12: decryption password incorrect". Bags
// hold X.509 certificates and RSA or EC keys (plain or shrouded); the legacy
// schemes (SHA-1 with 3DES or 40-bit RC2) open as well as the current ones
// (PBES2 with PBKDF2). An iteration count above kMaxIterations, or counts
// adding up to more than kMaxIterationsInAll, are refused before the
// derivation that would run them, those outside encrypted safes before any.
Result<std::vector<IdentityBlock>> Decode(std::string_view der, std::string_view password);

// The OpenSSL library context in which archives are opened: the "default"
// provider together with "legacy" (RC2 lives there; legacy alone lacks the
// key derivation of the integrity check). Made once, never freed.
OSSL_LIB_CTX* LibraryContext();

}  // namespace qirna::profile::pkcs12
