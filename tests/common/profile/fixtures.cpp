// OpenSSL-made fixtures for the profile tests; see fixtures.h.
#include "tests/common/profile/fixtures.h"

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "common/profile/pkcs12.h"

namespace qirna::testing {
namespace {

// Turns a failed OpenSSL call into an exception labelled with what, adding the text of the oldest
// error in this thread's OpenSSL queue, which ERR_get_error also removes.
void Check(bool ok, const char* what) {
  if (!ok) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
  }
}

// Builds the extension from OpenSSL's text form, such as critical,CA:TRUE, with issuer and subject
// set in the context. X509_add_ext stores its own copy, so the built one is freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

KeyPtr MakeRSAKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  Check(key != nullptr, "RSA key");
  return KeyPtr(key, EVP_PKEY_free);
}

KeyPtr MakeECKey(const char* curve) {
  EVP_PKEY* key = EVP_EC_gen(curve);
  Check(key != nullptr, "EC key");
  return KeyPtr(key, EVP_PKEY_free);
}

// Fills a version 3 certificate (the stored value is 2), valid from an hour before now for 365
// days, with CN set to cn. With no issuer it names itself as issuer; it is signed with issuer_key
// when that is given, else with key.
CertPtr MakeCertificate(const std::string& cn, const KeyPtr& key, const CertPtr& issuer,
                        const KeyPtr& issuer_key, bool ca) {
  // One counter for the whole process, so each certificate made here gets the next serial,
  // starting at 1.
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : name);
  X509_set_pubkey(cert.get(), key.get());
  X509* signer = issuer ? issuer.get() : cert.get();
  AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  EVP_PKEY* signing_key = issuer_key ? issuer_key.get() : key.get();
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_is_a(signing_key, "ED25519") ? nullptr : EVP_sha256();
  Check(X509_sign(cert.get(), signing_key, md) > 0, "sign");
  return cert;
}

// With *der null, i2d_X509 allocates the output itself; the bytes are copied out and that buffer
// released with OPENSSL_free.
std::string CertificateDER(const CertPtr& cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  Check(len > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

std::string ArchiveDER(PKCS12* p12) {
  unsigned char* der = nullptr;
  const int len = i2d_PKCS12(p12, &der);
  // The archive is freed before the length is checked, so it is released even when Check throws.
  PKCS12_free(p12);
  Check(len > 0, "i2d_PKCS12");
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

std::string MakeArchive(const std::vector<ArchiveItem>& items, const ArchiveOptions& o) {
  // RC2 lives in the legacy provider: the archives are made in the same
  // library context as the decoder opens them in.
  OSSL_LIB_CTX* ctx = profile::pkcs12::LibraryContext();
  // A null pass makes the calls below run with no password at all, unlike an empty string.
  const char* pass = o.no_password ? nullptr : o.password.c_str();
  STACK_OF(PKCS12_SAFEBAG)* cert_bags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
  for (const ArchiveItem& item : items) {
    if (item.cert) Check(PKCS12_add_cert(&cert_bags, item.cert.get()) != nullptr, "add cert");
    if (item.key) {
      PKCS12_SAFEBAG* bag = PKCS12_add_key_ex(&key_bags, item.key.get(), 0, o.iterations, o.key_pbe,
                                              pass, ctx, nullptr);
      Check(bag != nullptr, "add key");
      // Starting at 1 makes key_bag_copies the total count; each copy duplicates the already
      // encrypted bag, and a value of 1 or less leaves one bag.
      for (int i = 1; i < o.key_bag_copies; ++i) {
        auto* copy =
            static_cast<PKCS12_SAFEBAG*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12_SAFEBAG), bag));
        Check(copy && sk_PKCS12_SAFEBAG_push(key_bags, copy) > 0, "copy key");
      }
    }
  }
  STACK_OF(PKCS7)* safes = nullptr;
  // Each lambda skips its stack when no item filled it, so an archive without certificates or
  // without keys holds no empty safe.
  auto add_certs = [&] {
    if (cert_bags) {
      Check(
          PKCS12_add_safe_ex(&safes, cert_bags, o.cert_pbe, o.cert_iterations, pass, ctx, nullptr),
          "add cert safe");
    }
  };
  auto add_keys = [&] {
    if (key_bags) {
      Check(PKCS12_add_safe_ex(&safes, key_bags, o.key_safe_pbe, o.key_safe_iterations, pass, ctx,
                               nullptr),
            "add key safe");
    }
  };
  if (o.key_safe_first) {
    add_keys();
    add_certs();
  } else {
    add_certs();
    add_keys();
  }
  // Each safe holds its own encoding of its bags, so the stacks are freed once both safes exist.
  sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes_ex(safes, 0, ctx, nullptr);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  Check(p12 != nullptr, "add safes");
  if (o.mac) {
    // A length of -1 has OpenSSL measure the password; a null salt of length 0 lets it pick a
    // random salt of its default length.
    Check(PKCS12_set_mac(p12, pass, pass ? -1 : 0, nullptr, 0, o.mac_iterations, o.mac) == 1,
          "set mac");
  }
  return ArchiveDER(p12);
}

std::string WithMacIterations(const std::string& archive, int count) {
  const auto* p = reinterpret_cast<const unsigned char*>(archive.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(archive.size()));
  Check(p12 != nullptr, "d2i_PKCS12");
  // PKCS12_setup_mac stores the new count and a fresh salt with SHA-1 but computes no digest, so
  // the archive's MAC no longer verifies.
  Check(PKCS12_setup_mac(p12, count, nullptr, 0, EVP_sha1()) == 1, "setup mac");
  return ArchiveDER(p12);
}

// The lambda runs on the first call only and its result lives for the rest of the process, so
// every test gets the same key and certificate objects.
const Identity& SharedRSAIdentity() {
  static const Identity id = [] {
    KeyPtr key = MakeRSAKey();
    return Identity{key, MakeCertificate("alice", key)};
  }();
  return id;
}

const Identity& SharedECIdentity() {
  static const Identity id = [] {
    KeyPtr key = MakeECKey();
    return Identity{key, MakeCertificate("bob", key)};
  }();
  return id;
}

// Self-signed with a critical CA:TRUE basic constraint, so it can act as issuer for
// MakeCertificate.
const Identity& SharedCA() {
  static const Identity id = [] {
    KeyPtr key = MakeRSAKey();
    return Identity{key, MakeCertificate("Test Root CA", key, nullptr, nullptr, true)};
  }();
  return id;
}

}  // namespace qirna::testing
