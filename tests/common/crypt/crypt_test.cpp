// The profile cryptor: round trips, fresh nonces, tampering, short input,
// the ignored second argument, key sizes and a failing random source.
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/crypt/crypt.h"

namespace qirna::crypt {
namespace {

// Every authentication failure reports this one message, whether bytes were changed, cut short or
// sealed under another key; the tests compare against it to tell it apart from the other errors.
const std::string kAuthFailed = "cipher: message authentication failed";

// Lengths on either side of 16 show the output growing byte for byte with the input, with no
// padding to a block; the random content changes with each length because one generator feeds all
// of them.
TEST(MacCryptor, OpensWhatItSealsForAnyLength) {
  auto c = NewMacCryptor();
  std::mt19937 rng(1);
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 1000u, 4096u, 128u * 1024u}) {
    std::string plain(len, '\0');
    for (char& ch : plain) ch = static_cast<char>(rng());
    auto sealed = c->Encrypt(plain, "");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();
    // 28 is the 12-byte nonce in front plus the 16-byte tag behind, as LayoutIsNonceCiphertextTag
    // reads them; for example, 17 bytes seal to 45.
    ASSERT_EQ(sealed->size(), len + 28);
    // The ciphertext does not hold the plaintext in the clear.
    if (len >= 16) {
      // Bytes 12 to 12+len are the ciphertext; for short inputs, a chance match with the plaintext
      // is too likely to assert against.
      EXPECT_NE(sealed->substr(12, len), plain);
    }
    auto opened = c->Decrypt(*sealed, "");
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
}

// Two seals of the same text under one key differ in their first 12 bytes, the nonce, and so in
// every later byte too; both still open to the same text.
TEST(MacCryptor, EverySealHasItsOwnNonce) {
  auto c = NewMacCryptor();
  auto a = c->Encrypt("same profile", "");
  auto b = c->Encrypt("same profile", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(c->Decrypt(*a, "").value(), "same profile");
  EXPECT_EQ(c->Decrypt(*b, "").value(), "same profile");
}

// The layout is the standard one: another AES-256-GCM implementation opens it
// with the nonce in front and the tag behind.
TEST(MacCryptor, LayoutIsNonceCiphertextTag) {
  // The key is given directly so that the same bytes can be handed to OpenSSL; this profile text
  // is 16 bytes, so it seals to 44 bytes.
  const std::string key(32, '\x42');
  MacCryptor c(key, SystemRandom);
  const std::string plain = R"({"server":"vpn"})";
  auto sealed = c.Encrypt(plain, "");
  ASSERT_TRUE(sealed.has_value());
  const auto* s = reinterpret_cast<const unsigned char*>(sealed->data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Passing the sealed bytes as the IV makes OpenSSL take the first 12 of them, the default GCM IV
  // length.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), s),
            1);
  std::string out(plain.size(), '\0');
  int n = 0;
  // Decrypts exactly the plaintext length starting right after the nonce, here bytes 12 to 27.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, s + 12,
                              static_cast<int>(plain.size())),
            1);
  // The tag is whatever follows the ciphertext, here bytes 28 to 43, and it must be exactly 16
  // bytes.
  std::string tag = sealed->substr(12 + plain.size());
  ASSERT_EQ(tag.size(), 16u);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  int fin = 0;
  // The final step returns 1 only when the tag matches, so the seal is a standard GCM tag over
  // this ciphertext.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &fin), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plain);
}

// Flips the low bit, the high bit and all bits of every byte, in the nonce, the ciphertext and the
// tag alike; every one must fail with the same message, with no separate error for a changed
// nonce.
TEST(MacCryptor, AnyChangedByteFailsAuthentication) {
  auto c = NewMacCryptor();
  auto sealed = c->Encrypt("{\"ca\":\"\",\"server\":\"vpn.example.com\"}", "");
  ASSERT_TRUE(sealed.has_value());
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bad = *sealed;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      auto opened = c->Decrypt(bad, "");
      ASSERT_FALSE(opened.has_value()) << "byte " << i;
      EXPECT_EQ(opened.error().Message(), kAuthFailed) << "byte " << i;
    }
  }
}

