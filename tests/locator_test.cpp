// BufferedFindArrayByJsonPath: exact answers on a table of documents, the
// answer's independence of where the document is cut into ranges, seeded
// random documents against the byte-by-byte model in reference_locator.h,
// the bounds of the caller's arrays, and keys split over many ranges.
//
// Every range handed to the library is a separate allocation placed against a
// page without access (its last byte right before one, or its first byte right
// after one, or behind a run of backslashes that a read of the byte before
// `begin` would misread as an escape). The caller's arrays, the path and the
// key sit against such pages too, so any read outside them crashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "json_gen.h"
#include "locator_driver.h"
#include "newline.h"
#include "reference_locator.h"

using newline_ref::Walker;
using newline_test::Guarded;

namespace {

constexpr long kNull = -1;  // expected offset of a null answer
constexpr long kMore = -2;  // expected: not over, the call returns `end`

std::string Printable(std::string_view doc, std::vector<std::size_t> const& cuts = {}) {
  if (doc.size() > 200) {
    std::string s = std::to_string(doc.size()) + " bytes cut at";
    for (std::size_t c : cuts) s += " " + std::to_string(c);
    return s;
  }
  std::string s;
  std::size_t c = 0;
  for (std::size_t i = 0; i <= doc.size(); ++i) {
    while (c < cuts.size() && cuts[c] == i) {
      s += '|';
      ++c;
    }
    if (i == doc.size()) break;
    unsigned char b = static_cast<unsigned char>(doc[i]);
    if (b == '\n') {
      s += "\\n";
    } else if (b == '\r') {
      s += "\\r";
    } else if (b == '\t') {
      s += "\\t";
    } else if (b < 0x20 || b >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      s += hex;
    } else {
      s += static_cast<char>(b);
    }
  }
  return s;
}

// An array of `capacity` entries (none when it is not positive) whose end lies
// right before a page without access (Tail) or whose start lies right after
// one (Head).
template <class T>
class GuardedArray {
 public:
  GuardedArray(int capacity, Guarded::Side side)
      : g_(std::string(static_cast<std::size_t>(capacity > 0 ? capacity : 0) * sizeof(T), '\x5a'), side) {}
  T* data() const { return reinterpret_cast<T*>(g_.begin()); }
  T At(std::size_t i) const { return data()[i]; }
  std::string Bytes() const { return std::string(g_.begin(), g_.size()); }

 private:
  Guarded g_;
};

// How a range is placed: against the guard after it, against the guard before
// it, or against the guard after it with backslashes right before `begin`.
enum class Placement { Tail, Head, AfterBackslashes };

class PlacedRange {
 public:
  PlacedRange(std::string_view bytes, Placement placement) {
    static constexpr std::string_view kPoison = "\\\\\\\\\\\\\\";
    if (placement == Placement::AfterBackslashes) {
      std::string padded = std::string(kPoison) + std::string(bytes);
      g_ = std::make_unique<Guarded>(padded, Guarded::Tail);
      begin_ = g_->begin() + kPoison.size();
    } else {
      g_ = std::make_unique<Guarded>(bytes, placement == Placement::Tail ? Guarded::Tail : Guarded::Head);
      begin_ = g_->begin();
    }
    end_ = begin_ + bytes.size();
  }
  char const* begin() const { return begin_; }
  char const* end() const { return end_; }

 private:
  std::unique_ptr<Guarded> g_;
  char const* begin_ = nullptr;
  char const* end_ = nullptr;
};

// Everything the caller keeps between the calls of one search.
struct CallerState {
  CallerState(int symbolCap, int backslashCap, Guarded::Side side, JsonArrayParsingResult initial)
      : symbolCapacity(symbolCap),
        backslashCapacity(backslashCap),
        symbols(symbolCap, side),
        positions(backslashCap, side),
        ids(backslashCap, side),
        result(initial) {}

  char const* Call(char const* b, char const* e, int bufferId, Guarded const& path, Guarded const& key) {
    return BufferedFindArrayByJsonPath(b, e, bufferId, path.begin(), path.end(), key.begin(), key.end(),
                                       &pathProgress, &keyPartLength, &keyPartMatches, symbols.data(),
                                       &symbolCount, symbolCapacity, &insideString, positions.data(), ids.data(),
                                       &backslashCount, backslashCapacity, &result);
  }

  // The scan state: arrays, counts and flag.
  std::string ScanSnapshot() const {
    return symbols.Bytes() + positions.Bytes() + ids.Bytes() + std::to_string(symbolCount) + "/" +
           std::to_string(backslashCount) + "/" + (insideString ? "in" : "out");
  }

  int pathProgress = 0, keyPartLength = 0, symbolCount = 0, backslashCount = 0;
  bool keyPartMatches = false, insideString = false;
  int symbolCapacity, backslashCapacity;
  GuardedArray<JsonControlSymbol> symbols;
  GuardedArray<int> positions, ids;
  JsonArrayParsingResult result;
};

using Search = newline_test::LocatorSearch;
using CallRecord = newline_test::LocatorCall;
using Outcome = newline_test::LocatorOutcome;

// Drives the search over the document cut at `cuts`, each range placed in a
// buffer of its own; every call is checked against the model (see
// locator_driver.h), a disagreement reported as a test failure.
Outcome LocateInRanges(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s = {}) {
  Guarded path(s.path), key(s.key);
  CallerState st(s.symbolCapacity, s.backslashCapacity, s.arraysSide, s.initial);
  return newline_test::DriveLocator(
      doc, cuts, s, st,
      [&](char const* b, char const* e, int bufferId) { return st.Call(b, e, bufferId, path, key); },
      [](std::string_view bytes, unsigned placement) {
        return PlacedRange(bytes, static_cast<Placement>(placement % 3));
      },
      [&](std::size_t j, std::string const& what) {
        ADD_FAILURE() << what << "\n  document: " << Printable(doc, cuts) << "\n  path " << s.path << ", key "
                      << s.key << ", call " << j << ", capacities " << s.symbolCapacity << "/"
                      << s.backslashCapacity << ", initial code " << s.initial;
      });
}

// The multi-range outcome against the one-range answer (the latitudes are
// in locator_driver.h).
void ExpectSameAnswer(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s,
                      newline_ref::LocateAnswer const& one, Outcome const& o) {
  if (o.broken) return;
  std::string problem = newline_test::SameAnswerProblem(doc, one, o);
  EXPECT_TRUE(problem.empty()) << Printable(doc, cuts) << " (path " << s.path << ", key " << s.key
                               << "): " << problem;
}

std::vector<std::size_t> RandomCuts(std::size_t n, std::mt19937_64& rng) {
  return newline_test::RandomCuts(n, [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); });
}

