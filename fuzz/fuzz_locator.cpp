// BufferedFindArrayByJsonPath over a document cut into ranges, against the
// byte-by-byte model of reference_locator.h. Every call is checked as it
// returns (position, code, path progress and the caller-held state it
// leaves), and the answer of the whole search must equal the one-range
// answer: the cuts change nothing, but for one latitude (a range that ends in
// the whitespace right after a found array's bracket may report found at its
// end, and a search decided by a later call may report Found or
// NewLineFound). Each range, the path, the key and the caller's arrays sit
// against pages without access.
//
// Input: six header bytes (see Header; '0' picks each default), then the document.
//   [0]  the path: a fixed one, or the document's own first structural symbols
//   [1]  the key: a fixed one, or one of the document's own strings
//   [2]  the cuts: one range, every cut into two, one-byte ranges, or random cuts
//   [3]  the seed of the random cuts
//   [4]  the capacities of the caller's arrays and the side they sit on
//   [5]  the code `*result` starts with, the placements and the buffer ids
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "locator_caller.h"
#include "locator_driver.h"
#include "newline.h"
#include "reference_locator.h"

namespace {

using newline_fuzz::Check;
using newline_fuzz::Guarded;
using newline_fuzz::Slots;

Slots rangeSlots, pathSlots, keySlots, symbolSlots, positionSlots, idSlots;

// An array of `capacity` entries (none when it is not positive) against a
// page without access, its bytes preset to a pattern the library never writes.
template <class T>
class GuardedArray {
 public:
  GuardedArray(Slots& slots, int capacity, Guarded::Side side)
      : bytes_(static_cast<std::size_t>(capacity > 0 ? capacity : 0) * sizeof(T)),
        data_(slots[side].Place(std::string(bytes_, '\x5a'))) {}
  T* data() const { return reinterpret_cast<T*>(data_); }
  T At(std::size_t i) const {
    T v;
    std::memcpy(&v, data_ + i * sizeof(T), sizeof(T));
    return v;
  }
  std::string Bytes() const { return std::string(data_, bytes_); }

 private:
  std::size_t bytes_;
  char* data_;
};

using Search = newline_test::LocatorSearch;

// Everything the caller keeps between the calls of one search.
struct CallerState : newline_test::LocatorState {
  explicit CallerState(Search const& s)
      : symbols(symbolSlots, s.symbolCapacity, s.arraysSide),
        positions(positionSlots, s.backslashCapacity, s.arraysSide),
        ids(idSlots, s.backslashCapacity, s.arraysSide),
        symbolCapacity(s.symbolCapacity),
        backslashCapacity(s.backslashCapacity) {
    result = s.initial;
  }

  char const* Call(char const* b, char const* e, int bufferId, std::string_view path, std::string_view key) {
    return LocatorState::Call(b, e, bufferId, path, key,
                              {symbols.data(), symbolCapacity, positions.data(), ids.data(), backslashCapacity});
  }

  std::string ScanSnapshot() const {
    return symbols.Bytes() + positions.Bytes() + ids.Bytes() + std::to_string(symbolCount) + "/" +
           std::to_string(backslashCount) + "/" + (insideString ? "in" : "out");
  }

