// Makes a TLS key pair from the decoded blocks of a client identity and
// checks that the key belongs to the first certificate.
#include "common/profile/keypair.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/profile/base64.h"
#include "common/profile/pkcs12.h"

namespace qirna::profile {
namespace {

// The whole of the DER must be one certificate.
std::shared_ptr<X509> ParseCertificate(const std::string& der) {
  // The certificate is made in the PKCS#12 decoder's library context, so parsing uses the
  // providers that context loaded.
  X509* raw = X509_new_ex(pkcs12::LibraryContext(), nullptr);
  if (!raw) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i frees the object when it fails.
  if (!d2i_X509(&raw, &p, static_cast<long>(der.size()))) return nullptr;
  std::shared_ptr<X509> cert(raw, X509_free);
  // d2i moves p past the bytes it consumed; any byte left after the certificate gives null, and
  // the shared_ptr frees the parsed object.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

// Only RSA and EC get a name; any other algorithm gives null, which X509KeyPair refuses on either
// half.
const char* KeyKind(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) return "RSA";
  if (EVP_PKEY_is_a(key, "EC")) return "EC";
  return nullptr;
}

}  // namespace

Result<KeyPair> X509KeyPair(const std::vector<IdentityBlock>& blocks) {
  KeyPair pair;
  // One pass in archive order: blocks cert A, key K1, cert B, key K2 give the chain [A, B], the
  // key K1 and A's parsed copy as Leaf, if the decoder supplied one.
  for (const IdentityBlock& b : blocks) {
    if (b.kind == IdentityBlock::Kind::Certificate) {
      if (pair.Certificate.empty()) pair.Leaf = b.cert;
      pair.Certificate.push_back(b.der);
    } else if (!pair.PrivateKey) {
      pair.PrivateKey = b.key;
    }
  }
  if (pair.Certificate.empty()) {
    return Fail(pair.PrivateKey ? "tls: found a private key but no certificate"
                                : "tls: failed to find any certificate");
  }
  if (!pair.PrivateKey) return Fail("tls: failed to find a private key");

  // Leaf is still null when the first certificate block came without a parsed copy.
  if (!pair.Leaf) pair.Leaf = ParseCertificate(pair.Certificate.front());
  if (!pair.Leaf) return Fail("tls: failed to parse the first certificate");
  const EVP_PKEY* pub = X509_get0_pubkey(pair.Leaf.get());
  if (!pub) return Fail("tls: failed to read the certificate's public key");
  const char* pub_kind = KeyKind(pub);
  if (!pub_kind) return Fail("tls: unknown public key algorithm");
  const char* key_kind = KeyKind(pair.PrivateKey.get());
  // The kinds are compared before EVP_PKEY_eq so that an RSA key against an EC certificate gets
  // its own message.
  if (!key_kind || std::string_view(pub_kind) != key_kind) {
    return Fail("tls: private key type does not match public key type");
  }
  // Only 1 means equal; 0 and the negative results for incomparable or unsupported keys all fail.
  if (EVP_PKEY_eq(pub, pair.PrivateKey.get()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  return pair;
}

std::string KeyPair::CommonName() const {
  std::shared_ptr<X509> cert = Leaf;
  // A pair built without X509KeyPair may lack Leaf, so the first DER is parsed here; a parse
  // failure gives an empty name.
  if (!cert && !Certificate.empty()) cert = ParseCertificate(Certificate.front());
  if (!cert) return {};
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  // With several CN attributes the last one is the name.
  int last = -1;
  // Each call searches after index i and returns -1 when nothing follows: CN entries at 2 and 5
  // leave last at 5.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return {};
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last));
  unsigned char* utf8 = nullptr;
  // The value is converted to UTF-8 in a buffer OpenSSL allocates; a negative length means the
  // conversion failed.
  const int len = ASN1_STRING_to_UTF8(&utf8, value);
  if (len < 0) return {};
  std::string name(reinterpret_cast<const char*>(utf8), len);
  OPENSSL_free(utf8);
  return name;
}

void to_json(nlohmann::ordered_json& j, const KeyPair& pair) {
  nlohmann::ordered_json chain = nlohmann::ordered_json::array();
  for (const std::string& der : pair.Certificate) chain.push_back(base64::Encode(der));
  j = nlohmann::ordered_json::object();
  j["Certificate"] = std::move(chain);
  // The key field is always written, and stays null when there is no key or its encoding fails.
  j["PrivateKey"] = nullptr;
  if (pair.PrivateKey) {
    unsigned char* der = nullptr;
    // PKCS#8 DER: the one form that holds RSA and EC keys alike.
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pair.PrivateKey.get());
    const int len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (len > 0) {
      j["PrivateKey"] = base64::Encode(std::string_view(reinterpret_cast<char*>(der), len));
    }
    OPENSSL_free(der);
  }
}

}  // namespace qirna::profile