std::uint64_t Seed(std::string_view doc, std::string_view key) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : doc) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// The answer for one range, every cut into two (a seeded sample of them for
// long documents), every cut into three (short documents), and seeded random
// cuts into many ranges, empty and one-byte ones included, all equal the
// one-range answer of the model.
void CheckEveryCut(std::string_view doc, Search s, bool threeWays, int randomCuts) {
  constexpr std::size_t kEveryCutUpTo = 600;
  newline_ref::LocateAnswer one = newline_ref::Locate(doc, s.path, s.key, s.initial);
  unsigned drive = 0;
  auto run = [&](std::vector<std::size_t> const& cuts) {
    s.variant = drive++;
    s.initial = static_cast<JsonArrayParsingResult>(std::vector<int>{NewLineFound, EndOfArray, Found,
                                                                     UnexpectedSymbol}[s.variant % 4]);
    one = newline_ref::Locate(doc, s.path, s.key, s.initial);
    ExpectSameAnswer(doc, cuts, s, one, LocateInRanges(doc, cuts, s));
    return !::testing::Test::HasFailure();
  };
  for (int i = 0; i < 3; ++i) {
    if (!run({})) return;
  }
  std::mt19937_64 rng(Seed(doc, s.key));
  if (doc.size() <= kEveryCutUpTo) {
    for (std::size_t c = 0; c <= doc.size(); ++c) {
      if (!run({c})) return;
    }
  } else {
    for (std::size_t i = 0; i < kEveryCutUpTo / 4; ++i) {
      if (!run({static_cast<std::size_t>(rng() % (doc.size() + 1))})) return;
    }
  }
  if (threeWays) {
    for (std::size_t c1 = 0; c1 <= doc.size(); ++c1) {
      for (std::size_t c2 = c1; c2 <= doc.size(); ++c2) {
        if (!run({c1, c2})) return;
      }
    }
  }
  for (int i = 0; i < randomCuts; ++i) {
    if (!run(RandomCuts(doc.size(), rng))) return;
  }
}

// ---------------------------------------------------------------------------
// (a) Exact answers in one range.

struct Case {
  std::string doc;
  long offset;  // found at, or kNull, or kMore
  JsonArrayParsingResult code;
  int pathProgress = 1;
  std::string path = "{";
  std::string key = "\"items\"";
};

