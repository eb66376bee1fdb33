// Keys, certificates and PKCS#12 archives made with OpenSSL for the profile
// tests and benchmarks, so that no binary fixture is stored in the tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace qirna::testing {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

KeyPtr MakeRSAKey(int bits = 2048);
KeyPtr MakeECKey(const char* curve = "P-256");

// A certificate for the key with the subject "CN=<cn>", signed by the issuer
// (self-signed when none).
CertPtr MakeCertificate(const std::string& cn, const KeyPtr& key, const CertPtr& issuer = nullptr,
                        const KeyPtr& issuer_key = nullptr, bool ca = false);

std::string CertificateDER(const CertPtr& cert);

// What an archive holds, in this order; certificates go in one safe and keys
// in a second one, as the usual tools write them.
struct ArchiveItem {
  CertPtr cert;
  KeyPtr key;
};

struct ArchiveOptions {
  std::string password = "secret";
  // No password at all, which differs from the empty one inside the archive.
  bool no_password = false;
  int key_pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  // -1: the certificates' safe is not encrypted.
  int cert_pbe = NID_pbe_WithSHA1And40BitRC2_CBC;
  // -1: the keys' safe is not encrypted (each key is shrouded on its own).
  int key_safe_pbe = -1;
  // A cipher's NID (NID_aes_256_cbc) for a *_pbe above gives PBES2 with
  // PBKDF2; the iteration counts are those of each derivation.
  int iterations = 2048;  // each shrouded key's
  int mac_iterations = 2048;
  int cert_iterations = 2048;
  int key_safe_iterations = 2048;
  const EVP_MD* mac = EVP_sha1();  // nullptr: no integrity check
  bool key_safe_first = false;
  // Each key's shrouded bag stored this many times over (encrypted once).
  int key_bag_copies = 1;
};

// The DER bytes of the archive, which is freed.
std::string ArchiveDER(PKCS12* p12);

// DER bytes of a PKCS#12 archive.
std::string MakeArchive(const std::vector<ArchiveItem>& items, const ArchiveOptions& options = {});

// The archive with its integrity check's iteration count set to `count`
// without running it: the check no longer verifies, and only a decoder that
// runs it finds out (after `count` iterations).
std::string WithMacIterations(const std::string& archive, int count);

// A ready client identity: RSA key, self-signed certificate "CN=<cn>".
struct Identity {
  KeyPtr key;
  CertPtr cert;
};
const Identity& SharedRSAIdentity();  // CN=alice, made once per process
const Identity& SharedECIdentity();   // CN=bob
const Identity& SharedCA();           // CN=Test Root CA, RSA

}  // namespace qirna::testing
