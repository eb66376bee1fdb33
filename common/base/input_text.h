// Texts made from input that another program or a file supplied. A piece
// of that input quoted in an error, or a peer's message shown to the user,
// is cut short, so that one bad input cannot make a log record or a
// notification as large as itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qirna {

// `text` itself when it is at most `max_bytes` long; otherwise its first
// bytes, cut before a UTF-8 sequence that would not fit whole, and "...".
inline std::string CutText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Back off over continuation bytes to the start of the sequence the cut
  // falls in; a lead byte there is dropped with its sequence.
  std::size_t back = end;
  while (back > 0 && end - back < 3 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
    --back;
  if (back != end && static_cast<unsigned char>(text[back]) >= 0xC0) end = back;
  std::string out(text.substr(0, end));
  out += "...";
  return out;
}

// The most bytes of a peer's own text (a helper's error message, an event's
// type) that a notification or a record shows; a longer one is cut by
// CutText. Room for any real message, and still a notification's size.
inline constexpr std::size_t kMaxShownText = 1024;

// The most bytes of input an error text quotes.
inline constexpr std::size_t kMaxQuotedInput = 64;

// `piece` cut by CutText to kMaxQuotedInput bytes.
inline std::string CutInput(std::string_view piece) {
  return CutText(piece, kMaxQuotedInput);
}

// `what` without the JSON decoder's "[json.exception.parse_error.101] " tag.
inline std::string_view WithoutJSONTag(std::string_view what) {
  if (what.starts_with('[')) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return what;
}

// The message of a JSON decoder (nlohmann) exception as this program shows
// it: without the "[json.exception.parse_error.101] " tag, and with the token
// quoted after "last read: '" (or in "number overflow parsing '...'", a
// number too large for a double) cut by CutInput. The token's end is found
// in the text, which a token holding "'; expected " can mislead: where the
// token is known, the next form is exact.
inline std::string JSONDecoderMessage(std::string_view what) {
  what = WithoutJSONTag(what);
  std::size_t start = std::string_view::npos;
  for (const std::string_view opener : {"last read: '", "number overflow parsing '"}) {
    if (const auto open = what.find(opener); open != std::string_view::npos) {
      start = open + opener.size();
      break;
    }
  }
  if (start == std::string_view::npos) return std::string(what);
  // The token may itself hold quotes: its end is the quote before the
  // message's optional "; expected ..." tail, or the message's last quote.
  auto close = what.rfind("'; expected ");
  if (close == std::string_view::npos || close < start) close = what.rfind('\'');
  if (close == std::string_view::npos || close < start) return std::string(what);
  std::string out(what.substr(0, start));
  out += CutInput(what.substr(start, close - start));
  out += what.substr(close);
  return out;
}

// The same for a decoder that also gives the token it quotes, as its
// parse_error handler is given it: the token is cut whatever it holds.
inline std::string JSONDecoderMessage(std::string_view what, std::string_view token) {
  const std::string_view text = WithoutJSONTag(what);
  // The words before the token are the decoder's own, never input.
  for (const std::string_view opener : {"last read: '", "number overflow parsing '"}) {
    const auto open = text.find(opener);
    if (open == std::string_view::npos) continue;
    const std::size_t start = open + opener.size();
    if (text.substr(start, token.size()) != token) break;
    std::string out(text.substr(0, start));
    out += CutInput(token);
    out += text.substr(start + token.size());
    return out;
  }
  return JSONDecoderMessage(what);
}

}  // namespace qirna
