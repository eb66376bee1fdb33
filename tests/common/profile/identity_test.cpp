// The client identity: PKCS#12 archives of several kinds, wrong passwords,
// archives whose order or contents make no key pair, and what IsValid,
// String and the derived credential make of them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/log/log.h"
#include "common/profile/base64.h"
#include "common/profile/profile.h"
#include "tests/common/profile/fixtures.h"
#include "tests/support/testing/log_capture.h"

namespace qirna::profile {
namespace {

using testing::ArchiveItem;
using testing::ArchiveOptions;
using testing::LogCapture;
using testing::Record;

// Prefix of the record logged when the archive itself cannot be read; kKeyPairError is logged
// alone, without detail, when the archive reads but its key and first certificate make no pair.
const std::string kExportError = "error exporting PKCS12 data: ";
const std::string kKeyPairError =
    "error loading X.509 keypair, maybe the PKCS12 archive password is incorrect?";

// A profile holding the archive as base64 with a fixed server, so String output can be compared
// whole.
VPNProfile WithIdentity(const std::string& archive, const std::string& password) {
  VPNProfile p;
  p.EncodedClientPKCS12 = base64::Encode(archive);
  p.ClientPKCS12Password = password;
  p.Server = "vpn.example.com";
  return p;
}

// A certificate-only item, then a key-only item, so MakeArchive writes one certificate safe and
// one key safe.
std::vector<ArchiveItem> ClientItems(const testing::Identity& id) {
  return {{id.cert, nullptr}, {nullptr, id.key}};
}

// archive is a function so each archive is built when its test runs, not when the table is made;
// chain is the number of certificates the pair must carry.
struct OpenCase {
  const char* name;
  std::function<std::string()> archive;
  std::string password;
  std::string common_name;
  std::size_t chain = 1;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class IdentityOpens : public ::testing::TestWithParam<OpenCase> {};

// Besides the pair itself, a working identity makes IsValid true, puts the certificate's CN in
// String and logs nothing.
TEST_P(IdentityOpens, GivesTheKeyPairOfTheFirstCertificate) {
  const OpenCase& c = GetParam();
  LogCapture logs;
  const VPNProfile p = WithIdentity(c.archive(), c.password);
  auto pair = p.ClientCertificate();
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  EXPECT_EQ(pair->Certificate.size(), c.chain);
  EXPECT_EQ(pair->CommonName(), c.common_name);
  ASSERT_NE(pair->PrivateKey, nullptr);
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(p.String(),
            "[VPNProfile server=vpn.example.com username= clientCN=" + c.common_name + "]");
  EXPECT_TRUE(logs.Records().empty());
}

// Short names for the shared identities: RSA is CN=alice and EC is CN=bob.
const testing::Identity& RSA() {
  return testing::SharedRSAIdentity();
}
const testing::Identity& EC() {
  return testing::SharedECIdentity();
}

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityOpens,
    ::testing::Values(
        // Key under 3DES, certificates under 40-bit RC2: the classic layout.
        OpenCase{"RSA_3DES_RC2_40", [] { return testing::MakeArchive(ClientItems(RSA())); },
                 "secret", "alice"},
        OpenCase{"EC_3DES_RC2_40", [] { return testing::MakeArchive(ClientItems(EC())); }, "secret",
                 "bob"},
        OpenCase{"RSA_RC2_40_Everywhere",
                 [] {
                   ArchiveOptions o;
                   // The key is shrouded with 40-bit RC2 too, so both safes need the legacy
                   // cipher.
                   o.key_pbe = NID_pbe_WithSHA1And40BitRC2_CBC;
                   return testing::MakeArchive(ClientItems(RSA()), o);
                 },
                 "secret", "alice"},
        OpenCase{"EC_3DES_Everywhere",
                 [] {
                   ArchiveOptions o;
                   // Certificates move from RC2 to 3DES, so no RC2 is needed to open this archive.
                   o.cert_pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
                   return testing::MakeArchive(ClientItems(EC()), o);
                 },
                 "secret", "bob"},
        OpenCase{"AES_SHA256",
                 [] {
                   ArchiveOptions o;
                   // Cipher NIDs select PBES2 with PBKDF2 for both, and the MAC uses SHA-256
                   // instead of the default SHA-1.
                   o.key_pbe = NID_aes_256_cbc;
                   o.cert_pbe = NID_aes_256_cbc;
                   o.mac = EVP_sha256();
                   return testing::MakeArchive(ClientItems(RSA()), o);
                 },
                 "secret", "alice"},
        OpenCase{"PlainCertificateSafe",
                 [] {
                   ArchiveOptions o;
                   // -1 leaves the certificate safe unencrypted, so only the key is under the
                   // password.
                   o.cert_pbe = -1;
                   return testing::MakeArchive(ClientItems(EC()), o);
                 },
                 "secret", "bob"},
        OpenCase{"KeySafeFirst",
                 [] {
                   ArchiveOptions o;
                   // The key safe comes before the certificate safe; the same pair must still come
                   // out.
                   o.key_safe_first = true;
                   return testing::MakeArchive(ClientItems(RSA()), o);
                 },
                 "secret", "alice"},
        OpenCase{"EmptyPassword",
                 [] {
                   ArchiveOptions o;
                   // The empty string is the password for encryption and MAC alike, and the
                   // profile passes it too.
                   o.password = "";
                   return testing::MakeArchive(ClientItems(EC()), o);
                 },
                 "", "bob"},
        // Writers disagree on the empty password: no bytes at all, or the
        // two zero bytes of an empty BMP string. Both open.
        OpenCase{"NoPasswordAtAll",
                 [] {
                   ArchiveOptions o;
                   o.no_password = true;
                   return testing::MakeArchive(ClientItems(RSA()), o);
                 },
                 "", "alice"},
        OpenCase{"NonAsciiPassword",
                 [] {
                   ArchiveOptions o;
                   // A non-ASCII password given as UTF-8 bytes; the profile gets the same bytes.
                   o.password = "p\xc3\xa4ss \xe2\x82\xac";
                   return testing::MakeArchive(ClientItems(EC()), o);
                 },
                 "p\xc3\xa4ss \xe2\x82\xac", "bob"},
        OpenCase{"ClientThenCA",
                 [] {
                   // Client certificate, then the CA, then the key: the pair keeps both
                   // certificates and takes its CN from the first.
                   return testing::MakeArchive({{RSA().cert, nullptr},
                                                {testing::SharedCA().cert, nullptr},
                                                {nullptr, RSA().key}});
                 },
                 "secret", "alice", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Certificates come back as DER in archive order, leaf first, and the key equals the archived one;
// carol is signed by the CA, so the chain is a real one.
TEST(Identity, ChainKeepsArchiveOrderAndBytes) {
  const auto& ca = testing::SharedCA();
  auto key = testing::MakeECKey();
  auto cert = testing::MakeCertificate("carol", key, ca.cert, ca.key);
  const VPNProfile p = WithIdentity(
      testing::MakeArchive({{cert, nullptr}, {ca.cert, nullptr}, {nullptr, key}}), "secret");
  auto pair = p.ClientCertificate();
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  ASSERT_EQ(pair->Certificate.size(), 2u);
  EXPECT_EQ(pair->Certificate[0], testing::CertificateDER(cert));
  EXPECT_EQ(pair->Certificate[1], testing::CertificateDER(ca.cert));
  // EVP_PKEY_eq returns 1 only when both keys are the same.
  EXPECT_EQ(EVP_PKEY_eq(pair->PrivateKey.get(), key.get()), 1);
}

// profile builds the whole profile when the test runs; an empty error skips the message check,
// while records is always compared.
struct FailCase {
  const char* name;
  std::function<VPNProfile()> profile;
  std::string error;                 // the returned error, exactly
  std::vector<std::string> records;  // error records of ClientCertificate
};

void PrintTo(const FailCase& c, std::ostream* os) {
  *os << c.name;
}

class IdentityFails : public ::testing::TestWithParam<FailCase> {};

// Each of the three calls runs under its own capture, so each is shown to log the same records by
// itself rather than through an earlier call.
TEST_P(IdentityFails, WithItsErrorAndRecords) {
  const FailCase& c = GetParam();
  const VPNProfile p = c.profile();
  std::vector<std::string> want;
  // The expected records carry the level as well as the text, in the form Record gives them.
  for (const auto& r : c.records) want.push_back(Record("error", r));
  {
    LogCapture logs;
    auto pair = p.ClientCertificate();
    ASSERT_FALSE(pair.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(pair.error().Message(), c.error);
    }
    EXPECT_EQ(logs.Records(), want);
  }
  {
    // IsValid adds no record of its own and stops at the identity.
    LogCapture logs;
    EXPECT_FALSE(p.IsValid());
    EXPECT_EQ(logs.Records(), want);
  }
  {
    // String writes the same records first and names no client.
    LogCapture logs;
    EXPECT_EQ(p.String(),
              "[VPNProfile server=" + p.Server + " username=" + p.Username + " clientCN=<nil>]");
    EXPECT_EQ(logs.Records(), want);
  }
}

// The default password matches MakeArchive's, so a case fails through the archive itself unless it
// passes another password.
VPNProfile Broken(const std::string& archive, const std::string& password = "secret") {
  return WithIdentity(archive, password);
}

// Failures before any archive is read (no identity, bad base64) return an error and log nothing;
// failures while reading it log the export prefix with the same message; archives that read but
// give no usable pair log only kKeyPairError, while the returned error names the exact mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, IdentityFails,
    ::testing::Values(
        FailCase{"NoIdentity",
                 [] {
                   VPNProfile p;
                   p.Server = "h";
                   return p;
                 },
                 "profile does not contain a PKCS12 identity",
                 {}},
        FailCase{"IdentityNotBase64",
                 [] {
                   VPNProfile p;
                   // The space is the fifth byte, at offset 4, which the error names.
                   p.EncodedClientPKCS12 = "MIIB CAQ==";
                   return p;
                 },
                 "illegal base64 data at input byte 4",
                 {}},
        FailCase{"WrongPassword",
                 [] { return Broken(testing::MakeArchive(ClientItems(RSA())), "wrong"); },
                 "pkcs12: decryption password incorrect",
                 {kExportError + "pkcs12: decryption password incorrect"}},
        FailCase{"MissingPassword",
                 [] { return Broken(testing::MakeArchive(ClientItems(EC())), ""); },
                 "pkcs12: decryption password incorrect",
                 {kExportError + "pkcs12: decryption password incorrect"}},
        FailCase{"PasswordGivenForEmpty",
                 [] {
                   ArchiveOptions o;
                   o.password = "";
                   // Made with the empty password but opened with x.
                   return Broken(testing::MakeArchive(ClientItems(EC()), o), "x");
                 },
                 "pkcs12: decryption password incorrect",
                 {kExportError + "pkcs12: decryption password incorrect"}},
        FailCase{"TrailingData",
                 [] { return Broken(testing::MakeArchive(ClientItems(EC())) + "x"); },
                 "pkcs12: trailing data found",
                 {kExportError + "pkcs12: trailing data found"}},
        // Refused before the check runs, which would take minutes.
        FailCase{"IterationCountAboveTheLimit",
                 [] {
                   // 2147483647 is the largest int; the message names both the count and the limit
                   // of 1000000.
                   return Broken(testing::WithMacIterations(testing::MakeArchive(ClientItems(EC())),
                                                            2147483647));
                 },
                 "pkcs12: MAC iteration count 2147483647 is above the limit of 1000000",
                 {kExportError +
                  "pkcs12: MAC iteration count 2147483647 is above the limit of 1000000"}},
        FailCase{"NoIntegrityCheck",
                 [] {
                   ArchiveOptions o;
                   // The archive gets no MAC at all, and opening it fails for that.
                   o.mac = nullptr;
                   return Broken(testing::MakeArchive(ClientItems(EC()), o));
                 },
                 "pkcs12: no MAC in data",
                 {kExportError + "pkcs12: no MAC in data"}},
        // The CA stands before the client's own certificate: the first
        // certificate does not belong to the key.
        FailCase{"CAFirst",
                 [] {
                   return Broken(testing::MakeArchive({{testing::SharedCA().cert, nullptr},
                                                       {RSA().cert, nullptr},
                                                       {nullptr, RSA().key}}));
                 },
                 "tls: private key does not match public key",
                 {kKeyPairError}},
        FailCase{"NoKey",
                 [] {
                   // Two certificates and no key bag.
                   return Broken(testing::MakeArchive(
                       {{RSA().cert, nullptr}, {testing::SharedCA().cert, nullptr}}));
                 },
                 "tls: failed to find a private key",
                 {kKeyPairError}},
        FailCase{"NoCertificate",
                 [] {
                   // Only a key, so no certificate safe is written.
                   return Broken(testing::MakeArchive({{nullptr, EC().key}}));
                 },
                 "tls: found a private key but no certificate",
                 {kKeyPairError}},
        FailCase{"KeyOfAnotherKind",
                 [] {
                   // An RSA certificate with an EC key in one item: the certificate goes to the
                   // certificate safe, the key to the key safe, and their types differ.
                   return Broken(testing::MakeArchive({{RSA().cert, EC().key}}));
                 },
                 "tls: private key type does not match public key type",
                 {kKeyPairError}},
        FailCase{"KeyOfAnotherEC",
                 [] {
                   // A fresh P-256 key: the same type as bob's certificate but a different key.
                   return Broken(testing::MakeArchive({{EC().cert, testing::MakeECKey()}}));
                 },
                 "tls: private key does not match public key",
                 {kKeyPairError}},
        FailCase{
            "UnsupportedKeyType",
            [] {
              // An Ed25519 key with a certificate it signs itself; the key is rejected while it is
              // unwrapped, so this fails as an export error, not a pair error.
              auto key =
                  testing::KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
              return Broken(testing::MakeArchive({{testing::MakeCertificate("ed", key), key}}));
            },
            "pkcs12: found unknown private key type in PKCS#8 wrapping",
            {kExportError + "pkcs12: found unknown private key type in PKCS#8 wrapping"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only the prefix is fixed here, since each input may fail at a different stage; whatever the
// message, it is logged once with the export prefix.
TEST(Identity, NotAnArchiveIsReportedAsAnExportError) {
  // Text, a bare version number, one zero byte.
  for (const std::string bytes : {"not an archive", "\x30\x03\x02\x01\x03", "\x01"}) {
    LogCapture logs;
    auto pair = Broken(bytes).ClientCertificate();
    ASSERT_FALSE(pair.has_value());
    EXPECT_TRUE(pair.error().Message().starts_with("pkcs12: ")) << pair.error().Message();
    EXPECT_EQ(logs.Records(), std::vector{Record("error", kExportError + pair.error().Message())});
  }
}

// Logging a profile runs String, whose identity error record is written before the info record
// that carries the string itself.
TEST(ProfileString, LoggedProfileWritesItsIdentityRecordsFirst) {
  const VPNProfile p = WithIdentity(testing::MakeArchive(ClientItems(EC())), "wrong");
  LogCapture logs;
  log::Info("current profile: ", p);
  EXPECT_EQ(logs.Records(),
            (std::vector{Record("error", kExportError + "pkcs12: decryption password incorrect"),
                         Record("info",
                                "current profile: [VPNProfile server=vpn.example.com "
                                "username= clientCN=<nil>]")}));
}

// ClientCertificate decodes the archive on each call: the two keys are distinct objects but equal
// keys.
TEST(Identity, EachCallMakesANewKeyPair) {
  const VPNProfile p = WithIdentity(testing::MakeArchive(ClientItems(EC())), "secret");
  auto a = p.ClientCertificate();
  auto b = p.ClientCertificate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->PrivateKey.get(), b->PrivateKey.get());
  EXPECT_EQ(EVP_PKEY_eq(a->PrivateKey.get(), b->PrivateKey.get()), 1);
}

// A bad CA fails before the identity is tried, a missing identity fails without a record, and the
// server is checked last.
TEST(IsValid, ChecksCAThenIdentityThenHost) {
  const std::string archive = testing::MakeArchive(ClientItems(EC()));
  struct Case {
    const char* name;
    std::string ca, server;
    bool identity;
    bool valid;
    std::vector<std::string> records;
  };
  // GoodCA is the base64 of three bytes that are no certificate and still passes, so IsValid
  // accepts any CA that decodes; a port is optional, and ::1 is refused with a record.
  const Case cases[] = {
      {"EmptyCAPasses", "", "vpn:443", true, true, {}},
      {"GoodCA", base64::Encode("der"), "vpn", true, true, {}},
      // A bad CA stops the test before the identity is tried.
      {"BadCA",
       "@@@@",
       "vpn",
       false,
       false,
       {Record("error", "error base64 decoding CA: illegal base64 data at input byte 0")}},
      {"NoIdentityNoRecord", "", "vpn", false, false, {}},
      {"EmptyServer", "", "", true, false, {}},
      {"UnsplittableServer",
       "",
       "::1",
       true,
       false,
       {Record("error", "invalid server address: ::1")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VPNProfile p;
    p.EncodedCA = c.ca;
    p.Server = c.server;
    // Without identity the profile has no archive, which IsValid refuses without a record.
    if (c.identity) {
      p.EncodedClientPKCS12 = base64::Encode(archive);
      p.ClientPKCS12Password = "secret";
    }
    LogCapture logs;
    EXPECT_EQ(p.IsValid(), c.valid);
    EXPECT_EQ(logs.Records(), c.records);
  }
}

// The credential keeps the identity, username and password, but leaves Token and SharedSecret
// empty though Token is set, and Dynamic is false.
TEST(VPNCredential, CarriesTheIdentityAndUserButNoToken) {
  VPNProfile p = WithIdentity(testing::MakeArchive(ClientItems(RSA())), "secret");
  p.Username = "alice";
  p.Password = "pw";
  p.Token = "tok";
  LogCapture logs;
  const common::VPNCredential c = p.VPNCredential();
  EXPECT_FALSE(c.Dynamic);
  EXPECT_EQ(c.Username, "alice");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.SharedSecret, "");
  ASSERT_NE(c.Certificate, nullptr);
  EXPECT_EQ(c.Certificate->CommonName(), "alice");
  EXPECT_TRUE(logs.Records().empty());

  // In JSON the certificate chain appears as base64 DER strings and the private key as a string.
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j["Certificate"]["Certificate"][0],
            base64::Encode(testing::CertificateDER(RSA().cert)));
  EXPECT_TRUE(j["Certificate"]["PrivateKey"].is_string());
}

// A failing identity empties the whole credential, username and password included, and logs two
// records in order.
TEST(VPNCredential, IsEmptyWhenTheIdentityDoesNotLoad) {
  VPNProfile p = WithIdentity(testing::MakeArchive(ClientItems(RSA())), "wrong");
  p.Username = "alice";
  p.Password = "pw";
  LogCapture logs;
  const common::VPNCredential c = p.VPNCredential();
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.Password, "");
  EXPECT_EQ(c.Certificate, nullptr);
  // The certificate operation's record comes first.
  EXPECT_EQ(logs.Records(),
            (std::vector{Record("error", kExportError + "pkcs12: decryption password incorrect"),
                         Record("error",
                                "error getting client certificate: pkcs12: decryption "
                                "password incorrect")}));
  // ordered_json keeps the fields in the order they are written, so the dump is compared as one
  // string, with Certificate null.
  nlohmann::ordered_json j = c;
  EXPECT_EQ(j.dump(),
            R"({"dynamic":false,"username":"","password":"","token":"","shared_secret":"",)"
            R"("Certificate":null})");
}

}  // namespace
}  // namespace qirna::profile
