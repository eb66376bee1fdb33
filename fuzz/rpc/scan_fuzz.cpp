// Fuzz target: the value-end scanner against the JSON library's parser.
// For any bytes, ScanValue, and ValueScanner given them in the fuzzer's
// pieces, must find where the first value ends where the parser stops, or
// refuse the bytes where the parser refuses them, or ask for more bytes
// where the parser ran out of them; with the nesting bound as the one
// difference (scan.h). The quick end finder must find the scanner's end
// of an array or object, whole and in pieces, and any end it finds in other
// bytes must be one that the decoder then refuses, or the parser's own.
#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "client/vpnctk/rpc/scan.h"
#include "client/vpnctk/rpc/value.h"
#include "fuzz/rpc/oracle.h"

namespace {

using namespace qirna::rpc;
using fuzz::Check;

bool Same(const ScanResult& a, const ScanResult& b) {
  if (a.status != b.status || a.end != b.end) return false;
  return a.status != ScanStatus::Complete || a.begin == b.begin;
}

// The bytes so far after each piece, and once more when a piece asks for it
// (a call with no new bytes).
template <class Look>
void InPieces(const fuzz::Input& in, Look look) {
  const std::string_view stream = in.stream;
  for (std::size_t i = 0; i < in.pieces.size(); ++i) {
    const std::string_view so_far = stream.substr(0, in.pieces[i].begin + in.pieces[i].size);
    const bool last = i + 1 == in.pieces.size();
    if (!look(so_far, last)) return;
    if (in.pieces[i].check && !look(so_far, last)) return;
  }
}

// The decoder's verdict on a span the end finder found, as the reply reader
// asks it: made for the reader's depth, and not asked when the finder says
// the value may nest too deep.
void CheckCandidate(std::string_view bytes, const ValueEndFinder& finder,
                    const ValueEndFinder::Result& found, const fuzz::Verdict& want) {
  Check(found.begin < found.end && found.end <= bytes.size(), "the end finder's span is outside");
  if (finder.MayBeTooDeep()) return;
  static simdjson::dom::parser* parser = [] {
    auto* p = new simdjson::dom::parser;  // lives until the process ends
    Check(!p->allocate(1 << 16, kDecoderDepth), "cannot allocate the decoder");
    return p;
  }();
  const simdjson::padded_string span(bytes.substr(found.begin, found.end - found.begin));
  const auto parsed = parser->parse(span);
  if (parsed.error()) return;
  Check(want.scan.status == ScanStatus::Complete && want.scan.begin == found.begin &&
            want.scan.end == found.end,
        "the decoder took a span that the parser does not end there");
  Check(fuzz::ToNlohmann(parsed.value_unsafe()) == want.value,
        "the decoder read another value than the parser");
}

void CheckEndFinder(const fuzz::Input& in, const fuzz::Verdict& want) {
  const std::string_view bytes = in.stream;
  // An array or object that is JSON, without a byte-order mark: the finder
  // must find the scanner's end.
  const bool json = want.scan.status == ScanStatus::Complete &&
                    (bytes[want.scan.begin] == '{' || bytes[want.scan.begin] == '[') &&
                    !bytes.starts_with("\xEF\xBB\xBF");
  ValueEndFinder finder;
  const auto whole = finder.Find(bytes);
  if (whole.status == ValueEndFinder::Status::Found) CheckCandidate(bytes, finder, whole, want);
  if (json) {
    Check(whole.status == ValueEndFinder::Status::Found && whole.begin == want.scan.begin &&
              whole.end == want.scan.end,
          "the end finder missed the end of a value");
  }
  finder.Reset();
  ValueEndFinder::Result piecewise;
  InPieces(in, [&](std::string_view so_far, bool) {
    piecewise = finder.Find(so_far);
    if (piecewise.status == ValueEndFinder::Status::Found) {
      CheckCandidate(bytes, finder, piecewise, want);
    }
    return piecewise.status == ValueEndFinder::Status::NeedMore;
  });
  if (json) {
    Check(piecewise.status == ValueEndFinder::Status::Found && piecewise.begin == want.scan.begin &&
              piecewise.end == want.scan.end,
          "the end finder in pieces missed the end of a value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Input in = fuzz::Split(data, size);
  const bool final = (in.flags & 1) != 0;
  const std::string_view bytes = in.stream;

  const fuzz::Verdict want = fuzz::FirstValue(bytes, final);
  const ScanResult whole = ScanValue(bytes, final);
  Check(Same(whole, want.scan), "the scanner and the parser disagree");

  // In pieces, the first verdict that is not NeedMore is the whole one;
  // `final` goes with the last piece.
  ValueScanner scanner;
  ScanResult piecewise;
  InPieces(in, [&](std::string_view so_far, bool last) {
    piecewise = scanner.Scan(so_far, last && final);
    return piecewise.status == ScanStatus::NeedMore;
  });
  Check(Same(piecewise, whole), "the scanner in pieces and whole disagree");
  // Reset, it scans the next value as a new one; told of the end only once
  // the bytes alone do not decide, as the reader tells it, it decides as if
  // told at once.
  scanner.Reset();
  ScanResult again = scanner.Scan(bytes, false);
  if (again.status == ScanStatus::NeedMore && final) again = scanner.Scan(bytes, true);
  Check(Same(again, whole), "the scanner after Reset, told of the end late, disagrees");

  CheckEndFinder(in, want);
  return 0;
}
