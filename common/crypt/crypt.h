// The profile cryptor: seals the profile's JSON with AES-256-GCM under a key
// built into the program, for storage in the preferences.
//
// Sealed layout: 12-byte random nonce | ciphertext (as long as the
// plaintext) | 16-byte GCM tag. No additional data, no version byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace qirna::crypt {

class Cryptor {
 public:
  virtual ~Cryptor() = default;
  // The second argument is accepted and ignored by both operations.
  virtual Result<std::string> Decrypt(std::string_view data, std::string_view unused) const = 0;
  virtual Result<std::string> Encrypt(std::string_view data, std::string_view unused) const = 0;
};

class MacCryptor final : public Cryptor {
 public:
  // Fills the buffer from a secure random source or fails.
  using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

  // Tests give their own key (any length: only 16, 24 and 32 bytes make a
  // cipher) and random source; the program uses NewMacCryptor.
  MacCryptor(std::string key, RandomSource random);

  MacCryptor(const MacCryptor&) = delete;
  MacCryptor& operator=(const MacCryptor&) = delete;

  // "cipher: message authentication failed" when the tag does not verify.
  Result<std::string> Decrypt(std::string_view sealed, std::string_view unused) const override;
  Result<std::string> Encrypt(std::string_view plaintext, std::string_view unused) const override;

 private:
  const std::string key_;
  const RandomSource random_;
};

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// The system's secure random source (getrandom).
Result<void> SystemRandom(std::span<std::uint8_t> out);

// A cryptor with a copy of the built-in 32-byte key and the system's source.
std::shared_ptr<MacCryptor> NewMacCryptor();

}  // namespace qirna::crypt