std::vector<Case> const& TableCases() {
  static std::vector<Case> const cases = {
      // found: the first element of an array, or the first byte of any other value
      {R"({"items": [1,2,3]})", 11, NewLineFound},
      {" {\n  \"items\" :\n [ {\"a\": 1} ] }", 18, NewLineFound},
      {"{\r\n\"items\"\r\n:\r\n[\r\n\t1]}", 19, NewLineFound},
      {R"({"items": {"a": 1}})", 10, NewLineFound},
      {R"({"items": "x"})", 10, NewLineFound},
      {R"({"items":-1})", 9, NewLineFound},
      {R"({"items": true})", 10, NewLineFound},
      {R"({"items": null, "b": 2})", 10, NewLineFound},
      {R"({"items": []})", 11, NewLineFound},
      {R"({"items": [[1], [2]]})", 11, NewLineFound},
      {R"({"items": [)", 11, NewLineFound},
      {"{\"items\": [ \n ", 14, NewLineFound},
      // values of every kind before the sought member, skipped to their own end
      {R"({"n": 1, "items": [1,2]})", 19, NewLineFound},
      {R"({"n": -1.5e3 , "items": [1,2]})", 25, NewLineFound},
      {R"({"t": true,"f": false,"z": null,"items": [0]})", 42, NewLineFound},
      {R"({"s": "abc", "items": [1]})", 23, NewLineFound},
      {R"({"meta": {"x": 1, "y": [2]}, "items": [{"a": 1}, {"b": 2}]})", 39, NewLineFound},
      {R"({"meta": [1, {"y": 2}], "items": [1,2]})", 34, EndOfArray},
      {R"({"n": 1, "o": {"x": 1}, "items": [7]})", 34, NewLineFound},
      {R"({"s": "abc", "o": {"x": 1}, "items": [1,2]})", 38, NewLineFound},
      {R"({"a": [], "b": {}, "c": "", "items": [3]})", 38, NewLineFound},
      {R"({"a": [1], "b": 2, "items": [3]})", 29, NewLineFound},
      {R"({"a": "x", "b": [2],"items": [3]})", 30, EndOfArray},
      // brackets, braces, colons and escaped quotes inside skipped strings
      {R"({"a": {"x": "q\"}"}, "items": [5]})", 31, NewLineFound},
      {R"({"a": "[{]}\"", "items": [5]})", 26, NewLineFound},
      {R"({"a": ["]", "\\", "\\\"]"], "items": [5]})", 38, EndOfArray},
      {R"({"a": "x\\\\", "items": [5]})", 25, NewLineFound},
      {R"({"a": {"b": "\\\"}]"}, "items": [5]})", 33, NewLineFound},
      // a number or literal ends at whitespace, a comma or `}` only
      {R"({"a": tr"ue, "items": [5]})", 23, NewLineFound},
      // keys: whole tokens, quotes included, compared byte for byte
      {R"({"my key": [1]})", 12, NewLineFound, 1, "{", "\"my key\""},
      {R"({"my": 0, "my key": [1]})", 21, NewLineFound, 1, "{", "\"my key\""},
      {R"({"a:b": [1]})", 9, NewLineFound, 1, "{", "\"a:b\""},
      {R"({"a": 0, "a:b" : [1]})", 18, NewLineFound, 1, "{", "\"a:b\""},
      {R"({"q\"x": [1]})", 10, NewLineFound, 1, "{", R"("q\"x")"},
      {R"({"q\"": 0, "q\"x": [1]})", 20, NewLineFound, 1, "{", R"("q\"x")"},
      {R"({"b\\": [1]})", 9, NewLineFound, 1, "{", R"("b\\")"},
      {R"({"x\\\"y": [1]})", 12, NewLineFound, 1, "{", R"("x\\\"y")"},
      {R"({"{[}]": [1]})", 10, NewLineFound, 1, "{", R"("{[}]")"},
      {R"({"": 0, "  ": [1]})", 15, NewLineFound, 1, "{", R"("  ")"},
      {R"({"": [1]})", 6, NewLineFound, 1, "{", R"("")"},
      {R"({"itemsx": [1], "item": [2], "items": [3]})", 39, EndOfArray},
      {R"({"it\u0065ms": [1]})", kNull, EndOfArray},
      {R"({"items ": [1]})", kNull, EndOfArray},
      {R"({"items": [1]})", kNull, EndOfArray, 1, "{", "items"},
      {R"({"a": "items", "items": [1]})", 25, NewLineFound},
      {R"({"a": ["items", {"items": 1}], "items": [2]})", 41, EndOfArray},
      // only the members of the object reached are compared
      {R"({"a": {"items": [1]}, "items": [2]})", 32, NewLineFound},
      {R"({"a": {"items": [1]}})", kNull, NewLineFound},
      {R"({"a": {"x": 1}, "b": {"y": 2}})", kNull, NewLineFound},
      {R"({})", kNull, NewLineFound},
      {" { \n } ", kNull, NewLineFound},
      {R"({"a": 1})", kNull, NewLineFound},
      {R"({"a": [1]})", kNull, EndOfArray},
      {R"({"a": [1] , "b": "x" })", kNull, NewLineFound},
      {R"({"a": {"x": 1}, "items": [2]})", kNull, NewLineFound, 4, "{\"\"{"},
      // paths
      {R"({"a": {"items": [1,2]}})", 17, NewLineFound, 4, "{\"\"{"},
      {R"({"a": {"items": [1,2]}})", kNull, NewLineFound, 1, "{{"},
      {R"([{"items": [1,2]}])", 12, NewLineFound, 2, "[{"},
      {R"([1,2])", kNull, NewLineFound, 0},
      {R"({"a": [1]})", kNull, NewLineFound, 3, "{\"\"{"},
      {"   \n  {\"items\": [1]}", 17, NewLineFound},
      {R"({"a": "[{", "x": {"items": [1]}})", 28, NewLineFound, 10, "{\"\"\"[{\"\"\"{"},
      {R"({"a\\": {"items": [1]}})", 19, NewLineFound, 6, "{\"\\\\\"{"},
      {R"({"a)", kMore, NewLineFound, 2, "{\"\"{"},
      {"  ", kMore, NewLineFound, 0},
      {"", kMore, NewLineFound, 0},
      // the document ends before the answer
      {R"({)", kMore, EndOfBuffer},
      {R"({"ite)", kMore, EndOfBuffer},
      {R"({"items")", kMore, EndOfBuffer},
      {R"({"items": )", kMore, EndOfBuffer},
      {R"({"a": [1, {"b": "x\"]}")", kMore, EndOfBuffer},
      {R"({"a": 12)", kMore, EndOfBuffer},
      {R"({"a": 12 ,)", kMore, EndOfBuffer},
      // malformed where a key, colon, value or separator must stand
      {R"({"a" 1, "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": , "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": 1 "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": "x" 1, "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": [1]] , "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": 1,})", kNull, UnexpectedSymbol},
      {R"({,"items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": 1, items: [1]})", kNull, UnexpectedSymbol},
      {R"({"a": +1, "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"a": :1, "items": [1]})", kNull, UnexpectedSymbol},
      {R"({"items": })", kNull, UnexpectedSymbol},
      {R"({"items": ,[1]})", kNull, UnexpectedSymbol},
      {R"({"items" [1]})", kNull, UnexpectedSymbol},
      {R"({] "items": [1]})", kNull, UnexpectedSymbol},
      // ... or inside a skipped value: a `}` closing an array, a `]` closing an object
      {R"({"a": [1}, "items": [2]})", kNull, UnexpectedSymbol},
      {R"({"a": [{"b": 1]}], "items": [2]})", kNull, UnexpectedSymbol},
      {R"({"a": {"x": 1], "items": [2]})", kNull, UnexpectedSymbol},
  };
  return cases;
}

TEST(LocatorTable, ExactAnswersInOneRange) {
  for (Case const& c : TableCases()) {
    SCOPED_TRACE(Printable(c.doc) + " key " + c.key + " path " + c.path);
    newline_ref::LocateAnswer ref = newline_ref::Locate(c.doc, c.path, c.key);
    EXPECT_EQ(ref.found, c.offset >= 0);
    EXPECT_EQ(ref.more, c.offset == kMore);
    if (c.offset >= 0) {
      EXPECT_EQ(ref.offset, static_cast<std::size_t>(c.offset));
    }
    EXPECT_EQ(ref.code, c.code);
    EXPECT_EQ(ref.pathProgress, static_cast<std::size_t>(c.pathProgress));
    Search s;
    s.path = c.path;
    s.key = c.key;
    for (unsigned v = 0; v < 3; ++v) {  // each placement
      s.variant = v;
      Outcome o = LocateInRanges(c.doc, {}, s);
      ASSERT_EQ(o.calls.size(), 1u);
      CallRecord const& r = o.calls[0];
      EXPECT_EQ(r.null, c.offset == kNull);
      if (c.offset >= 0) {
        EXPECT_EQ(r.offset, static_cast<std::size_t>(c.offset));
      }
      if (c.offset == kMore) {
        EXPECT_EQ(r.offset, c.doc.size());
      }
      EXPECT_EQ(r.result, c.code);
      EXPECT_EQ(r.pathProgress, c.pathProgress);
    }
  }
}

