// Iteration counts of PKCS#12 archives: an archive at the limit opens, and
// one that asks for more, in its integrity check, an encrypted safe or a
// shrouded key, or in all its derivations together, is refused before the
// derivation runs. Archives whose counts would take minutes are made without
// running them (their ciphertext or check value is junk): a decoder that
// derived anything would take those minutes, or report the junk.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "common/profile/pkcs12.h"
#include "tests/common/profile/fixtures.h"

namespace qirna::profile::pkcs12 {
namespace {

using testing::ArchiveItem;
using testing::ArchiveOptions;

constexpr int kAbove = static_cast<int>(kMaxIterations) + 1;
const std::string kLimit = std::to_string(kMaxIterations);

std::vector<ArchiveItem> ClientItems() {
  const auto& id = testing::SharedRSAIdentity();
  return {{id.cert, nullptr}, {nullptr, id.key}};
}

std::string Archive(const std::function<void(ArchiveOptions&)>& change) {
  ArchiveOptions o;
  change(o);
  return testing::MakeArchive(ClientItems(), o);
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

using AlgorPtr = std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)>;

// An archive of the client's certificate and one shrouded key bag whose
// encryption is `alg` over bytes that were never encrypted, in a plain safe
// or in a safe encrypted (with a small count) under "secret".
std::string ArchiveWithKeyEncryption(AlgorPtr alg, bool in_encrypted_safe = false) {
  Check(alg != nullptr, "algorithm");
  OSSL_LIB_CTX* ctx = LibraryContext();
  STACK_OF(PKCS12_SAFEBAG)* cert_bags = nullptr;
  Check(PKCS12_add_cert(&cert_bags, testing::SharedRSAIdentity().cert.get()) != nullptr, "cert");
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* sig_alg = nullptr;
  ASN1_OCTET_STRING* junk = nullptr;
  X509_SIG_getm(sig, &sig_alg, &junk);
  Check(X509_ALGOR_copy(sig_alg, alg.get()) == 1, "copy algorithm");
  Check(ASN1_OCTET_STRING_set(junk, reinterpret_cast<const unsigned char*>("0123456789abcdef"),
                              16) == 1,
        "junk");
  STACK_OF(PKCS12_SAFEBAG)* key_bags = sk_PKCS12_SAFEBAG_new_null();
  Check(sk_PKCS12_SAFEBAG_push(key_bags, PKCS12_SAFEBAG_create0_pkcs8(sig)) > 0, "key bag");
  STACK_OF(PKCS7)* safes = nullptr;
  Check(PKCS12_add_safe_ex(&safes, cert_bags, NID_pbe_WithSHA1And40BitRC2_CBC, 2048, "secret", ctx,
                           nullptr),
        "cert safe");
  Check(
      PKCS12_add_safe_ex(&safes, key_bags, in_encrypted_safe ? NID_pbe_WithSHA1And40BitRC2_CBC : -1,
                         2048, "secret", ctx, nullptr),
      "key safe");
  sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes_ex(safes, 0, ctx, nullptr);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  Check(p12 && PKCS12_set_mac(p12, "secret", -1, nullptr, 0, 2048, EVP_sha1()) == 1, "mac");
  return testing::ArchiveDER(p12);
}

AlgorPtr TripleDES(int count) {
  return {PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, count, nullptr, 0),
          X509_ALGOR_free};
}

// Triple DES with a count of `bytes` bytes, all 0x7f: beyond 64 bits.
AlgorPtr TripleDESWithLongCount(int bytes) {
  PBEPARAM* param = PBEPARAM_new();
  const std::string value(static_cast<std::size_t>(bytes), '\x7f');
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(value.data()), bytes, nullptr);
  Check(n && BN_to_ASN1_INTEGER(n, param->iter) != nullptr, "count");
  BN_free(n);
  Check(ASN1_OCTET_STRING_set(param->salt, reinterpret_cast<const unsigned char*>("saltsalt"), 8),
        "salt");
  AlgorPtr alg(X509_ALGOR_new(), X509_ALGOR_free);
  ASN1_STRING* seq = nullptr;
  Check(ASN1_item_pack(param, ASN1_ITEM_rptr(PBEPARAM), &seq) != nullptr, "pack");
  PBEPARAM_free(param);
  X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_pbe_WithSHA1And3_Key_TripleDES_CBC), V_ASN1_SEQUENCE,
                  seq);
  return alg;
}

AlgorPtr PBES2(int count) {
  return {PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), count, nullptr, 0, nullptr, NID_hmacWithSHA256),
          X509_ALGOR_free};
}

AlgorPtr Bare(const char* oid, int nid = NID_undef) {
  AlgorPtr alg(X509_ALGOR_new(), X509_ALGOR_free);
  ASN1_OBJECT* obj = oid ? OBJ_txt2obj(oid, 1) : OBJ_nid2obj(nid);
  X509_ALGOR_set0(alg.get(), obj, V_ASN1_UNDEF, nullptr);
  return alg;
}

