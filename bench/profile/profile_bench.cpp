// Cost of reading and checking a realistic profile against the floor of
// opening its PKCS#12 archive with OpenSSL alone, and of sealing and opening
// a 4 KiB profile.
#include <benchmark/benchmark.h>
#include <openssl/pkcs12.h>

#include "common/crypt/crypt.h"
#include "common/profile/base64.h"
#include "common/profile/pkcs12.h"
#include "common/profile/profile.h"
#include "tests/common/profile/fixtures.h"

namespace qirna {
namespace {

// Client certificate signed by a CA, RSA-2048, key under 3DES and
// certificates under 40-bit RC2, 2048 iterations: what common tools write.
struct Realistic {
  std::string archive;
  std::string json;
};

const Realistic& Fixture() {
  static const Realistic r = [] {
    const auto& ca = testing::SharedCA();
    auto key = testing::MakeRSAKey(2048);
    auto cert = testing::MakeCertificate("alice@example.com", key, ca.cert, ca.key);
    Realistic out;
    out.archive = testing::MakeArchive({{cert, nullptr}, {ca.cert, nullptr}, {nullptr, key}});
    profile::VPNProfile p;
    p.EncodedCA = profile::base64::Encode(testing::CertificateDER(ca.cert));
    p.EncodedClientPKCS12 = profile::base64::Encode(out.archive);
    p.ClientPKCS12Password = "secret";
    p.Username = "alice";
    p.Password = "correct horse battery staple";
    p.Server = "vpn.example.com:443";
    p.ServerListURL = "https://vpn.example.com/servers.json";
    p.ServerPingCount = 3;
    out.json = p.JSON().value();
    return out;
  }();
  return r;
}

void BM_ParseIsValid(benchmark::State& state) {
  const std::string& json = Fixture().json;
  for (auto _ : state) {
    auto p = profile::Parse(json);
    if (!p || !p->IsValid()) state.SkipWithError("profile did not validate");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseIsValid)->Unit(benchmark::kMicrosecond);

// The floor: the archive decoded and opened by PKCS12_parse, nothing else.
void BM_PKCS12ParseFloor(benchmark::State& state) {
  const std::string& der = Fixture().archive;
  for (auto _ : state) {
    PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, profile::pkcs12::LibraryContext(), nullptr);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (!d2i_PKCS12(&p12, &p, static_cast<long>(der.size()))) {
      state.SkipWithError("d2i_PKCS12");
      break;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (!PKCS12_parse(p12, "secret", &key, &cert, &chain)) state.SkipWithError("PKCS12_parse");
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    PKCS12_free(p12);
  }
}
BENCHMARK(BM_PKCS12ParseFloor)->Unit(benchmark::kMicrosecond);

// Archives with every iteration count at the decoder's limit (integrity
// check, certificates' safe, key): the slowest archives of the usual shape
// that open. Argument 0: as current tools write them (PBES2 with PBKDF2 and
// AES-256, a SHA-256 check); 1: the legacy schemes (SHA-1 with 3DES for the
// key and 40-bit RC2 for the certificates, a SHA-1 check).
const std::string& ArchiveAtTheLimit(bool legacy) {
  static const auto make = [](bool old_schemes) {
    testing::ArchiveOptions o;
    if (!old_schemes) {
      o.key_pbe = o.cert_pbe = NID_aes_256_cbc;
      o.mac = EVP_sha256();
    }
    o.iterations = o.mac_iterations = o.cert_iterations =
        static_cast<int>(profile::pkcs12::kMaxIterations);
    const auto& id = testing::SharedRSAIdentity();
    return testing::MakeArchive({{id.cert, nullptr}, {nullptr, id.key}}, o);
  };
  static const std::string current = make(false);
  static const std::string old = make(true);
  return legacy ? old : current;
}

void BM_OpenArchiveAtTheLimit(benchmark::State& state) {
  const std::string& der = ArchiveAtTheLimit(state.range(0) != 0);
  for (auto _ : state) {
    auto blocks = profile::pkcs12::Decode(der, "secret");
    if (!blocks) state.SkipWithError("archive at the limit did not open");
    benchmark::DoNotOptimize(blocks);
  }
}
BENCHMARK(BM_OpenArchiveAtTheLimit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Such an archive with its check's count above the limit (2^31-1, which
// would take minutes): refused without a derivation.
void BM_RefuseArchiveAboveTheLimit(benchmark::State& state) {
  const std::string der = testing::WithMacIterations(ArchiveAtTheLimit(false), 2147483647);
  for (auto _ : state) {
    auto blocks = profile::pkcs12::Decode(der, "secret");
    if (blocks) state.SkipWithError("archive above the limit opened");
    benchmark::DoNotOptimize(blocks);
  }
}
BENCHMARK(BM_RefuseArchiveAboveTheLimit)->Unit(benchmark::kMicrosecond);

std::string Profile4K() {
  profile::VPNProfile p;
  p.Server = "vpn.example.com";
  p.EncodedCA = std::string(4096 - 200, 'A');
  std::string json = p.JSON().value();
  json.resize(4096, ' ');
  return json;
}

void BM_Seal4K(benchmark::State& state) {
  auto c = crypt::NewMacCryptor();
  const std::string plain = Profile4K();
  for (auto _ : state) benchmark::DoNotOptimize(c->Encrypt(plain, ""));
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_Seal4K);

void BM_Open4K(benchmark::State& state) {
  auto c = crypt::NewMacCryptor();
  const std::string sealed = c->Encrypt(Profile4K(), "").value();
  for (auto _ : state) benchmark::DoNotOptimize(c->Decrypt(sealed, ""));
  state.SetBytesProcessed(state.iterations() * (sealed.size() - 28));
}
BENCHMARK(BM_Open4K);

}  // namespace
}  // namespace qirna

BENCHMARK_MAIN();