// (b) The answer does not depend on where the document is cut.
TEST(LocatorTable, AnswerIndependentOfCuts) {
  for (Case const& c : TableCases()) {
    Search s;
    s.path = c.path;
    s.key = c.key;
    CheckEveryCut(c.doc, s, c.doc.size() <= 48, 40);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Documents cut at given places, every call's answer written out.

struct Expect {
  long offset;  // position in the document, or kNull
  JsonArrayParsingResult code;
  int keyPartLength = INT_MIN;  // checked when given
};

struct CutCase {
  std::string doc;
  std::vector<std::size_t> cuts;
  std::vector<Expect> calls;
  std::string key = "\"items\"";
  std::string path = "{";
};

void CheckCutCases(std::vector<CutCase> const& cases) {
  for (CutCase const& c : cases) {
    for (unsigned v = 0; v < 3; ++v) {
      SCOPED_TRACE(Printable(c.doc, c.cuts) + " key " + c.key);
      Search s;
      s.path = c.path;
      s.key = c.key;
      s.variant = v;
      Outcome o = LocateInRanges(c.doc, c.cuts, s);
      ASSERT_EQ(o.calls.size(), c.calls.size());
      for (std::size_t j = 0; j < c.calls.size(); ++j) {
        SCOPED_TRACE("call " + std::to_string(j));
        CallRecord const& r = o.calls[j];
        Expect const& e = c.calls[j];
        EXPECT_EQ(r.null, e.offset == kNull);
        if (e.offset != kNull) {
          EXPECT_EQ(r.offset, static_cast<std::size_t>(e.offset));
        }
        EXPECT_EQ(r.result, e.code);
        if (e.keyPartLength != INT_MIN) {
          EXPECT_EQ(r.keyPartLength, e.keyPartLength);
        }
      }
    }
  }
}

TEST(LocatorCuts, MatchesBegunInOneRangeCompleteInTheNext) {
  CheckCutCases({
      // a key split anywhere: the bytes seen so far are counted and compared
      {R"({"items": [1,2,3]})", {4}, {{4, EndOfBuffer, 3}, {11, Found}}},
      {R"({"items": [1,2,3]})", {2}, {{2, EndOfBuffer, 1}, {11, Found}}},
      {R"({"items": [1,2,3]})", {8}, {{8, EndOfBuffer, 7}, {11, Found}}},
      {R"({"items" : [1,2,3]})", {9}, {{9, EndOfBuffer, 7}, {12, Found}}},
      {R"({"itemz": [1], "items": [2]})", {5}, {{5, EndOfBuffer, 4}, {25, EndOfArray}}},
      {R"({"a": {"x": 1}, "items": [1]})", {20}, {{20, EndOfBuffer, 4}, {26, Found}}},
      // a range ending right after the path, after a value, around a comma
      {R"({"items": [1,2,3]})", {1}, {{1, EndOfBuffer, -1}, {11, Found}}},
      {R"({"a": {"x": 1}, "items": [1]})", {15}, {{15, EndOfBuffer, -2}, {26, Found}}},
      {R"({"a": {"x": 1}, "items": [1]})", {16}, {{16, EndOfBuffer, -2}, {26, Found}}},
      {R"({"a": [1], "items": [1]})", {9}, {{9, EndOfBuffer, -5}, {21, Found}}},
      {R"({"a": {"x": 1}, "items": [1]})", {14}, {{14, EndOfBuffer, -5}, {26, Found}}},
      // between the matched key and its value's first byte: not found yet
      {R"({"items": [1,2,3]})", {9}, {{9, EndOfBuffer, -4}, {11, Found}}},
      {R"({"items": [1,2,3]})", {10}, {{10, EndOfBuffer, -4}, {11, Found}}},
      {R"({"items":    {"a": 1}})", {11}, {{11, EndOfBuffer, -4}, {13, Found}}},
      // right after the bracket, or in the whitespace after it: found at that range's end
      {R"({"items": [1,2,3]})", {11}, {{11, NewLineFound}}},
      {R"({"items": [  1]})", {12}, {{12, NewLineFound}}},
      {R"({"a": [], "items": [  1]})", {21}, {{21, EndOfArray}}},
      {R"({"a": [], "items": [  1]})", {8, 21}, {{8, EndOfBuffer, -5}, {21, Found}}},
      // a value skip pending: how far it came is in the scan state
      {R"({"meta": {"x": 1, "y": [2]}, "items": [{"a": 1}, {"b": 2}]})", {14}, {{14, EndOfBuffer, 0}, {39, NewLineFound}}},
      {R"({"meta": {"x": "abc"}, "items": [1]})", {17}, {{17, EndOfBuffer, 0}, {33, NewLineFound}}},
      {R"({"a": {"items": [1,2]}})", {3, 4}, {{3, NewLineFound}, {4, NewLineFound}, {17, NewLineFound}}, "\"items\"", "{\"\"{"},
      {"   \n  {\"items\": [1]}", {4}, {{4, NewLineFound}, {17, NewLineFound}}},
      // the key absent: null once the object closes, never EndOfBuffer
      {R"({})", {1}, {{1, EndOfBuffer, -1}, {kNull, NewLineFound}}},
      {R"({"a": []})", {8}, {{8, EndOfBuffer, -5}, {kNull, NewLineFound}}},
      {R"({"a": []})", {7}, {{7, EndOfBuffer, 0}, {kNull, EndOfArray}}},
      {R"({"a": 1})", {7}, {{7, EndOfBuffer, 0}, {kNull, NewLineFound}}},
  });
}

// A resuming call never passes over its first byte, whatever that byte is.
TEST(LocatorCuts, ResumingCallReadsItsFirstByte) {
  CheckCutCases({
      {R"({"a": [1], "items": [2]})", {8}, {{8, EndOfBuffer, 0}, {21, EndOfArray}}},
      {R"({"a": [[1]], "items": [2]})", {7}, {{7, EndOfBuffer, 0}, {23, EndOfArray}}},
      {R"({"a": {"x": 1}, "items": [2]})", {13}, {{13, EndOfBuffer, 0}, {26, NewLineFound}}},
      {R"({"a": {"x": 1}})", {13}, {{13, EndOfBuffer, 0}, {kNull, NewLineFound}}},
      {R"({"a": 1, "items": [2]})", {7}, {{7, EndOfBuffer, 0}, {19, NewLineFound}}},
      {R"({"a": 1 , "items": [2]})", {7}, {{7, EndOfBuffer, 0}, {20, NewLineFound}}},
      {R"({"a": "x", "items": [2]})", {8}, {{8, EndOfBuffer, 0}, {21, NewLineFound}}},
      {R"({"a": "x\"y", "items": [2]})", {9}, {{9, EndOfBuffer, 0}, {24, NewLineFound}}},
      {R"({"a": "x\\", "items": [2]})", {10}, {{10, EndOfBuffer, 0}, {23, NewLineFound}}},
      {R"({"a": "\\", "items": [2]})", {7, 8}, {{7, EndOfBuffer, 0}, {8, EndOfBuffer, 0}, {22, NewLineFound}}},
      {R"({"a"   : 1, "items": [2]})", {4}, {{4, EndOfBuffer, 3}, {22, NewLineFound}}},
      {R"({"a": 1, "items": [2]})", {4}, {{4, EndOfBuffer, 3}, {19, NewLineFound}}},
      {R"({"a":1, "items": [2]})", {5}, {{5, EndOfBuffer, -3}, {18, NewLineFound}}},
      {R"({"items":[2]})", {9}, {{9, EndOfBuffer, -4}, {10, Found}}},
      {R"({"items":{"b": 2}})", {9}, {{9, EndOfBuffer, -4}, {9, Found}}},
      {R"({"items":"v"})", {9}, {{9, EndOfBuffer, -4}, {9, Found}}},
      {R"({"items":7})", {9}, {{9, EndOfBuffer, -4}, {9, Found}}},
      {R"({"a": [1],"items": [2]})", {9}, {{9, EndOfBuffer, -5}, {20, Found}}},
      {R"({"a": [1]})", {9}, {{9, EndOfBuffer, -5}, {kNull, NewLineFound}}},
      {R"({"a": [1]] })", {9}, {{9, EndOfBuffer, -5}, {kNull, UnexpectedSymbol}}},
      {R"({"a": 1,"items": [2]})", {8}, {{8, EndOfBuffer, -2}, {18, Found}}},
      {R"({"a": 1,} )", {8}, {{8, EndOfBuffer, -2}, {kNull, UnexpectedSymbol}}},
      {R"({})", {1}, {{1, EndOfBuffer, -1}, {kNull, NewLineFound}}},
      {R"({"items": [1]})", {1}, {{1, EndOfBuffer, -1}, {11, Found}}},
  });
}

// ---------------------------------------------------------------------------
// (c) Seeded random valid documents against the model.

std::string Structural(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (newline_ref::IsStructuralSymbol(c)) out += c;
  }
  return out;
}

