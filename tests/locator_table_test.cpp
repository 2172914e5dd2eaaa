// BufferedFindArrayByJsonPath on tables of documents: exact answers in one
// range, the same answer for every way of cutting each document, and
// documents cut at given places with every call's answer written out.
//
// The harness (placement against unreadable pages, the model's check of every
// call) is in support/locator_harness.h.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "locator_harness.h"
#include "newline.h"
#include "reference_locator.h"

namespace {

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
    SCOPED_TRACE(ShowCuts(c.doc) + " key " + c.key + " path " + c.path);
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
      SCOPED_TRACE(ShowCuts(c.doc, c.cuts) + " key " + c.key);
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
      {R"({"meta": {"x": 1, "y": [2]}, "items": [{"a": 1}, {"b": 2}]})",
       {14},
       {{14, EndOfBuffer, 0}, {39, NewLineFound}}},
      {R"({"meta": {"x": "abc"}, "items": [1]})", {17}, {{17, EndOfBuffer, 0}, {33, NewLineFound}}},
      {R"({"a": {"items": [1,2]}})",
       {3, 4},
       {{3, NewLineFound}, {4, NewLineFound}, {17, NewLineFound}},
       "\"items\"",
       "{\"\"{"},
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

}  // namespace