struct RefusedCase {
  const char* name;
  std::function<std::string()> archive;
  std::string error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// A wrong password gets the same answer: the integrity check, the first
// derivation the decoder runs, has not run either.
TEST_P(Refused, BeforeAnyKeyIsDerived) {
  const std::string archive = GetParam().archive();
  for (const char* password : {"secret", "wrong"}) {
    SCOPED_TRACE(password);
    const auto start = std::chrono::steady_clock::now();
    auto blocks = Decode(archive, password);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(blocks.has_value());
    EXPECT_EQ(blocks.error().Message(), GetParam().error);
    EXPECT_LT(took, std::chrono::milliseconds(500));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        RefusedCase{"MacAtIntMax",
                    [] { return testing::WithMacIterations(Archive([](auto&) {}), 2147483647); },
                    "pkcs12: MAC iteration count 2147483647 is above the limit of " + kLimit},
        RefusedCase{"MacJustAbove",
                    [] { return Archive([](auto& o) { o.mac_iterations = kAbove; }); },
                    "pkcs12: MAC iteration count 1000001 is above the limit of " + kLimit},
        RefusedCase{"CertificateSafeRC2JustAbove",
                    [] { return Archive([](auto& o) { o.cert_iterations = kAbove; }); },
                    "pkcs12: encryption iteration count 1000001 is above the limit of " + kLimit},
        RefusedCase{"CertificateSafePBES2JustAbove",
                    [] {
                      return Archive([](auto& o) {
                        o.cert_pbe = NID_aes_256_cbc;
                        o.cert_iterations = kAbove;
                      });
                    },
                    "pkcs12: encryption iteration count 1000001 is above the limit of " + kLimit},
        RefusedCase{"KeyTripleDESJustAbove",
                    [] { return Archive([](auto& o) { o.iterations = kAbove; }); },
                    "pkcs12: encryption iteration count 1000001 is above the limit of " + kLimit},
        RefusedCase{"KeyPBES2JustAbove",
                    [] {
                      return Archive([](auto& o) {
                        o.key_pbe = NID_aes_256_cbc;
                        o.iterations = kAbove;
                      });
                    },
                    "pkcs12: encryption iteration count 1000001 is above the limit of " + kLimit},
        RefusedCase{
            "KeyTripleDESAtIntMax", [] { return ArchiveWithKeyEncryption(TripleDES(2147483647)); },
            "pkcs12: encryption iteration count 2147483647 is above the limit of " + kLimit},
        RefusedCase{
            "KeyPBES2AtIntMax", [] { return ArchiveWithKeyEncryption(PBES2(2147483647)); },
            "pkcs12: encryption iteration count 2147483647 is above the limit of " + kLimit},
        RefusedCase{"CountBeyond64Bits",
                    [] { return ArchiveWithKeyEncryption(TripleDESWithLongCount(9)); },
                    "pkcs12: encryption iteration count 2351923699311548792703 is above the "
                    "limit of " +
                        kLimit},
        RefusedCase{
            "CountOf100Bytes", [] { return ArchiveWithKeyEncryption(TripleDESWithLongCount(100)); },
            "pkcs12: encryption iteration count of 100 bytes is above the limit of " + kLimit},
        // Each count at the limit, but three keys of it besides the check
        // and the certificates.
        RefusedCase{"AllDerivationsTogether",
                    [] {
                      return Archive([](auto& o) {
                        o.iterations = static_cast<int>(kMaxIterations);
                        o.key_bag_copies = 3;
                      });
                    },
                    "pkcs12: key derivations of 3004096 iterations in all are above the limit "
                    "of " +
                        std::to_string(kMaxIterationsInAll)},
        // Costs that a count does not tell, and parameters that cannot be
        // read, are refused rather than guessed at.
        RefusedCase{"Scrypt",
                    [] {
                      return ArchiveWithKeyEncryption(
                          {PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1 << 14, 8,
                                                 1),
                           X509_ALGOR_free});
                    },
                    "pkcs12: unsupported key derivation function scrypt"},
        RefusedCase{"UnknownScheme",
                    [] { return ArchiveWithKeyEncryption(Bare("1.3.6.1.4.1.99999.7")); },
                    "pkcs12: unsupported encryption algorithm 1.3.6.1.4.1.99999.7"},
        RefusedCase{"SchemeWithoutParameters",
                    [] {
                      return ArchiveWithKeyEncryption(
                          Bare(nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC));
                    },
                    "pkcs12: cannot read the parameters of encryption algorithm "
                    "pbeWithSHA1And3-KeyTripleDES-CBC"},
        RefusedCase{"PBES2WithoutParameters",
                    [] { return ArchiveWithKeyEncryption(Bare(nullptr, NID_pbes2)); },
                    "pkcs12: cannot read the parameters of encryption algorithm PBES2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key inside an encrypted safe is seen only once the safe is open: its
// count is checked before its own derivation, which would take minutes.
TEST(IterationLimit, KeyInAnEncryptedSafeIsCheckedBeforeItsDerivation) {
  const std::string archive = ArchiveWithKeyEncryption(TripleDES(2147483647), true);
  const auto start = std::chrono::steady_clock::now();
  auto blocks = Decode(archive, "secret");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocks.has_value());
  EXPECT_EQ(blocks.error().Message(),
            "pkcs12: encryption iteration count 2147483647 is above the limit of " + kLimit);
  EXPECT_LT(took, std::chrono::milliseconds(500));
  // Hidden until the safe is open: under a wrong password the integrity
  // check answers first.
  EXPECT_EQ(Decode(archive, "wrong").error().Message(), "pkcs12: decryption password incorrect");
}

// Every count at the limit, as current tools write an archive (PBES2 with
// PBKDF2 and AES, a SHA-256 check). bench/profile measures how long it takes.
TEST(IterationLimit, ArchiveWithEveryCountAtTheLimitOpens) {
  const std::string archive = Archive([](auto& o) {
    o.key_pbe = o.cert_pbe = NID_aes_256_cbc;
    o.mac = EVP_sha256();
    o.iterations = o.mac_iterations = o.cert_iterations = static_cast<int>(kMaxIterations);
  });
  auto blocks = Decode(archive, "secret");
  ASSERT_TRUE(blocks.has_value()) << blocks.error().Message();
  EXPECT_EQ(blocks->size(), 2u);
}

}  // namespace
}  // namespace qirna::profile::pkcs12