struct Built {
  std::string doc, path, key;
  long expected;  // where the sought value is found, or kNull
};

// A document whose target object holds the sought key (or not) among random
// members, nested at a random depth in objects and arrays; the path is the
// structural symbols before the target's brace.
Built BuildDocument(std::uint64_t seed) {
  static char const* const kKeys[] = {
      "\"items\"", "\"my key\"", "\"a:b\"", R"("q\"x")", R"("b\\")", R"("x\\\"y")", "\"{[}]\"",
      "\"  \"",    "\"\"",       R"("\\\\")", "\"\xc3\xa9t\xc3\xa9\"", R"("\"")", "\"items\\\\\\\\\\\\\\\\\""};
  newline_test::JsonGenerator::Style style;
  style.pretty = seed % 3 == 0;
  style.crlf = seed % 6 == 0;
  style.maxDepth = 1 + static_cast<int>(seed % 4);
  style.maxMembers = 4;
  newline_test::JsonGenerator gen(seed, style);
  auto ws = [&]() -> std::string {
    static char const* const kSpace[] = {"", "", "", " ", "\n", "\r\n  ", "\t", "  "};
    return kSpace[gen.Below(8)];
  };

  Built b;
  b.key = kKeys[gen.Below(sizeof kKeys / sizeof kKeys[0])];
  std::string inner = b.key.substr(1, b.key.size() - 2);
  auto decoyKey = [&]() -> std::string {
    switch (gen.Below(5)) {
      case 0: return "\"" + inner + "y\"";
      case 1: return "\"y" + inner + "\"";
      case 2: return "\"" + inner + " \"";
      default: {
        std::string k = gen.String();
        return k == b.key ? "\"y" + inner + "\"" : k;
      }
    }
  };
  auto decoyValue = [&]() -> std::string {
    switch (gen.Below(7)) {
      case 0: return "{" + ws() + b.key + ws() + ":" + ws() + "[0]" + ws() + "," + gen.String() + ":" + gen.Value(1) + "}";
      case 1: return "[" + b.key + "," + ws() + "{" + b.key + ":1}]";
      case 2: return b.key;
      default: return gen.Value(1);
    }
  };
  auto member = [&](std::string const& k, std::string const& v) {
    return ws() + k + ws() + ":" + ws() + v + ws();
  };

  int members = gen.Below(6);
  bool present = gen.Below(6) != 0;
  int at = gen.Below(members + 1);
  std::string target = "{";
  long valueAt = kNull;  // in `target`
  for (int i = 0; i <= members; ++i) {
    if (i == at && present) {
      if (i > 0) target += ",";
      std::string lead = ws() + b.key + ws() + ":" + ws();
      std::string value;
      if (gen.Below(4) != 0) {
        value = "[" + ws() + gen.ArrayOf(gen.Below(4), gen.Below(2) != 0).substr(1);
      } else {
        value = gen.Value(1);
      }
      std::size_t skip = 0;  // a found array is reported past its bracket and whitespace
      if (value[0] == '[') {
        for (skip = 1; newline_ref::IsSpace(value[skip]);) ++skip;
      }
      valueAt = static_cast<long>(target.size() + lead.size() + skip);
      target += lead + value + ws();
    }
    if (i == members) break;
    if (target.size() > 1 && target.back() != '{') target += ",";
    target += member(decoyKey(), decoyValue());
  }
  target += "}";

  // nest the target
  std::string cur = target;
  std::size_t targetAt = 0;
  for (int depth = gen.Below(4); depth > 0; --depth) {
    std::string pre, post;
    if (gen.Below(2) == 0) {
      pre = "{";
      for (int i = gen.Below(3); i > 0; --i) pre += member(decoyKey(), decoyValue()) + ",";
      pre += ws() + gen.String() + ws() + ":" + ws();
      post = ws();
      for (int i = gen.Below(3); i > 0; --i) post += "," + member(gen.String(), gen.Value(1));
      post += "}";
    } else {
      pre = "[";
      for (int i = gen.Below(3); i > 0; --i) pre += ws() + gen.Value(1) + ws() + ",";
      pre += ws();
      post = ws();
      for (int i = gen.Below(3); i > 0; --i) post += "," + ws() + gen.Value(1);
      post += "]";
    }
    cur = pre + cur + post;
    targetAt += pre.size();
  }
  std::string lead = ws();
  b.doc = lead + cur + ws();
  targetAt += lead.size();
  b.path = Structural(std::string_view(b.doc).substr(0, targetAt)) + "{";
  b.expected = valueAt == kNull ? kNull : static_cast<long>(targetAt) + valueAt;
  return b;
}