TEST(MacCryptor, ShortInput) {
  auto c = NewMacCryptor();
  auto sealed = c->Encrypt("", "");
  ASSERT_TRUE(sealed.has_value());
  // An empty plaintext seals to nothing but the nonce and the tag.
  ASSERT_EQ(sealed->size(), 28u);
  // Cut to 12..27 bytes: a nonce and a rest too short for the tag.
  for (std::size_t len = 12; len < 28; ++len) {
    auto opened = c->Decrypt(sealed->substr(0, len), "");
    ASSERT_FALSE(opened.has_value()) << len;
    EXPECT_EQ(opened.error().Message(), kAuthFailed) << len;
  }
  // Shorter than the nonce: an error of its own, and nothing read beyond the
  // data (the copies below end exactly where the data ends).
  for (std::size_t len = 0; len < 12; ++len) {
    const std::unique_ptr<char[]> exact(new char[len + 1]);
    std::memcpy(exact.get(), sealed->data(), len);
    auto opened = c->Decrypt(std::string_view(exact.get(), len), "");
    ASSERT_FALSE(opened.has_value()) << len;
    EXPECT_FALSE(opened.error().Message().empty());
    // This message differs from the authentication one, so input too short to hold a nonce can be
    // told apart from input that was altered.
    EXPECT_NE(opened.error().Message(), kAuthFailed);
  }
}

// The second argument does not bind the seal: a seal made with "one" opens with "two" and with "".
TEST(MacCryptor, SecondArgumentChangesNothing) {
  auto c = NewMacCryptor();
  auto sealed = c->Encrypt("profile", "one");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(c->Decrypt(*sealed, "two").value(), "profile");
  EXPECT_EQ(c->Decrypt(*sealed, "").value(), "profile");
}

TEST(MacCryptor, AnotherKeyCannotOpen) {
  auto sealed = NewMacCryptor()->Encrypt("profile", "");
  ASSERT_TRUE(sealed.has_value());
  MacCryptor other(std::string(32, '\0'), SystemRandom);
  // A key other than the one used to seal fails with the authentication message, not a key error.
  auto opened = other.Decrypt(*sealed, "");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message(), kAuthFailed);
  // Two cryptors with the built-in key share it.
  EXPECT_EQ(NewMacCryptor()->Decrypt(*sealed, "").value(), "profile");
}

// 16, 24 and 32 bytes are the AES-128, AES-192 and AES-256 key sizes; every other size fails both
// calls with a message naming it, so 15 gives "crypto/aes: invalid key size 15".
TEST(MacCryptor, KeySizes) {
  for (std::size_t size : {16u, 24u, 32u}) {
    MacCryptor c(std::string(size, '\x07'), SystemRandom);
    auto sealed = c.Encrypt("x", "");
    ASSERT_TRUE(sealed.has_value()) << size;
    EXPECT_EQ(c.Decrypt(*sealed, "").value(), "x");
  }
  for (std::size_t size : {0u, 15u, 31u, 33u}) {
    MacCryptor c(std::string(size, '\x07'), SystemRandom);
    auto sealed = c.Encrypt("x", "");
    ASSERT_FALSE(sealed.has_value()) << size;
    EXPECT_EQ(sealed.error().Message(), "crypto/aes: invalid key size " + std::to_string(size));
    // 40 bytes is long enough to hold a nonce and a tag, so the key check is what fails here, not
    // a length check.
    auto opened = c.Decrypt(std::string(40, '\0'), "");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Message(), "crypto/aes: invalid key size " + std::to_string(size));
  }
}

// An error from the random source comes back as Encrypt's own error, with its message unchanged.
TEST(MacCryptor, FailingRandomSourceFailsEncrypt) {
  MacCryptor c(std::string(32, '\x01'),
               [](std::span<std::uint8_t>) -> Result<void> { return Fail("random: no entropy"); });
  auto sealed = c.Encrypt("profile", "");
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().Message(), "random: no entropy");
}

// A source that writes 1, 2, 3 and so on makes the first 12 sealed bytes 0x01 to 0x0c, so the
// nonce is exactly what the source wrote.
TEST(MacCryptor, NonceComesFromTheRandomSource) {
  MacCryptor c(std::string(32, '\x01'), [](std::span<std::uint8_t> out) -> Result<void> {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
    return {};
  });
  auto sealed = c.Encrypt("p", "");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->substr(0, 12), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
}

// 8 threads run 200 seal-and-open round trips each on one shared cryptor; clearing the jthreads
// joins them all before the failure count is read.
TEST(MacCryptor, OneCryptorServesManyThreads) {
  auto c = NewMacCryptor();
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string plain = "thread " + std::to_string(t) + " item " + std::to_string(i);
        auto sealed = c->Encrypt(plain, "");
        // A failed seal is turned into a failed open, so it is counted as a failure once.
        auto opened = sealed ? c->Decrypt(*sealed, "") : Result<std::string>(Fail("seal"));
        if (!opened || *opened != plain) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qirna::crypt
