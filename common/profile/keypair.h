// A TLS client key pair: the certificate chain and the matching private key,
// made from the certificate and key blocks of a client identity.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>
#include <nlohmann/json.hpp>

#include "common/base/error.h"

namespace qirna::profile {

// One decoded block of a client identity, in the order the archive holds it.
struct IdentityBlock {
  enum class Kind { Certificate, PrivateKey };
  Kind kind = Kind::Certificate;
  // Certificates: their DER bytes, and the parsed certificate when the
  // decoder had to parse it anyway (saves parsing the first one again).
  std::string der;
  std::shared_ptr<X509> cert;
  // Private keys: the decrypted key.
  std::shared_ptr<EVP_PKEY> key;
};

struct KeyPair {
  // DER certificates; the first is the client's own.
  std::vector<std::string> Certificate;
  std::shared_ptr<EVP_PKEY> PrivateKey;
  // The first certificate, parsed.
  std::shared_ptr<X509> Leaf;

  // The subject common name of the first certificate; empty when it has none.
  std::string CommonName() const;
};

// Makes a key pair from the blocks: the chain is every certificate in order,
// the key is the first private key, and it must be an RSA or EC key whose
// public half is the first certificate's public key.
Result<KeyPair> X509KeyPair(const std::vector<IdentityBlock>& blocks);

// {"Certificate": [base64 DER...], "PrivateKey": base64 PKCS#8 DER or null}.
void to_json(nlohmann::ordered_json& j, const KeyPair& pair);

}  // namespace qirna::profile
