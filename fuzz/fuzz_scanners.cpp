// The byte scanners against their byte-by-byte models: the two exported
// functions and the internal scanners behind the machines, on the whole input
// and on sub-ranges of it, each placed against a page without access on
// either side, and with `begin` after `end` (nothing may be read).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "newline.h"
#include "reference_scanners.h"
#include "scanners.h"

namespace {

using newline_fuzz::Check;
using newline_fuzz::Guarded;

void CompareOn(char* b, char* e) {
  char const* cb = b;
  char const* ce = e;
  Check(FindNewline(b, e) == newline_ref::FindNewline(b, e), "FindNewline");
  Check(FindLineStart(cb, ce) == newline_ref::FindNewline(b, e), "FindLineStart");
  Check(FindBeginningOfJsonArrayMultiLine(cb, ce) == newline_ref::FindBeginningOfJsonArrayMultiLine(cb, ce),
        "FindBeginningOfJsonArrayMultiLine");
  Check(FindArrayStart(cb, ce) == newline_ref::FindBeginningOfJsonArrayMultiLine(cb, ce), "FindArrayStart");
  Check(
      FindCommaOrClosingSquareBracketMultiLine(cb, ce) == newline_ref::FindCommaOrClosingSquareBracketMultiLine(cb, ce),
      "FindCommaOrClosingSquareBracketMultiLine");
  Check(FindNewLinesOrOpeningCurlyBracket(cb, ce) == newline_ref::FindNewLinesOrOpeningCurlyBracket(cb, ce),
        "FindNewLinesOrOpeningCurlyBracket");
  Check(newline_ref::BufferedFindBracketQuoteBackSlashSkipNewLines(cb, ce) ==
            BufferedFindBracketQuoteBackSlashSkipNewLines(cb, ce),
        "BufferedFindBracketQuoteBackSlashSkipNewLines");
  Check(newline_ref::BufferedFindBracketQuoteBackSlashNewLines(cb, ce) ==
            BufferedFindBracketQuoteBackSlashNewLines(cb, ce),
        "BufferedFindBracketQuoteBackSlashNewLines");
  char const* got = cb;
  char const* want = cb;
  SkipWhiteSpaces(got, ce);
  newline_ref::SkipWhiteSpaces(want, ce);
  Check(got == want, "SkipWhiteSpaces");
}

// `begin` after `end`: every scanner answers without reading.
void CompareReversed(char* b, char* e) {
  char const* cb = b;
  char const* ce = e;
  Check(FindNewline(b, e) == b, "FindNewline, begin after end");
  Check(FindBeginningOfJsonArrayMultiLine(cb, ce) == cb, "FindBeginningOfJsonArrayMultiLine, begin after end");
  Check(FindCommaOrClosingSquareBracketMultiLine(cb, ce) == cb, "FindComma..., begin after end");
  Check(FindNewLinesOrOpeningCurlyBracket(cb, ce) == cb, "FindNewLines..., begin after end");
  Check(newline_ref::BufferedFindBracketQuoteBackSlashSkipNewLines(cb, ce) ==
            BufferedFindBracketQuoteBackSlashSkipNewLines(cb, ce),
        "BufferedFindBracketQuoteBackSlashSkipNewLines, begin after end");
  Check(newline_ref::BufferedFindBracketQuoteBackSlashNewLines(cb, ce) ==
            BufferedFindBracketQuoteBackSlashNewLines(cb, ce),
        "BufferedFindBracketQuoteBackSlashNewLines, begin after end");
}

newline_fuzz::Slots slots;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view text(reinterpret_cast<char const*>(data), size);
  // The whole input, then sub-ranges that shift the start and the end across
  // the sixteen- and sixty-four-byte block boundaries.
  std::size_t const n = text.size();
  std::size_t const cuts[][2] = {
      {0, n}, {1, n}, {0, n - (n > 0)}, {n / 3, n}, {n / 2, n - n / 4}, {n > 17 ? 17 : n, n}, {0, n > 63 ? 63 : n}};
  for (auto const& c : cuts) {
    std::size_t from = std::min(c[0], n), to = std::max(from, std::min(c[1], n));
    std::string_view bytes = text.substr(from, to - from);
    for (Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
      char* b = slots[side].Place(bytes, newline_fuzz::kPoison);
      char* e = b + bytes.size();
      CompareOn(b, e);
      if (b < e) CompareReversed(e, b);
    }
  }
  return 0;
}
