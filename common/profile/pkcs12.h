// Opens a password-protected PKCS#12 archive and hands back its certificates
// and private keys in archive order.
#pragma once

#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "common/base/error.h"
#include "common/profile/keypair.h"

namespace qirna::profile::pkcs12 {

// The archive must carry a password-based integrity check. A check that
// fails under the password is "pkcs12: decryption password incorrect". Bags
// hold X.509 certificates and RSA or EC keys (plain or shrouded); the legacy
// schemes (SHA-1 with 3DES or 40-bit RC2) open as well as the current ones.
Result<std::vector<IdentityBlock>> Decode(std::string_view der, std::string_view password);

// The OpenSSL library context in which archives are opened: the "default"
// provider together with "legacy" (RC2 lives there; legacy alone lacks the
// key derivation of the integrity check). Made once, never freed.
OSSL_LIB_CTX* LibraryContext();

}  // namespace qirna::profile::pkcs12
