// AES-GCM sealing and opening with OpenSSL. Every call builds its own cipher
// context, so one cryptor serves any number of threads.
#include "common/crypt/crypt.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

namespace qirna::crypt {
namespace {

// The profile-encryption key. Changing it makes every stored profile
// unreadable.
constexpr std::uint8_t kBuiltInKey[32] = {
    0x90, 0x9c, 0xba, 0x70, 0x86, 0xf4, 0xfd, 0xdd, 0x2a, 0xdc, 0xfd, 0x9a, 0xac, 0x8c, 0x1a, 0x08,
    0x7e, 0x96, 0x1b, 0x8a, 0xfb, 0x36, 0x05, 0x30, 0x47, 0x7d, 0x21, 0xfe, 0x16, 0xab, 0x5a, 0x96,
};

// Lets unique_ptr free a context with EVP_CIPHER_CTX_free on every return path, including the
// early failures in Encrypt and Decrypt.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Picks the GCM variant from the key length in bytes; for example, a 20-byte key fails with
// "crypto/aes: invalid key size 20".
Result<const EVP_CIPHER*> CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail("crypto/aes: invalid key size " + std::to_string(key_size));
  }
}

// A context keyed for one direction, with the 12-byte nonce set.
Result<CtxPtr> NewContext(const std::string& key, const std::uint8_t* nonce, bool encrypt) {
  auto cipher = CipherFor(key.size());
  if (!cipher) return std::unexpected(cipher.error());
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The nonce length is set between choosing the cipher and loading key and nonce, because the
  // length must be fixed before the nonce is given.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, k, nonce, encrypt) != 1) {
    return Fail("cipher: cannot set up AES-GCM");
  }
  return ctx;
}

// OpenSSL takes lengths as int; larger buffers go through in pieces.
constexpr std::size_t kChunk = 1 << 30;

}  // namespace

// getrandom may fill fewer bytes than asked, so it is called until the span is full; any error
// other than EINTR fails with its strerror text.
Result<void> SystemRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("random: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

MacCryptor::MacCryptor(std::string key, RandomSource random)
    : key_(std::move(key)), random_(std::move(random)) {}

std::shared_ptr<MacCryptor> NewMacCryptor() {
  return std::make_shared<MacCryptor>(
      std::string(reinterpret_cast<const char*>(kBuiltInKey), sizeof kBuiltInKey), SystemRandom);
}

Result<std::string> MacCryptor::Encrypt(std::string_view plaintext, std::string_view) const {
  // The key size is checked before the random source is read.
  if (auto cipher = CipherFor(key_.size()); !cipher) return std::unexpected(cipher.error());
  // The whole sealed layout is allocated up front: a 5-byte plaintext gives 12 + 5 + 16 = 33
  // bytes, nonce first and tag last.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
  // The nonce is drawn into the first 12 bytes of the output, and NewContext reads it from there.
  if (auto r = random_(std::span(bytes, kNonceSize)); !r) return std::unexpected(r.error());
  auto ctx = NewContext(key_, bytes, true);
  if (!ctx) return std::unexpected(ctx.error());

  const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
  unsigned char* ct = bytes + kNonceSize;
  // Pieces of at most 2^30 bytes keep each length within int. GCM gives exactly one output byte
  // per input byte, which the written check enforces. An empty plaintext skips the loop.
  for (std::size_t off = 0; off < plaintext.size(); off += kChunk) {
    const int len = static_cast<int>(std::min(kChunk, plaintext.size() - off));
    int written = 0;
    if (EVP_EncryptUpdate(ctx->get(), ct + off, &written, in + off, len) != 1 || written != len) {
      return Fail("cipher: encryption failed");
    }
  }
  int final_len = 0;
  // Finalising yields no further bytes in GCM; the 16-byte tag is then read straight into the
  // space after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx->get(), ct + plaintext.size(), &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + plaintext.size()) != 1) {
    return Fail("cipher: encryption failed");
  }
  return out;
}

Result<std::string> MacCryptor::Decrypt(std::string_view sealed, std::string_view) const {
  if (auto cipher = CipherFor(key_.size()); !cipher) return std::unexpected(cipher.error());
  // Fewer than 12 bytes gets its own message. Between 12 and 27 bytes there is no room for a tag,
  // so it reports authentication failure just as a bad tag does.
  if (sealed.size() < kNonceSize) return Fail("cipher: sealed data shorter than the nonce");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  if (sealed.size() < kNonceSize + kTagSize) return Fail("cipher: message authentication failed");

  auto ctx = NewContext(key_, bytes, false);
  if (!ctx) return std::unexpected(ctx.error());
  // The ciphertext is what lies between nonce and tag: a 33-byte input gives 33 - 12 - 16 = 5.
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  const unsigned char* ct = bytes + kNonceSize;
  std::string out(n, '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  for (std::size_t off = 0; off < n; off += kChunk) {
    const int len = static_cast<int>(std::min(kChunk, n - off));
    int written = 0;
    // This plaintext is not yet verified; it is returned only if the tag check below passes.
    if (EVP_DecryptUpdate(ctx->get(), pt + off, &written, ct + off, len) != 1 || written != len) {
      return Fail("cipher: message authentication failed");
    }
  }
  // The tag is set before the final step, which compares it.
  unsigned char tag[kTagSize];
  // The tag is copied into a writable buffer because the control call takes a non-const pointer.
  std::memcpy(tag, ct + n, kTagSize);
  int final_len = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), pt + n, &final_len) != 1) {
    return Fail("cipher: message authentication failed");
  }
  return out;
}

}  // namespace qirna::crypt