TEST(LocatorRandom, GeneratedDocumentsAgainstTheModel) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Built b = BuildDocument(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + Printable(b.doc) + " key " + b.key);
    newline_ref::LocateAnswer ref = newline_ref::Locate(b.doc, b.path, b.key);
    ASSERT_EQ(ref.found, b.expected != kNull);
    ASSERT_FALSE(ref.more);
    ASSERT_NE(ref.code, UnexpectedSymbol);
    if (ref.found) {
      ASSERT_EQ(ref.offset, static_cast<std::size_t>(b.expected));
    }
    Search s;
    s.path = b.path;
    s.key = b.key;
    CheckEveryCut(b.doc, s, false, 12);
    if (HasFailure()) return;
  }
}

// Long documents: skipped members far longer than the machines' 64-byte blocks.
TEST(LocatorRandom, LongSkippedMembers) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    newline_test::JsonGenerator::Style style;
    style.pretty = seed % 2 == 0;
    style.maxDepth = 6;
    style.maxMembers = 6;
    newline_test::JsonGenerator gen(seed * 7919, style);
    std::string doc = "{\"skip\": " + gen.Object() + ", \"s\": " + gen.String() + ", \"arr\": " + gen.ArrayOf(8, true);
    if (seed % 4 != 0) doc += ", \"items\": " + gen.ArrayOf(3);
    doc += "}";
    SCOPED_TRACE("seed " + std::to_string(seed));
    newline_ref::LocateAnswer ref = newline_ref::Locate(doc, "{", "\"items\"");
    ASSERT_EQ(ref.found, seed % 4 != 0);
    Search s;
    CheckEveryCut(doc, s, false, 30);
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// (d) The caller's arrays: nothing outside their capacities is touched.

struct ScanRun {
  CallRecord last;
  std::vector<CallRecord> calls;
  bool overflow;
};

// The documents of the capacity tests: nesting and backslash runs that end a
// range while a key or a skipped value is open.
std::vector<std::string> const& CapacityDocuments() {
  static std::vector<std::string> const docs = {
      R"({"a": [[[{"b": [[1]]}]]], "items": [7]})",
      R"({"a": {"s": "x\\\\y\"", "t": ["\\\\\\"]}, "items": [7]})",
      R"({"k\\\\\\": [[1]], "it\"ms": 0, "items": [7]})",
      R"({"items\\\\": {"x": "\\\"\\"}, "items": "\\\\\\\\"})",
  };
  return docs;
}

TEST(LocatorCapacity, StateThatDoesNotFitEndsTheSearch) {
  for (std::string const& doc : CapacityDocuments()) {
    for (int symbolCapacity : {-1, 0, 1, 2, 3, 4, 7}) {
      for (int backslashCapacity : {-2, 0, 1, 2, 3}) {
        for (Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
          Search s;
          s.symbolCapacity = symbolCapacity;
          s.backslashCapacity = backslashCapacity;
          s.arraysSide = side;
          newline_ref::LocateAnswer one = newline_ref::Locate(doc, s.path, s.key);
          std::mt19937_64 rng(Seed(doc, "") + static_cast<unsigned>(symbolCapacity * 8 + backslashCapacity));
          std::vector<std::vector<std::size_t>> cutSets;
          for (std::size_t c = 0; c <= doc.size(); ++c) cutSets.push_back({c});
          for (int i = 0; i < 20; ++i) cutSets.push_back(RandomCuts(doc.size(), rng));
          for (auto const& cuts : cutSets) {
            s.variant = static_cast<unsigned>(cuts.size() + cuts[0]);
            Outcome o = LocateInRanges(doc, cuts, s);  // checks every call, overflow included
            if (HasFailure()) return;
            if (!o.overflow) ExpectSameAnswer(doc, cuts, s, one, o);
          }
          // One range never stores a state mid-way, so any capacity will do.
          Outcome whole = LocateInRanges(doc, {}, s);
          EXPECT_TRUE(whole.found);
          EXPECT_EQ(whole.offset, one.offset);
        }
      }
    }
  }
}

