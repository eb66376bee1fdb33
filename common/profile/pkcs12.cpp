// PKCS#12 decoder over OpenSSL's ASN.1 structures. It walks the safes and
// bags itself instead of calling PKCS12_parse, which would pick the
// certificate that matches the key: here the order of the archive decides,
// and the first certificate must be the client's own.
#include "common/profile/pkcs12.h"

#include <climits>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

namespace qirna::profile::pkcs12 {
namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct Pkcs7StackFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct BagStackFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// "pkcs12: " and the reason of the oldest queued OpenSSL error, or the
// fallback when OpenSSL queued none. Clears the queue.
Error OpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_peek_error();
  std::string text = "pkcs12: ";
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  text += reason ? std::string_view(reason) : fallback;
  ERR_clear_error();
  return Error(std::move(text));
}

// The integrity check under the password. An empty password is tried in
// both of its encodings (no bytes, and the two-byte empty BMP string), as
// archive writers disagree about it; the one that verifies is the one that
// decrypts. Returns the password to decrypt with, or the error.
Result<std::pair<const char*, int>> VerifyMac(PKCS12* p12, const std::string& password) {
  if (!PKCS12_mac_present(p12)) return Fail("pkcs12: no MAC in data");
  ERR_clear_error();
  if (!password.empty()) {
    if (PKCS12_verify_mac(p12, password.data(), static_cast<int>(password.size()))) {
      return std::pair{password.data(), static_cast<int>(password.size())};
    }
  } else {
    if (PKCS12_verify_mac(p12, nullptr, 0)) return std::pair{nullptr, 0};
    if (ERR_peek_error() == 0 && PKCS12_verify_mac(p12, "", 0)) return std::pair{"", 0};
  }
  // A MAC that could be computed but differs queues no error: the password
  // is wrong. Anything queued means the check itself could not run.
  if (ERR_peek_error() == 0) return Fail("pkcs12: decryption password incorrect");
  return Fail(OpenSSLError("mac verify failure"));
}

Result<std::shared_ptr<EVP_PKEY>> KeyFromP8(const PKCS8_PRIV_KEY_INFO* p8) {
  EVP_PKEY* raw = EVP_PKCS82PKEY_ex(p8, LibraryContext(), nullptr);
  if (!raw) return Fail(OpenSSLError("cannot parse the private key"));
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (!EVP_PKEY_is_a(raw, "RSA") && !EVP_PKEY_is_a(raw, "EC")) {
    return Fail("pkcs12: found unknown private key type in PKCS#8 wrapping");
  }
  return key;
}

Result<void> AppendBag(const PKCS12_SAFEBAG* bag, const char* pass, int passlen,
                       std::vector<IdentityBlock>& out) {
  switch (PKCS12_SAFEBAG_get_nid(bag)) {
    case NID_certBag: {
      if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) {
        return Fail("pkcs12: certificate bag holds no X.509 certificate");
      }
      std::shared_ptr<X509> cert(PKCS12_SAFEBAG_get1_cert(bag), X509_free);
      if (!cert) return Fail(OpenSSLError("cannot parse a certificate"));
      unsigned char* der = nullptr;
      const int len = i2d_X509(cert.get(), &der);
      if (len < 0) return Fail(OpenSSLError("cannot encode a certificate"));
      out.push_back({IdentityBlock::Kind::Certificate,
                     std::string(reinterpret_cast<const char*>(der), len), std::move(cert),
                     nullptr});
      OPENSSL_free(der);
      return {};
    }
    case NID_pkcs8ShroudedKeyBag: {
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
          PKCS12_decrypt_skey_ex(bag, pass, passlen, LibraryContext(), nullptr));
      if (!p8) return Fail(OpenSSLError("cannot decrypt the private key"));
      auto key = KeyFromP8(p8.get());
      if (!key) return std::unexpected(key.error());
      out.push_back({IdentityBlock::Kind::PrivateKey, {}, nullptr, std::move(*key)});
      return {};
    }
    case NID_keyBag: {
      auto key = KeyFromP8(PKCS12_SAFEBAG_get0_p8inf(bag));
      if (!key) return std::unexpected(key.error());
      out.push_back({IdentityBlock::Kind::PrivateKey, {}, nullptr, std::move(*key)});
      return {};
    }
    default: {
      const char* name = OBJ_nid2ln(PKCS12_SAFEBAG_get_nid(bag));
      return Fail(std::string("pkcs12: don't know how to convert a safe bag of type ") +
                  (name ? name : "unknown"));
    }
  }
}

}  // namespace

OSSL_LIB_CTX* LibraryContext() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    // Without the providers every decryption fails with an error of its
    // own; that is reported then, so nothing is checked here.
    if (ctx) {
      OSSL_PROVIDER_load(ctx, "default");
      OSSL_PROVIDER_load(ctx, "legacy");
    }
    return ctx;
  }();
  return context;
}

Result<std::vector<IdentityBlock>> Decode(std::string_view der, std::string_view password_view) {
  ERR_clear_error();
  // Made in the library context first: the decoded archive keeps it, and the
  // integrity check and the safes' decryption use its providers.
  PKCS12* shell = PKCS12_init_ex(NID_pkcs7_data, LibraryContext(), nullptr);
  if (!shell) return Fail(OpenSSLError("out of memory"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max()) ||
      !d2i_PKCS12(&shell, &p, static_cast<long>(der.size()))) {
    // d2i frees the object it was given when decoding fails.
    const Error e = OpenSSLError("malformed data");
    return Fail("pkcs12: error reading P12 data: " + e.Message().substr(8));
  }
  std::unique_ptr<PKCS12, Pkcs12Free> p12(shell);
  if (p != end) return Fail("pkcs12: trailing data found");

  if (password_view.size() > INT_MAX) return Fail("pkcs12: password too long");
  const std::string password(password_view);
  auto pass = VerifyMac(p12.get(), password);
  if (!pass) return std::unexpected(pass.error());
  const auto [pw, pwlen] = *pass;

  std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return Fail(OpenSSLError("cannot read the archive's contents"));

  std::vector<IdentityBlock> blocks;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags;
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted:
        bags.reset(PKCS12_unpack_p7encdata(safe, pw, pwlen));
        break;
      default:
        return Fail("pkcs12: only data and encrypted data content types are supported");
    }
    if (!bags) return Fail(OpenSSLError("cannot decrypt the archive's contents"));
    for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags.get()); ++b) {
      auto added = AppendBag(sk_PKCS12_SAFEBAG_value(bags.get(), b), pw, pwlen, blocks);
      if (!added) return std::unexpected(added.error());
    }
  }
  return blocks;
}

}  // namespace qirna::profile::pkcs12