  GuardedArray<JsonControlSymbol> symbols;
  GuardedArray<int> positions, ids;
  int symbolCapacity, backslashCapacity;
};

// A range in its slot: against the guard after it with backslashes before
// `begin`, against the guard before it with poison after `end`, or against the
// guard after it with poison before `begin`.
struct PlacedRange {
  PlacedRange(std::string_view bytes, unsigned placement) {
    static constexpr std::string_view kBackslashes = "\\\\\\\\\\\\\\";
    switch (placement % 3) {
      case 0: b = rangeSlots.tail.Place(bytes, kBackslashes); break;
      case 1: b = rangeSlots.head.Place(bytes, newline_fuzz::kPoison); break;
      default: b = rangeSlots.tail.Place(bytes, newline_fuzz::kPoison); break;
    }
    e = b + bytes.size();
  }
  char const* begin() const { return b; }
  char const* end() const { return e; }
  char const* b;
  char const* e;
};

// The search over the ranges, every call checked against the model, then the
// answer against the one-range answer.
void Run(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s) {
  std::string_view path(pathSlots.tail.Place(s.path), s.path.size());
  std::string_view key(keySlots.head.Place(s.key), s.key.size());
  CallerState st(s);
  newline_test::LocatorOutcome o = newline_test::DriveLocator(
      doc, cuts, s, st, [&](char const* b, char const* e, int bufferId) { return st.Call(b, e, bufferId, path, key); },
      [](std::string_view bytes, unsigned placement) { return PlacedRange(bytes, placement); },
      [](std::size_t j, std::string const& what) { newline_fuzz::Fail(what.c_str(), j); });
  if (o.overflow) return;
  newline_ref::LocateAnswer one = newline_ref::Locate(doc, s.path, s.key, s.initial);
  std::string problem = newline_test::SameAnswerProblem(doc, one, o);
  Check(problem.empty(), problem.c_str());
}

// The document's own structural symbols, up to and including the `nth` `{`
// (or all of them): a path the document is sure to begin with.
std::string OwnPath(std::string_view doc, unsigned nth) {
  std::string path;
  for (char c : doc) {
    if (!newline_ref::IsStructural(c)) continue;
    path += c;
    if (c == '{' && nth-- == 0) break;
    if (path.size() >= 24) break;
  }
  return path;
}

// The `nth` string of the document (quotes included, escapes honoured), or a
// fixed key when it has fewer.
std::string OwnKey(std::string_view doc, unsigned nth) {
  for (std::size_t i = 0; i < doc.size(); ++i) {
    if (doc[i] != '"') continue;
    std::size_t j = i + 1;
    while (j < doc.size() && doc[j] != '"') j += doc[j] == '\\' ? 2 : 1;
    if (j >= doc.size()) break;
    if (nth-- == 0) return std::string(doc.substr(i, j - i + 1));
    i = j;
  }
  return "\"items\"";
}

std::vector<std::size_t> RandomCuts(std::size_t n, newline_fuzz::Rng& rng) {
  return newline_test::RandomCuts(n, [&](std::size_t k) { return rng.Below(k); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  newline_fuzz::Header h(data, size, 6);
  std::string_view const doc = h.rest();
  std::size_t const n = doc.size();

  static char const* const kPaths[] = {"{", "[{", "{\"\"{", "", "[", "{\"\"[{", "[[{", "\"", "{\"\"{\"\"{"};
  constexpr unsigned kFixedPaths = sizeof kPaths / sizeof kPaths[0];
  static char const* const kKeys[] = {"\"items\"", "\"a\"", "\"\"", "\"b\"", ""};
  constexpr unsigned kFixedKeys = sizeof kKeys / sizeof kKeys[0];
  static constexpr int kCapacities[] = {64, 0, 1, 2, 3, 8, 256, -1};
  static constexpr JsonArrayParsingResult kInitial[] = {NewLineFound, EndOfArray, Found, UnexpectedSymbol};

  Search s;
  s.path = h[0] < kFixedPaths ? kPaths[h[0]] : OwnPath(doc, (h[0] - kFixedPaths) % 8);
  s.key = h[1] < kFixedKeys ? kKeys[h[1]] : OwnKey(doc, h[1] - kFixedKeys);
  s.symbolCapacity = kCapacities[h[4] & 7];
  s.backslashCapacity = kCapacities[(h[4] >> 3) & 7];
  s.arraysSide = (h[4] >> 6) & 1 ? Guarded::Head : Guarded::Tail;
  s.initial = kInitial[h[5] & 3];
  s.variant = h[5] >> 2;

  newline_fuzz::Rng rng(h[2] * 256u + h[3]);
  switch (h[2] % 4) {
    case 0:  // one range
      Run(doc, {}, s);
      break;
    case 1:  // every cut into two (a sample of them for a long document)
      if (n <= 300) {
        for (std::size_t c = 0; c <= n; ++c) Run(doc, {c}, s);
      } else {
        for (int i = 0; i < 64; ++i) Run(doc, {rng.Below(n + 1)}, s);
      }
      break;
    case 2: {  // one byte per range
      std::vector<std::size_t> cuts;
      for (std::size_t c = 1; c < n; ++c) cuts.push_back(c);
      Run(doc, cuts, s);
      break;
    }
    default:
      for (int i = 0; i < 4; ++i) Run(doc, RandomCuts(n, rng), s);
      break;
  }
  return 0;
}
