// PKCS#12 decoder over OpenSSL's ASN.1 structures. It walks the safes and
// bags itself instead of calling PKCS12_parse, which would pick the
// certificate that matches the key: here the order of the archive decides,
// and the first certificate must be the client's own.
#include "common/profile/pkcs12.h"

#include <algorithm>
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

#include "common/base/input_text.h"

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
struct PbeParamFree {
  void operator()(PBEPARAM* p) const { PBEPARAM_free(p); }
};
struct Pbe2ParamFree {
  void operator()(PBE2PARAM* p) const { PBE2PARAM_free(p); }
};
struct Pbkdf2ParamFree {
  void operator()(PBKDF2PARAM* p) const { PBKDF2PARAM_free(p); }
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

// Iteration counts come from the file and decide how long a key derivation
// runs, so each is read from the archive's ASN.1 before OpenSSL derives
// anything with it.

// An algorithm's name for an error, or its dotted numbers when OpenSSL does
// not know it (cut short: they come from the file).
std::string AlgorithmName(const ASN1_OBJECT* algorithm) {
  char buf[80] = {};
  if (!algorithm || OBJ_obj2txt(buf, sizeof buf, algorithm, 0) <= 0) return "unknown";
  return CutInput(buf);
}

// A count for an error. Decimal conversion takes time that grows with the
// square of the length, so a count longer than 64 bytes is given by its
// length.
std::string CountText(const ASN1_INTEGER* count) {
  const int length = ASN1_STRING_length(count);
  if (length > 64) return "of " + std::to_string(length) + " bytes";
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(count, nullptr), BN_free);
  char* text = n ? BN_bn2dec(n.get()) : nullptr;
  std::string out = text ? CutInput(text) : "?";
  OPENSSL_free(text);
  return out;
}

// The iterations that a derivation with this count runs, or the error when
// the count is above the limit. No count is the default of 1; OpenSSL runs a
// count below 1 once or refuses it.
Result<std::int64_t> Iterations(const ASN1_INTEGER* count, std::string_view kind) {
  if (!count) return 1;
  std::int64_t n = 0;
  if (ASN1_INTEGER_get_int64(&n, count) == 1) {
    if (n <= kMaxIterations) return std::max<std::int64_t>(n, 1);
  } else if (ASN1_STRING_type(count) == V_ASN1_NEG_INTEGER) {
    return 1;
  }
  ERR_clear_error();
  return Fail("pkcs12: " + std::string(kind) + " iteration count " + CountText(count) +
              " is above the limit of " + std::to_string(kMaxIterations));
}

// The iterations of the key derivation of a password-based encryption: the
// PKCS#12 and PKCS#5 v1 schemes (PBEPARAM), or PBES2 with PBKDF2. Any other
// scheme or key derivation (scrypt included), and parameters that cannot be
// read, are refused: their cost cannot be told beforehand.
Result<std::int64_t> EncryptionIterations(const X509_ALGOR* alg) {
  const int nid = OBJ_obj2nid(alg->algorithm);
  const auto unreadable = [&] {
    ERR_clear_error();
    return Fail("pkcs12: cannot read the parameters of encryption algorithm " +
                AlgorithmName(alg->algorithm));
  };
  if (nid == NID_pbes2) {
    std::unique_ptr<PBE2PARAM, Pbe2ParamFree> pbe2(static_cast<PBE2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)));
    if (!pbe2 || !pbe2->keyfunc) return unreadable();
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2) {
      return Fail("pkcs12: unsupported key derivation function " +
                  AlgorithmName(pbe2->keyfunc->algorithm));
    }
    std::unique_ptr<PBKDF2PARAM, Pbkdf2ParamFree> kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf || !kdf->iter) return unreadable();
    return Iterations(kdf->iter, "encryption");
  }
  if (nid != NID_undef && EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr)) {
    std::unique_ptr<PBEPARAM, PbeParamFree> pbe(static_cast<PBEPARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)));
    if (!pbe || !pbe->iter) return unreadable();
    return Iterations(pbe->iter, "encryption");
  }
  return Fail("pkcs12: unsupported encryption algorithm " + AlgorithmName(alg->algorithm));
}

// The integrity check derives its key with the digest it names; a check of
// another kind (one with a key derivation of its own) is refused.
Result<std::int64_t> MacIterations(const PKCS12* p12) {
  const X509_ALGOR* alg = nullptr;
  const ASN1_INTEGER* count = nullptr;
  PKCS12_get0_mac(nullptr, &alg, nullptr, &count, p12);
  if (!alg || !EVP_get_digestbyobj(alg->algorithm)) {
    return Fail("pkcs12: unsupported MAC algorithm " +
                AlgorithmName(alg ? alg->algorithm : nullptr));
  }
  return Iterations(count, "MAC");
}