// The same, written out: the range ends with the state named, the arrays
// hold exactly one entry too few.
TEST(LocatorCapacity, ExactOverflowCases) {
  struct Overflow {
    std::string doc;
    std::size_t cut;
    int symbols, backslashes;  // the state at the cut
  };
  std::vector<Overflow> const cases = {
      {R"({"a": [[[[1]]]], "items": [7]})", 10, 4, 0},
      {R"({"a": [[[["x"]]]], "items": [7]})", 11, 5, 0},
      {R"({"a": "\\\\\\\"", "items": [7]})", 10, 1, 3},
      {R"({"a": ["\\\\", 1], "items": [7]})", 10, 2, 2},
      {R"({"it\\\\ms": 0, "items": [7]})", 7, 1, 3},
      {R"({"items": [7]})", 3, 1, 0},
  };
  for (Overflow const& c : cases) {
    for (int tight : {0, 1}) {
      SCOPED_TRACE(Printable(c.doc, {c.cut}) + (tight ? " symbols tight" : " backslashes tight"));
      if (tight == 0 && c.backslashes == 0) continue;
      Search s;
      s.symbolCapacity = tight ? c.symbols - 1 : c.symbols;
      s.backslashCapacity = tight ? c.backslashes : c.backslashes - 1;
      Outcome o = LocateInRanges(c.doc, {c.cut}, s);
      ASSERT_EQ(o.calls.size(), 1u);
      EXPECT_TRUE(o.calls[0].null);
      EXPECT_EQ(o.calls[0].result, UnexpectedSymbol);
      EXPECT_TRUE(o.overflow);
      // with room for exactly that state the search goes on
      s.symbolCapacity = c.symbols;
      s.backslashCapacity = c.backslashes;
      o = LocateInRanges(c.doc, {c.cut}, s);
      ASSERT_EQ(o.calls.size(), 2u);
      EXPECT_EQ(o.calls[0].result, EndOfBuffer);
      EXPECT_EQ(o.calls[0].symbolCount, c.symbols);
      EXPECT_EQ(o.calls[0].backslashCount, c.backslashes);
      EXPECT_TRUE(o.found);
    }
  }
}

// Nesting far deeper than the arrays inside one range stores nothing; cut in
// the middle of it, the search ends.
TEST(LocatorCapacity, DeepSkippedValue) {
  std::string doc = "{\"deep\": " + std::string(1000, '[') + "\"x\\\\\"" + std::string(1000, ']') +
                    ", \"items\": [7]}";
  std::size_t found = doc.size() - 3;
  Search s;
  s.symbolCapacity = 1;
  s.backslashCapacity = 0;
  Outcome o = LocateInRanges(doc, {}, s);
  EXPECT_TRUE(o.found);
  EXPECT_EQ(o.offset, found);
  o = LocateInRanges(doc, {500}, s);
  EXPECT_TRUE(o.overflow);
  EXPECT_EQ(o.calls.size(), 1u);
  s.symbolCapacity = 1001;
  s.backslashCapacity = 2;
  std::mt19937_64 rng(99);
  for (int i = 0; i < 40; ++i) {
    s.variant = static_cast<unsigned>(i);
    o = LocateInRanges(doc, RandomCuts(doc.size(), rng), s);
    ASSERT_FALSE(o.broken);
    EXPECT_TRUE(o.found);
    EXPECT_EQ(o.offset, found);
  }
}

// A state handed in that exceeds the capacities handed in, or that the
// library cannot have written, ends the search; nothing is read past the
// capacities (the arrays end at an unreadable page) and nothing is changed.
TEST(LocatorCapacity, StateHandedInThatDoesNotFit) {
  std::string const doc = R"({"a": ["\\\\", 1], "items": [1]})";
  std::size_t const cut = 12;  // inside the string, after four backslashes
  Guarded path(std::string_view("{")), key(std::string_view("\"items\""));
  struct Tamper {
    char const* what;
    int symbolCapacity, backslashCapacity;
    void (*change)(CallerState&);
  };
  std::vector<Tamper> const tampers = {
      {"symbolCount over symbolCapacity", 1, 4, [](CallerState&) {}},
      {"backslashCount over backslashCapacity", 2, 3, [](CallerState&) {}},
      {"negative symbol capacity", -4, 4, [](CallerState&) {}},
      {"negative backslash capacity", 2, -1, [](CallerState&) {}},
      {"string open but not on top", 2, 4, [](CallerState& st) { st.symbols.data()[0] = OpeningCurlyBracket; }},
      {"unknown symbol", 2, 4, [](CallerState& st) { st.symbols.data()[1] = static_cast<JsonControlSymbol>(9); }},
      {"symbolCount raised", 2, 4, [](CallerState& st) { st.symbolCount = 3; }},
      {"backslashCount raised", 2, 4, [](CallerState& st) { st.backslashCount = 5; }},
      {"unknown member phase", 2, 4, [](CallerState& st) { st.keyPartLength = -9; }},
      {"pathProgress past the path", 2, 4, [](CallerState& st) { st.pathProgress = 2; }},
      {"negative pathProgress", 2, 4, [](CallerState& st) { st.pathProgress = -1; }},
  };
  for (Tamper const& t : tampers) {
    for (Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
      SCOPED_TRACE(t.what);
      // First call with room to spare: [ and an open string with four backslashes.
      CallerState first(8, 8, side, NewLineFound);
      PlacedRange r1(std::string_view(doc).substr(0, cut), Placement::Tail);
      ASSERT_EQ(first.Call(r1.begin(), r1.end(), 1, path, key), r1.end());
      ASSERT_EQ(first.result, EndOfBuffer);
      ASSERT_EQ(first.symbolCount, 2);
      ASSERT_EQ(first.backslashCount, 4);
      // The same state moved into arrays of the tamper's capacities.
      CallerState st(t.symbolCapacity, t.backslashCapacity, side, EndOfBuffer);
      st.pathProgress = first.pathProgress;
      st.keyPartLength = first.keyPartLength;
      st.keyPartMatches = first.keyPartMatches;
      st.symbolCount = first.symbolCount;
      st.insideString = first.insideString;
      st.backslashCount = first.backslashCount;
      for (int i = 0; i < std::min(2, t.symbolCapacity); ++i) st.symbols.data()[i] = first.symbols.data()[i];
      for (int i = 0; i < std::min(4, t.backslashCapacity); ++i) {
        st.positions.data()[i] = first.positions.data()[i];
        st.ids.data()[i] = first.ids.data()[i];
      }
      t.change(st);
      std::string const before = st.ScanSnapshot();
      int const keyPartBefore = st.keyPartLength;
      PlacedRange r2(std::string_view(doc).substr(cut), Placement::Head);
      EXPECT_EQ(st.Call(r2.begin(), r2.end(), 2, path, key), nullptr);
      EXPECT_EQ(st.result, UnexpectedSymbol);
      EXPECT_EQ(st.ScanSnapshot(), before);
      EXPECT_EQ(st.keyPartLength, keyPartBefore);
    }
  }
}

