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
#include "newline.h"
#include "reference_locator.h"

namespace {

using newline_fuzz::Check;
using newline_fuzz::Guarded;
using newline_fuzz::Slots;
using newline_ref::Walker;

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

struct Search {
  std::string path, key;
  int symbolCapacity = 64, backslashCapacity = 64;
  Guarded::Side arraysSide = Guarded::Tail;
  JsonArrayParsingResult initial = NewLineFound;
  unsigned variant = 0;
};

// Everything the caller keeps between the calls of one search.
struct CallerState {
  explicit CallerState(Search const& s)
      : symbols(symbolSlots, s.symbolCapacity, s.arraysSide),
        positions(positionSlots, s.backslashCapacity, s.arraysSide),
        ids(idSlots, s.backslashCapacity, s.arraysSide),
        symbolCapacity(s.symbolCapacity),
        backslashCapacity(s.backslashCapacity),
        result(s.initial) {}

  char const* Call(char const* b, char const* e, int bufferId, std::string_view path, std::string_view key) {
    return BufferedFindArrayByJsonPath(b, e, bufferId, path.data(), path.data() + path.size(), key.data(),
                                       key.data() + key.size(), &pathProgress, &keyPartLength, &keyPartMatches,
                                       symbols.data(), &symbolCount, symbolCapacity, &insideString,
                                       positions.data(), ids.data(), &backslashCount, backslashCapacity, &result);
  }

  std::string ScanSnapshot() const {
    return symbols.Bytes() + positions.Bytes() + ids.Bytes() + std::to_string(symbolCount) + "/" +
           std::to_string(backslashCount) + "/" + (insideString ? "in" : "out");
  }