// The encryption of an encrypted safe; none when the safe carries no
// contents (opening it then fails without deriving a key).
const X509_ALGOR* SafeEncryption(const PKCS7* safe) {
  if (!safe->d.encrypted || !safe->d.encrypted->enc_data) return nullptr;
  return safe->d.encrypted->enc_data->algorithm;
}

Result<std::int64_t> ShroudedKeyIterations(const PKCS12_SAFEBAG* bag) {
  const X509_SIG* sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
  const X509_ALGOR* alg = nullptr;
  if (sig) X509_SIG_get0(sig, &alg, nullptr);
  if (!alg) return Fail("pkcs12: cannot read a shrouded key");
  return EncryptionIterations(alg);
}

// The iterations spent, or to be spent, on the derivations of one archive.
class Budget {
 public:
  Result<void> Spend(const Result<std::int64_t>& iterations) {
    if (!iterations) return std::unexpected(iterations.error());
    spent_ += *iterations;  // each at most kMaxIterations: no overflow
    if (spent_ > kMaxIterationsInAll) {
      return Fail("pkcs12: key derivations of " + std::to_string(spent_) +
                  " iterations in all are above the limit of " +
                  std::to_string(kMaxIterationsInAll));
    }
    return {};
  }

 private:
  std::int64_t spent_ = 0;
};

// Every derivation that can be seen before any runs: the integrity check's,
// each encrypted safe's and each shrouded key's in a plain safe (keys in an
// encrypted safe are checked once it is open). Contents that cannot be read
// are left to the decoding, which reports them after the integrity check.
Result<void> CheckIterations(PKCS12* p12) {
  Budget visible;
  if (auto spent = visible.Spend(MacIterations(p12)); !spent) return spent;
  std::unique_ptr<STACK_OF(PKCS7), Pkcs7StackFree> safes(PKCS12_unpack_authsafes(p12));
  for (int i = 0; safes && i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    switch (OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_encrypted:
        if (const X509_ALGOR* alg = SafeEncryption(safe)) {
          if (auto spent = visible.Spend(EncryptionIterations(alg)); !spent) return spent;
        }
        break;
      case NID_pkcs7_data: {
        std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagStackFree> bags(PKCS12_unpack_p7data(safe));
        for (int b = 0; bags && b < sk_PKCS12_SAFEBAG_num(bags.get()); ++b) {
          const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), b);
          if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
          if (auto spent = visible.Spend(ShroudedKeyIterations(bag)); !spent) return spent;
        }
        break;
      }
      default:
        break;
    }
  }
  ERR_clear_error();
  return {};
}

// The integrity check under the password. An empty password is tried in
// both of its encodings (no bytes, and the two-byte empty BMP string), as
// archive writers disagree about it; the one that verifies is the one that
// decrypts. Returns the password to decrypt with, or the error.
Result<std::pair<const char*, int>> VerifyMac(PKCS12* p12, const std::string& password,
                                              Budget& budget) {
  ERR_clear_error();
  if (auto spent = budget.Spend(MacIterations(p12)); !spent) return std::unexpected(spent.error());
  if (!password.empty()) {
    if (PKCS12_verify_mac(p12, password.data(), static_cast<int>(password.size()))) {
      return std::pair{password.data(), static_cast<int>(password.size())};
    }
  } else {
    if (PKCS12_verify_mac(p12, nullptr, 0)) return std::pair{nullptr, 0};
    if (ERR_peek_error() == 0) {
      if (auto spent = budget.Spend(MacIterations(p12)); !spent)
        return std::unexpected(spent.error());
      if (PKCS12_verify_mac(p12, "", 0)) return std::pair{"", 0};
    }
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

Result<void> AppendBag(const PKCS12_SAFEBAG* bag, const char* pass, int passlen, Budget& budget,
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
      if (auto spent = budget.Spend(ShroudedKeyIterations(bag)); !spent) {
        return std::unexpected(spent.error());
      }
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
  if (!PKCS12_mac_present(p12.get())) return Fail("pkcs12: no MAC in data");
  if (auto counts = CheckIterations(p12.get()); !counts) return std::unexpected(counts.error());
  Budget budget;
  auto pass = VerifyMac(p12.get(), password, budget);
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
        if (const X509_ALGOR* alg = SafeEncryption(safe)) {
          if (auto spent = budget.Spend(EncryptionIterations(alg)); !spent) {
            return std::unexpected(spent.error());
          }
        }
        bags.reset(PKCS12_unpack_p7encdata(safe, pw, pwlen));
        break;
      default:
        return Fail("pkcs12: only data and encrypted data content types are supported");
    }
    if (!bags) return Fail(OpenSSLError("cannot decrypt the archive's contents"));
    for (int b = 0; b < sk_PKCS12_SAFEBAG_num(bags.get()); ++b) {
      auto added = AppendBag(sk_PKCS12_SAFEBAG_value(bags.get(), b), pw, pwlen, budget, blocks);
      if (!added) return std::unexpected(added.error());
    }
  }
  return blocks;
}

}  // namespace qirna::profile::pkcs12
