// Drives one BufferedFindArrayByJsonPath search over a document cut into
// ranges, the caller-held state carried from call to call, and checks every
// call against the byte-by-byte walker of reference_locator.h fed the same
// bytes: the position, the code, the path progress and the state it leaves.
// Shared by the locator tests and the locator fuzzer, which differ only in
// where they place the ranges and how they report a failure.
#ifndef NEWLINE_TESTS_LOCATOR_DRIVER_H
#define NEWLINE_TESTS_LOCATOR_DRIVER_H

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "latitude.h"
#include "newline.h"
#include "reference_locator.h"
#include "show.h"

namespace newline_test {

// The search's fixed inputs and the caller's choices.
struct LocatorSearch {
  std::string path = "{";
  std::string key = "\"items\"";
  int symbolCapacity = 64;
  int backslashCapacity = 64;
  JsonArrayParsingResult initial = NewLineFound;
  unsigned variant = 0;  // varies placements and buffer ids
  Guarded::Side arraysSide = Guarded::Tail;
};

// What one call returned and left.
struct LocatorCall {
  bool null = false;
  std::size_t offset = 0;  // the returned position as an offset in the document
  JsonArrayParsingResult result = NewLineFound;
  int pathProgress = 0, keyPartLength = 0, symbolCount = 0, backslashCount = 0;
  bool keyPartMatches = false, insideString = false;
};

struct LocatorOutcome {
  bool found = false, more = false, broken = false;
  std::size_t offset = 0;    // found: in the document
  std::size_t rangeEnd = 0;  // the end of the range of the last call, in the document
  JsonArrayParsingResult code = NewLineFound;
  int pathProgress = 0;
  bool overflow = false;      // ended because the state did not fit the arrays
  bool lateDecision = false;  // decided by a call that began with EndOfBuffer and ended no value skip
  std::vector<LocatorCall> calls;
};

inline int LocatorBufferId(unsigned variant, std::size_t j) {
  return static_cast<int>(variant * 40503u + static_cast<unsigned>(j) * 2654435761u);
}

// The keyPartLength a pending search stores for the walker's phase.
inline int KeyPartForm(newline_ref::Walker const& w) {
  using Phase = newline_ref::Walker::Phase;
  switch (w.phase()) {
    case Phase::Key:
    case Phase::AfterKey: return static_cast<int>(w.keyToken().size());
    case Phase::Value:
    case Phase::Scalar: return 0;
    case Phase::BeforeFirstKey: return -1;
    case Phase::AfterComma: return -2;
    case Phase::AfterColon: return -3;
    case Phase::AfterMatchedColon: return -4;
    case Phase::AfterValue: return -5;
    default: return INT_MIN;
  }
}

// One call per range until the search is over. The ranges are [0, cuts[0]),
// [cuts[0], cuts[1]), ..., [cuts.back(), size) (cuts non-decreasing).
//   st     the caller-held state: pathProgress, keyPartLength, keyPartMatches,
//          symbolCount, backslashCount, insideString, result, ScanSnapshot(),
//          and symbols / positions / ids with At(i)
//   call   (begin, end, bufferId) -> the library's answer on st
//   place  (bytes, placement) -> an object with begin() and end() holding a
//          copy of bytes, alive while it is
//   fail   (call index, message): reports a disagreement
template <class State, class Call, class Place, class Fail>
LocatorOutcome DriveLocator(std::string_view doc, std::vector<std::size_t> const& cuts, LocatorSearch const& s,
                            State& st, Call&& call, Place&& place, Fail&& fail) {
  using newline_ref::Walker;
  LocatorOutcome out;
  std::vector<std::size_t> starts{0}, ends;
  for (std::size_t c : cuts) {
    ends.push_back(c);
    starts.push_back(c);
  }
  ends.push_back(doc.size());

  Walker w(s.path, s.key, s.initial);
  std::size_t const symbolRoom = static_cast<std::size_t>(std::max(s.symbolCapacity, 0));
  std::size_t const backslashRoom = static_cast<std::size_t>(std::max(s.backslashCapacity, 0));
  auto broken = [&](std::size_t j, std::string const& what) {
    fail(j, what);
    out.broken = true;
    return out;
  };
  auto expected = [](char const* what, long got, long want) {
    return std::string(what) + " " + std::to_string(got) + ", expected " + std::to_string(want);
  };

  for (std::size_t j = 0; j < starts.size(); ++j) {
    std::size_t a = starts[j], b = ends[j];
    std::string_view bytes = doc.substr(a, b - a);
    auto range = place(bytes, s.variant + static_cast<unsigned>(j));
    char const* const begin = range.begin();
    char const* const end = range.end();
    std::string const scanBefore = st.ScanSnapshot();
    JsonArrayParsingResult const resultBefore = st.result;
    int const keyPartBefore = st.keyPartLength;
    std::size_t const skipsBefore = w.skips().size();
    w.Feed(bytes);

    char const* p = call(begin, end, LocatorBufferId(s.variant, j));

    LocatorCall rec;
    rec.null = p == nullptr;
    if (p != nullptr) {
      if (p < begin || p > end) return broken(j, "position outside the range");
      rec.offset = a + static_cast<std::size_t>(p - begin);
    }
    rec.result = st.result;
    rec.pathProgress = st.pathProgress;
    rec.keyPartLength = st.keyPartLength;
    rec.keyPartMatches = st.keyPartMatches;
    rec.symbolCount = st.symbolCount;
    rec.backslashCount = st.backslashCount;
    rec.insideString = st.insideString;
    out.calls.push_back(rec);
    out.rangeEnd = b;
    out.code = st.result;
    out.pathProgress = st.pathProgress;

    if (w.Decided()) {  // the answer lies in this range
      newline_ref::LocateAnswer ans = w.Answer();
      JsonArrayParsingResult want = resultBefore;
      if (w.phase() == Walker::Phase::Malformed) {
        want = UnexpectedSymbol;
      } else if (w.skips().size() > skipsBefore) {
        want = w.skips().back().code;
      } else if (resultBefore == EndOfBuffer) {
        want = ans.found ? Found : NewLineFound;
        out.lateDecision = true;
      }
      if (st.result != want) return broken(j, "code " + CodeName(st.result) + ", expected " + CodeName(want));
      if (static_cast<std::size_t>(st.pathProgress) != w.pathProgress()) {
        return broken(j, expected("pathProgress", st.pathProgress, static_cast<long>(w.pathProgress())));
      }
      if (ans.found) {
        if (p == nullptr) return broken(j, "null, expected found at " + std::to_string(ans.offset));
        if (rec.offset != ans.offset) {
          return broken(j, expected("found at", static_cast<long>(rec.offset), static_cast<long>(ans.offset)));
        }
        out.found = true;
        out.offset = rec.offset;
      } else if (p != nullptr) {
        return broken(j, "position " + std::to_string(rec.offset) + ", expected null");
      }
      return out;
    }

    if (w.phase() == Walker::Phase::Path) {  // the path is still incomplete
      if (p != end) return broken(j, "path incomplete: position is not end");
      if (st.result != resultBefore) return broken(j, "path incomplete: code changed");
      if (static_cast<std::size_t>(st.pathProgress) != w.pathProgress()) {
        return broken(j,
                      expected("path incomplete: pathProgress", st.pathProgress, static_cast<long>(w.pathProgress())));
      }
      continue;
    }

    newline_ref::StoredScan want = w.Stored();
    if (want.symbols.size() > symbolRoom || want.backslashes.size() > backslashRoom) {
      // The state reached does not fit: the search ends, the arrays untouched.
      if (p != nullptr) return broken(j, "state does not fit: expected null");
      if (st.result != UnexpectedSymbol) return broken(j, "state does not fit: expected UnexpectedSymbol");
      if (st.ScanSnapshot() != scanBefore) return broken(j, "state does not fit: scan state changed");
      if (resultBefore == EndOfBuffer && st.keyPartLength != keyPartBefore) {
        return broken(j, "state does not fit: keyPartLength changed");
      }
      out.overflow = true;
      return out;
    }
    if (p != end) return broken(j, "pending: position is not end");
    if (st.result != EndOfBuffer) return broken(j, "pending: code " + CodeName(st.result) + ", expected EndOfBuffer");
    if (static_cast<std::size_t>(st.pathProgress) != s.path.size()) return broken(j, "pending: pathProgress");
    int form = KeyPartForm(w);
    if (st.keyPartLength != form) return broken(j, expected("keyPartLength", st.keyPartLength, form));
    if (form > 0 && st.keyPartMatches != w.keyTokenMatchesSoFar()) return broken(j, "keyPartMatches");
    if (st.symbolCount != static_cast<int>(want.symbols.size())) {
      return broken(j, expected("symbolCount", st.symbolCount, static_cast<long>(want.symbols.size())));
    }
    for (std::size_t i = 0; i < want.symbols.size(); ++i) {
      if (st.symbols.At(i) != want.symbols[i]) return broken(j, "symbols[" + std::to_string(i) + "]");
    }
    if (st.insideString != want.insideString) return broken(j, "insideString");
    if (st.backslashCount != static_cast<int>(want.backslashes.size())) {
      return broken(j, expected("backslashCount", st.backslashCount, static_cast<long>(want.backslashes.size())));
    }
    for (std::size_t i = 0; i < want.backslashes.size(); ++i) {
      std::size_t o = want.backslashes[i], r = 0;
      while (!(starts[r] <= o && o < ends[r])) ++r;
      if (st.positions.At(i) != static_cast<int>(o - starts[r]) || st.ids.At(i) != LocatorBufferId(s.variant, r)) {
        return broken(j, "backslash entry " + std::to_string(i));
      }
    }
  }
  out.more = true;
  return out;
}

// The multi-range outcome against the one-range answer: empty when they
// agree, else what differs, within the latitudes of latitude.h.
inline std::string SameAnswerProblem(std::string_view doc, newline_ref::LocateAnswer const& one,
                                     LocatorOutcome const& o) {
  if (o.found != one.found) return o.found ? "found, one range not" : "not found, one range found";
  if (o.more != one.more) return o.more ? "not over, one range over" : "over, one range not";
  if (static_cast<std::size_t>(o.pathProgress) != one.pathProgress) {
    return "pathProgress " + std::to_string(o.pathProgress) + ", one range " + std::to_string(one.pathProgress);
  }
  if (o.found && o.offset != one.offset && !FoundEarlyAfterBracket(doc, o.offset, o.rangeEnd, one.offset)) {
    return "found at " + std::to_string(o.offset) + ", one range " + std::to_string(one.offset);
  }
  if (o.code != one.code && !(o.lateDecision && LateDecisionCode(o.code))) {
    return "code " + CodeName(o.code) + ", one range " + CodeName(one.code);
  }
  return {};
}

// Random cuts of [0, n) into ranges, empty and one-byte ones included;
// below(k) is a random number in [0, k).
template <class Below>
std::vector<std::size_t> RandomCuts(std::size_t n, Below&& below) {
  std::vector<std::size_t> cuts;
  std::size_t pos = 0;
  std::size_t const quarter = std::max<std::size_t>(1, n / 4);
  for (;;) {
    std::size_t len;
    switch (below(10)) {
      case 0: len = 0; break;
      case 1: len = 1; break;
      case 2:
      case 3: len = 2 + below(8); break;
      default: len = 1 + below(quarter); break;
    }
    pos = std::min(n, pos + len);
    if (pos == n) break;
    cuts.push_back(pos);
  }
  if (below(4) == 0) cuts.push_back(n);  // an empty last range
  return cuts;
}

}  // namespace newline_test

#endif  // NEWLINE_TESTS_LOCATOR_DRIVER_H