// The arrays handed over untouched: with room for the state, the same moved
// state resumes and finds the array.
TEST(LocatorCapacity, StateMovedBetweenArraysResumes) {
  std::string const doc = R"({"a": ["\\\\", 1], "items": [1]})";
  std::size_t const cut = 12;
  Guarded path(std::string_view("{")), key(std::string_view("\"items\""));
  CallerState first(8, 8, Guarded::Tail, NewLineFound);
  PlacedRange r1(std::string_view(doc).substr(0, cut), Placement::Tail);
  ASSERT_EQ(first.Call(r1.begin(), r1.end(), 1, path, key), r1.end());
  CallerState st(2, 4, Guarded::Head, EndOfBuffer);
  st.pathProgress = first.pathProgress;
  st.keyPartLength = first.keyPartLength;
  st.symbolCount = first.symbolCount;
  st.insideString = first.insideString;
  st.backslashCount = first.backslashCount;
  std::memcpy(st.symbols.data(), first.symbols.data(), 2 * sizeof(JsonControlSymbol));
  std::memcpy(st.positions.data(), first.positions.data(), 4 * sizeof(int));
  std::memcpy(st.ids.data(), first.ids.data(), 4 * sizeof(int));
  PlacedRange r2(std::string_view(doc).substr(cut), Placement::Head);
  EXPECT_EQ(st.Call(r2.begin(), r2.end(), 2, path, key), r2.begin() + (29 - cut));
  EXPECT_EQ(st.result, EndOfArray);
}

// ---------------------------------------------------------------------------
// (e) A key over many ranges, empty ones included.

// One range per byte, an empty range after each; an empty range changes
// nothing, and the key's bytes are counted and compared across all of them.
TEST(LocatorSplitKey, KeyOverManyRangesWithEmptyOnes) {
  struct KeyCase {
    std::string doc, key;
    long found;
  };
  std::vector<KeyCase> const cases = {
      {R"({"items": [1]})", "\"items\"", 11},
      {R"({"itemz": 0, "items" : [1]})", "\"items\"", 24},
      {R"({"a\\": 0, "a\\\"b": [1]})", R"("a\\\"b")", 22},
      {R"({"my key" : 0, "my key:" : [2]})", "\"my key:\"", 28},
  };
  Guarded path(std::string_view("{"));
  for (KeyCase const& c : cases) {
    SCOPED_TRACE(c.doc);
    Guarded key(c.key);
    CallerState st(4, 4, Guarded::Tail, NewLineFound);
    char const* p = nullptr;
    std::size_t i = 0;
    int id = 100;
    for (; i < c.doc.size(); ++i) {
      PlacedRange one(std::string_view(c.doc).substr(i, 1), static_cast<Placement>(i % 3));
      p = st.Call(one.begin(), one.end(), id++, path, key);
      if (st.result != EndOfBuffer) break;
      ASSERT_EQ(p, one.end());
      // an empty range in between changes nothing
      std::string scan = st.ScanSnapshot();
      int length = st.keyPartLength;
      bool matches = st.keyPartMatches;
      PlacedRange none(std::string_view(), static_cast<Placement>((i + 1) % 3));
      ASSERT_EQ(st.Call(none.begin(), none.end(), id++, path, key), none.end());
      ASSERT_EQ(st.result, EndOfBuffer);
      ASSERT_EQ(st.ScanSnapshot(), scan);
      ASSERT_EQ(st.keyPartLength, length);
      ASSERT_EQ(st.keyPartMatches, matches);
      // inside a key string every backslash so far is recorded, with its range's id
      if (st.keyPartLength > 0 && st.insideString) {
        ASSERT_EQ(st.symbolCount, 1);
        ASSERT_EQ(st.symbols.data()[0], DoubleQuotes);
        for (int k = 0; k < st.backslashCount; ++k) {
          EXPECT_EQ(c.doc[i + 1 - static_cast<std::size_t>(st.backslashCount - k)], '\\');
          EXPECT_EQ(st.positions.data()[k], 0);
          EXPECT_EQ(st.ids.data()[k], id - 2 - 2 * (st.backslashCount - 1 - k));
        }
      }
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<long>(i), c.found - 1);  // the byte before the position closed the match
    EXPECT_EQ(st.result, Found);
  }
}

// The key's progress written out for one document, byte by byte.
TEST(LocatorSplitKey, PartLengthAndMatchesByteByByte) {
  std::string const doc = R"({"ite": 0, "itemsx": 1})";
  struct After {
    std::size_t bytes;  // the range ends after this many bytes
    int keyPartLength;
    bool keyPartMatches, insideString;
  };
  std::vector<After> const expected = {
      {2, 1, true, true},  {3, 2, true, true},  {5, 4, true, true},   {6, 5, false, false},
      {12, 1, true, true}, {17, 6, true, true}, {18, 7, false, true}, {19, 8, false, false},
  };
  for (After const& e : expected) {
    SCOPED_TRACE(e.bytes);
    Outcome o = LocateInRanges(doc, {e.bytes});
    ASSERT_EQ(o.calls.size(), 2u);
    CallRecord const& r = o.calls[0];
    EXPECT_EQ(r.result, EndOfBuffer);
    EXPECT_EQ(r.keyPartLength, e.keyPartLength);
    EXPECT_EQ(r.keyPartMatches, e.keyPartMatches);
    EXPECT_EQ(r.insideString, e.insideString);
    EXPECT_EQ(r.symbolCount, e.insideString ? 1 : 0);
    EXPECT_TRUE(o.calls[1].null);
    EXPECT_EQ(o.calls[1].result, NewLineFound);
  }
}

}  // namespace
