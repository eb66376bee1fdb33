// Base64 decoding with its error positions, encoding, and PEM blocks.
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/profile/base64.h"
#include "common/profile/pem.h"
#include "tests/common/profile/fixtures.h"

namespace qirna::profile {
namespace {

// One row of the decode table: text is the input, and error_at is the byte offset the error
// message must name; want is compared only when error_at is -1.
struct DecodeCase {
  const char* name;
  std::string text;
  std::string want;  // when it decodes
  int error_at;      // -1 when it decodes
};

// GoogleTest prints a failing parameter with this; only the name is written, so inputs holding NUL
// or high bytes never reach the output.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

// A case either decodes to exactly want or fails with exactly the message naming error_at, so
// every offset is pinned to the byte.
TEST_P(Base64Decode, GivesBytesOrThePositionOfTheFault) {
  const DecodeCase& c = GetParam();
  auto got = base64::Decode(c.text);
  if (c.error_at < 0) {
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  } else {
    // The streamed message is built only when the assertion fails, that is when got holds a value,
    // so *got is read only then.
    ASSERT_FALSE(got.has_value()) << "decoded to " << *got;
    EXPECT_EQ(got.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.error_at));
  }
}

using namespace std::string_literals;

// Offsets count raw input bytes, line ends included: TW Fu fails at 2, the space; TWE= followed by
// CR LF and x fails at 6, after four characters and two line ends; TQ= then a newline fails at 4,
// one past its last byte, because the second pad never comes.
INSTANTIATE_TEST_SUITE_P(
    Table, Base64Decode,
    ::testing::Values(
        DecodeCase{"Empty", "", "", -1}, DecodeCase{"OnlyLineEnds", "\r\n\n", "", -1},
        DecodeCase{"Full", "TWFu", "Man", -1}, DecodeCase{"OnePad", "TWE=", "Ma", -1},
        DecodeCase{"TwoPads", "TQ==", "M", -1},
        DecodeCase{"AllBytes", "AP8Agw==", "\x00\xff\x00\x83"s, -1},
        DecodeCase{"LineBreaks", "T\r\nW\nF\r\nu\nTQ\n=\r\n=\n", "ManM", -1},
        DecodeCase{"LineEndAfterPad", "TWE=\r\n", "Ma", -1},
        // Unused low bits of the last character are not checked.
        DecodeCase{"LooseTrailingBits", "TR==", "M", -1}, DecodeCase{"Space", "TW Fu", "", 2},
        DecodeCase{"SpaceInSecondQuantum", "TWFu TWFu", "", 4},
        DecodeCase{"LeadingSpace", " TWFu", "", 0}, DecodeCase{"Tab", "TWFu\t", "", 4},
        DecodeCase{"UrlAlphabet", "TWFu-_", "", 4}, DecodeCase{"HighByte", "TWFu\xff", "", 4},
        DecodeCase{"Nul", "TW\0u"s, "", 2},
        // Missing padding: the position counts back over the quantum's
        // characters, not over the line ends between them.
        DecodeCase{"OneCharLeft", "TWFuT", "", 4}, DecodeCase{"TwoCharsNoPad", "TQ", "", 0},
        DecodeCase{"ThreeCharsNoPad", "TWF", "", 0},
        DecodeCase{"LineEndInShortQuantum", "TW\nF", "", 1}, DecodeCase{"PadTooEarly", "=", "", 0},
        DecodeCase{"PadAfterOne", "T===", "", 1}, DecodeCase{"HalfOfTwoPads", "TQ=", "", 3},
        DecodeCase{"HalfPadThenLineEnd", "TQ=\n", "", 4},
        DecodeCase{"PadThenLetter", "TQ=x", "", 2},
        DecodeCase{"SecondPadAfterLineEnd", "TQ=\n=", "M", -1},
        DecodeCase{"DataAfterPad", "TWE=x", "", 4},
        DecodeCase{"QuantumAfterPad", "TQ==TQ==", "", 4},
        DecodeCase{"DataAfterPadAndLineEnds", "TWE=\r\nx", "", 6},
        DecodeCase{"ThirdPad", "TWE==", "", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A fixed seed gives the same bytes on every run; lengths 0 to 199 cover each remainder of the
// length modulo 3, and so every padding shape.
TEST(Base64, EncodingMatchesOpenSSLAndDecodesBack) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len < 200; ++len) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
    // writes: length 4 gives 4 * 2 + 1 = 9. n leaves out the NUL, so the resize drops it.
    std::string want(4 * ((len + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(len));
    want.resize(n);
    const std::string got = base64::Encode(data);
    ASSERT_EQ(got, want) << "length " << len;
    auto back = base64::Decode(got);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, data) << "length " << len;
  }
}

TEST(Pem, BlockMatchesOpenSSLForACertificate) {
  const auto& id = testing::SharedRSAIdentity();
  BIO* bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_X509(bio, id.cert.get()), 1);
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the bytes are copied into want before
  // BIO_free releases it.
  const long len = BIO_get_mem_data(bio, &data);
  const std::string want(data, len);
  BIO_free(bio);
  EXPECT_EQ(pem::Encode("CERTIFICATE", testing::CertificateDER(id.cert)), want);
}

TEST(Pem, LinesOf64) {
  // 48 bytes make exactly one full line; one more byte starts a second.
  EXPECT_EQ(pem::Encode("CERTIFICATE", ""),
            "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  // 48 zero bytes are 16 groups of three, each giving AAAA, so one line of exactly 64 characters;
  // a 49th zero byte is a lone group, written AA==.
  const std::string line(64, 'A');
  EXPECT_EQ(pem::Encode("X", std::string(48, '\0')),
            "-----BEGIN X-----\n" + line + "\n-----END X-----\n");
  EXPECT_EQ(pem::Encode("X", std::string(49, '\0')),
            "-----BEGIN X-----\n" + line + "\nAA==\n-----END X-----\n");
}

}  // namespace
}  // namespace qirna::profile