  GuardedArray<JsonControlSymbol> symbols;
  GuardedArray<int> positions, ids;
  int symbolCapacity, backslashCapacity;
  int pathProgress = 0, keyPartLength = 0, symbolCount = 0, backslashCount = 0;
  bool keyPartMatches = false, insideString = false;
  JsonArrayParsingResult result;
};

struct Outcome {
  bool found = false, more = false, overflow = false, lateDecision = false;
  std::size_t offset = 0, rangeEnd = 0;
  JsonArrayParsingResult code = NewLineFound;
  int pathProgress = 0;
};

int BufferId(unsigned variant, std::size_t j) {
  return static_cast<int>(variant * 40503u + static_cast<unsigned>(j) * 2654435761u);
}

int KeyPartForm(Walker const& w) {
  switch (w.phase()) {
    case Walker::Phase::Key:
    case Walker::Phase::AfterKey: return static_cast<int>(w.keyToken().size());
    case Walker::Phase::Value:
    case Walker::Phase::Scalar: return 0;
    case Walker::Phase::BeforeFirstKey: return -1;
    case Walker::Phase::AfterComma: return -2;
    case Walker::Phase::AfterColon: return -3;
    case Walker::Phase::AfterMatchedColon: return -4;
    case Walker::Phase::AfterValue: return -5;
    default: return INT_MIN;
  }
}

// A range placed against the guard after it with backslashes before `begin`,
// against the guard before it with poison after `end`, or against the guard
// after it with poison before `begin`.
char const* PlaceRange(std::string_view bytes, unsigned placement) {
  static constexpr std::string_view kBackslashes = "\\\\\\\\\\\\\\";
  switch (placement % 3) {
    case 0: return rangeSlots.tail.Place(bytes, kBackslashes);
    case 1: return rangeSlots.head.Place(bytes, newline_fuzz::kPoison);
    default: return rangeSlots.tail.Place(bytes, newline_fuzz::kPoison);
  }
}

// One call per range, the state carried, until the search is over; every
// call checked against the model fed the same bytes.
Outcome LocateInRanges(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s) {
  Outcome out;
  std::vector<std::size_t> starts{0}, ends;
  for (std::size_t c : cuts) {
    ends.push_back(c);
    starts.push_back(c);
  }
  ends.push_back(doc.size());

  std::string_view path(pathSlots.tail.Place(s.path), s.path.size());
  std::string_view key(keySlots.head.Place(s.key), s.key.size());
  CallerState st(s);
  Walker w(s.path, s.key, s.initial);
  std::size_t const symbolRoom = static_cast<std::size_t>(std::max(s.symbolCapacity, 0));
  std::size_t const backslashRoom = static_cast<std::size_t>(std::max(s.backslashCapacity, 0));

  for (std::size_t j = 0; j < starts.size(); ++j) {
    std::size_t a = starts[j], b = ends[j];
    std::string_view bytes = doc.substr(a, b - a);
    char const* begin = PlaceRange(bytes, s.variant + j);
    char const* end = begin + bytes.size();
    std::string const scanBefore = st.ScanSnapshot();
    JsonArrayParsingResult const resultBefore = st.result;
    int const keyPartBefore = st.keyPartLength;
    std::size_t const skipsBefore = w.skips().size();
    w.Feed(bytes);

    char const* p = st.Call(begin, end, BufferId(s.variant, j), path, key);

    std::size_t offset = 0;
    if (p != nullptr) {
      Check(p >= begin && p <= end, "position outside the range", j);
      offset = a + static_cast<std::size_t>(p - begin);
    }
    out.rangeEnd = b;
    out.code = st.result;
    out.pathProgress = st.pathProgress;

    if (w.Decided()) {  // the answer lies in this range
      newline_ref::LocateAnswer ans = w.Answer();
      JsonArrayParsingResult expected = resultBefore;
      if (w.phase() == Walker::Phase::Malformed) {
        expected = UnexpectedSymbol;
      } else if (w.skips().size() > skipsBefore) {
        expected = w.skips().back().code;
      } else if (resultBefore == EndOfBuffer) {
        expected = ans.found ? Found : NewLineFound;
        out.lateDecision = true;
      }
      Check(st.result == expected, "decided: code", static_cast<std::size_t>(st.result));
      Check(static_cast<std::size_t>(st.pathProgress) == w.pathProgress(), "decided: pathProgress", j);
      if (ans.found) {
        Check(p != nullptr, "null, expected found", ans.offset);
        Check(offset == ans.offset, "found at the wrong offset", offset);
        out.found = true;
        out.offset = offset;
      } else {
        Check(p == nullptr, "found, expected null", offset);
      }
      return out;
    }

    if (w.phase() == Walker::Phase::Path) {  // the path is still incomplete
      Check(p == end, "path incomplete: position is not end", j);
      Check(st.result == resultBefore, "path incomplete: code changed", j);
      Check(static_cast<std::size_t>(st.pathProgress) == w.pathProgress(), "path incomplete: pathProgress", j);
      continue;
    }

    newline_ref::StoredScan want = w.Stored();
    if (want.symbols.size() > symbolRoom || want.backslashes.size() > backslashRoom) {
      // The state reached does not fit: the search ends, the arrays untouched.
      Check(p == nullptr, "state does not fit: expected null", j);
      Check(st.result == UnexpectedSymbol, "state does not fit: expected UnexpectedSymbol", j);
      Check(st.ScanSnapshot() == scanBefore, "state does not fit: scan state changed", j);
      Check(resultBefore != EndOfBuffer || st.keyPartLength == keyPartBefore,
            "state does not fit: keyPartLength changed", j);
      out.overflow = true;
      return out;
    }
    Check(p == end, "pending: position is not end", j);
    Check(st.result == EndOfBuffer, "pending: code", static_cast<std::size_t>(st.result));
    Check(static_cast<std::size_t>(st.pathProgress) == s.path.size(), "pending: pathProgress", j);
    int form = KeyPartForm(w);
    Check(st.keyPartLength == form, "pending: keyPartLength", static_cast<std::size_t>(st.keyPartLength));
    Check(form <= 0 || st.keyPartMatches == w.keyTokenMatchesSoFar(), "pending: keyPartMatches", j);
    Check(st.symbolCount == static_cast<int>(want.symbols.size()), "pending: symbolCount",
          static_cast<std::size_t>(st.symbolCount));
    for (std::size_t i = 0; i < want.symbols.size(); ++i) {
      Check(st.symbols.At(i) == want.symbols[i], "pending: symbols", i);
    }
    Check(st.insideString == want.insideString, "pending: insideString", j);
    Check(st.backslashCount == static_cast<int>(want.backslashes.size()), "pending: backslashCount",
          static_cast<std::size_t>(st.backslashCount));
    for (std::size_t i = 0; i < want.backslashes.size(); ++i) {
      std::size_t o = want.backslashes[i], r = 0;
      while (!(starts[r] <= o && o < ends[r])) ++r;
      Check(st.positions.At(i) == static_cast<int>(o - starts[r]), "pending: backslash position", i);
      Check(st.ids.At(i) == BufferId(s.variant, r), "pending: backslash buffer id", i);
    }
  }
  out.more = true;
  return out;
}

// The search over ranges against the one-range answer.
void CheckSameAnswer(std::string_view doc, newline_ref::LocateAnswer const& one, Outcome const& o) {
  Check(o.found == one.found, "cuts change whether it is found", o.offset);
  Check(o.more == one.more, "cuts change whether the search is over", o.rangeEnd);
  Check(static_cast<std::size_t>(o.pathProgress) == one.pathProgress, "cuts change the path progress",
        static_cast<std::size_t>(o.pathProgress));
  if (o.found && o.offset != one.offset) {
    // Only a range ending in the whitespace right after the found bracket may answer early.
    std::size_t q = o.offset;
    while (q > 0 && newline_ref::IsSpace(doc[q - 1])) --q;
    bool inWhitespaceAfterBracket = o.offset == o.rangeEnd && o.offset < one.offset && q > 0 && doc[q - 1] == '[';
    for (std::size_t i = o.offset; i < one.offset && inWhitespaceAfterBracket; ++i) {
      inWhitespaceAfterBracket = newline_ref::IsSpace(doc[i]);
    }
    Check(inWhitespaceAfterBracket, "cuts change the found offset", o.offset);
  }
  if (o.code != one.code) {
    Check(o.lateDecision && (o.code == Found || o.code == NewLineFound), "cuts change the code",
          static_cast<std::size_t>(o.code));
  }
}

void Run(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s) {
  newline_ref::LocateAnswer one = newline_ref::Locate(doc, s.path, s.key, s.initial);
  Outcome o = LocateInRanges(doc, cuts, s);
  if (!o.overflow) CheckSameAnswer(doc, one, o);
}

// The document's own structural symbols, up to and including the `nth` `{`
// (or all of them): a path the document is sure to begin with.
std::string OwnPath(std::string_view doc, unsigned nth) {
  std::string path;
  for (char c : doc) {
    if (!newline_ref::IsStructuralSymbol(c)) continue;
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
  std::vector<std::size_t> cuts;
  std::size_t pos = 0, quarter = std::max<std::size_t>(1, n / 4);
  for (;;) {
    std::size_t len;
    switch (rng.Below(10)) {
      case 0: len = 0; break;
      case 1: len = 1; break;
      case 2:
      case 3: len = 2 + rng.Below(8); break;
      default: len = 1 + rng.Below(quarter); break;
    }
    pos = std::min(n, pos + len);
    if (pos == n) break;
    cuts.push_back(pos);
  }
  if (rng.Below(4) == 0) cuts.push_back(n);  // an empty last range
  return cuts;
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
