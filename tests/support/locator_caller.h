// The caller's side of a BufferedFindArrayByJsonPath search, for the tests
// and the fuzzers: the values a caller keeps between the calls of one search,
// and the one place where the nineteen-argument call is written. The arrays
// stay wherever a test wants them (vectors with slack, buffers against
// unreadable pages, fuzzer slots): they are handed to Call as pointers.
//
//   newline_test::LocatorState s;              // the initial values
//   std::vector<JsonControlSymbol> symbols(64);
//   std::vector<int> positions(64), ids(64);
//   char const* p = s.Call(b, e, bufferId, "{", "\"items\"", {symbols.data(), 64, positions.data(), ids.data(), 64});
#ifndef NEWLINE_TESTS_SUPPORT_LOCATOR_CALLER_H
#define NEWLINE_TESTS_SUPPORT_LOCATOR_CALLER_H

#include <cstddef>
#include <string>
#include <string_view>

#include "newline.h"
#include "show.h"

namespace newline_test {

// The caller-held arrays of one search and their capacities.
struct LocatorArrays {
  JsonControlSymbol* symbols = nullptr;
  int symbolCapacity = 0;
  int* backslashPositions = nullptr;
  int* backslashBufferIds = nullptr;
  int backslashCapacity = 0;
};

// The caller-held values of one search, named as the header names them, with
// their initial values.
struct LocatorState {
  int pathProgress = 0;
  int keyPartLength = 0;
  bool keyPartMatches = false;
  int symbolCount = 0;
  bool insideString = false;
  int backslashCount = 0;
  JsonArrayParsingResult result = NewLineFound;

  char const* Call(char const* begin, char const* end, int bufferId, std::string_view path, std::string_view key,
                   LocatorArrays const& a) {
    return BufferedFindArrayByJsonPath(begin, end, bufferId, path.data(), path.data() + path.size(), key.data(),
                                       key.data() + key.size(), &pathProgress, &keyPartLength, &keyPartMatches,
                                       a.symbols, &symbolCount, a.symbolCapacity, &insideString, a.backslashPositions,
                                       a.backslashBufferIds, &backslashCount, a.backslashCapacity, &result);
  }

  // The search is over: not found (null), or found (the whole path met and
  // the range did not run out first).
  bool Over(char const* got, std::size_t pathLength) const {
    return got == nullptr || (result != EndOfBuffer && pathProgress == static_cast<int>(pathLength));
  }

  // The values, for failure messages.
  std::string Counts() const {
    return "pathProgress " + std::to_string(pathProgress) + ", keyPartLength " + std::to_string(keyPartLength) +
           ", keyPartMatches " + std::to_string(keyPartMatches) + ", symbolCount " + std::to_string(symbolCount) +
           ", insideString " + std::to_string(insideString) + ", backslashCount " + std::to_string(backslashCount) +
           ", result " + CodeName(result);
  }

  friend bool operator==(LocatorState const&, LocatorState const&) = default;
};

// What a whole search answered.
struct SearchAnswer {
  enum Kind { kFound, kNull, kWaiting } kind;  // found; not found or malformed; the document ran out first
  std::size_t offset = 0;                      // found: the position as an offset in the document
  std::size_t rangeEnd = 0;                    // found: the end of the deciding call's range
  JsonArrayParsingResult code = NewLineFound;
  bool inRanges = true;  // every position returned lay in its call's range
};

// A whole search over [b, e) in consecutive ranges of `step` bytes (the last
// may be shorter), each range's buffer id its offset, from the state `s`.
inline SearchAnswer SearchInSteps(char const* b, char const* e, std::size_t step, std::string_view path,
                                  std::string_view key, LocatorArrays const& a, LocatorState s = {}) {
  std::size_t const n = static_cast<std::size_t>(e - b);
  SearchAnswer out{SearchAnswer::kWaiting};
  for (std::size_t from = 0;; from += step) {
    std::size_t to = n - from < step ? n : from + step;
    char const* got = s.Call(b + from, b + to, static_cast<int>(from), path, key, a);
    out.code = s.result;
    if (got == nullptr) {
      out.kind = SearchAnswer::kNull;
      return out;
    }
    out.inRanges = out.inRanges && got >= b + from && got <= b + to;
    if (s.Over(got, path.size())) {
      out.kind = SearchAnswer::kFound;
      out.offset = static_cast<std::size_t>(got - b);
      out.rangeEnd = to;
      return out;
    }
    if (to == n) {
      out.offset = n;
      return out;
    }
  }
}

}  // namespace newline_test

#endif  // NEWLINE_TESTS_SUPPORT_LOCATOR_CALLER_H
