// Base64 encoder and decoder. The decoder works in quanta of four alphabet
// characters; its error positions are part of the text users see, so each
// failure names the byte exactly as the quantum loop below finds it.
#include "common/profile/base64.h"

#include <array>
#include <cstdint>

namespace qirna::profile::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> MakeDecodeMap() {
  std::array<std::uint8_t, 256> map{};
  for (auto& v : map) v = kInvalid;
  for (int i = 0; i < 64; ++i) map[static_cast<unsigned char>(kAlphabet[i])] = i;
  return map;
}
constexpr auto kDecodeMap = MakeDecodeMap();

Error Corrupt(std::size_t position) {
  return Error("illegal base64 data at input byte " + std::to_string(position));
}

bool IsLineEnd(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

std::string Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(data[i]) << 16 |
                            static_cast<std::uint8_t>(data[i + 1]) << 8 |
                            static_cast<std::uint8_t>(data[i + 2]);
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += kAlphabet[v >> 6 & 0x3f];
    out += kAlphabet[v & 0x3f];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 0x3f];
    out += kAlphabet[v >> 12 & 0x3f];
    out += rest == 2 ? kAlphabet[v >> 6 & 0x3f] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  const std::size_t n = src.size();
  std::size_t si = 0;
  while (si < n) {
    std::uint8_t quantum[4] = {0, 0, 0, 0};
    std::size_t j = 0;  // alphabet characters read into this quantum
    std::size_t produced = 3;
    bool done = false;
    while (j < 4) {
      if (si == n) {
        // The text ended inside a quantum: padding was required. The
        // position counts back over the characters of the quantum only.
        if (j == 0) return out;
        return std::unexpected(Corrupt(si - j));
      }
      const char in = src[si++];
      const std::uint8_t v = kDecodeMap[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        quantum[j++] = v;
        continue;
      }
      if (IsLineEnd(in)) continue;
      if (in != '=') return std::unexpected(Corrupt(si - 1));

      // Padding: only after two or three characters of a quantum.
      if (j < 2) return std::unexpected(Corrupt(si - 1));
      if (j == 2) {
        // "==" is required; line ends may stand between the two.
        while (si < n && IsLineEnd(src[si])) ++si;
        if (si == n) return std::unexpected(Corrupt(n));
        if (src[si] != '=') return std::unexpected(Corrupt(si - 1));
        ++si;
      }
      while (si < n && IsLineEnd(src[si])) ++si;
      if (si < n) return std::unexpected(Corrupt(si));  // data after the padding
      produced = j - 1;
      done = true;
      break;
    }
    const std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16);
    if (produced > 1) out += static_cast<char>(v >> 8 & 0xff);
    if (produced > 2) out += static_cast<char>(v & 0xff);
    if (done) break;
  }
  return out;
}

}  // namespace qirna::profile::base64
