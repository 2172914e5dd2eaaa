// Where a search over a document cut into ranges may answer otherwise than
// the same search over the whole document in one range, as the header allows.
// Written once, for every test and fuzzer that compares the two.
#ifndef NEWLINE_TESTS_SUPPORT_LATITUDE_H
#define NEWLINE_TESTS_SUPPORT_LATITUDE_H

#include <cstddef>
#include <string_view>

#include "newline.h"

namespace newline_test {

inline bool IsJsonWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Found early: a range that ends right after a found array's `[`, or in the
// whitespace after it, may report the array found at that range's end (`got`
// == `rangeEnd`) rather than at its first element (`want`).
inline bool FoundEarlyAfterBracket(std::string_view doc, std::size_t got, std::size_t rangeEnd, std::size_t want) {
  if (got != rangeEnd || got >= want || want > doc.size()) return false;
  for (std::size_t i = got; i < want; ++i) {
    if (!IsJsonWhiteSpace(doc[i])) return false;
  }
  std::size_t q = got;
  while (q > 0 && IsJsonWhiteSpace(doc[q - 1])) --q;
  return q > 0 && doc[q - 1] == '[';
}

// A late decision: a search decided by a call that began with EndOfBuffer and
// skipped no value reports Found (found) or NewLineFound (absent) instead of
// the code the one-range search reports (the initial code, or that of the
// value last skipped).
inline bool LateDecisionCode(JsonArrayParsingResult got) { return got == Found || got == NewLineFound; }

}  // namespace newline_test

#endif  // NEWLINE_TESTS_SUPPORT_LATITUDE_H
