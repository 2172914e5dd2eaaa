// Inputs on which the library once answered wrongly, found by the fuzzers and
// the hostile-input tests, kept with the answer they must give.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "locator_caller.h"
#include "newline.h"

namespace {

using newline_test::Guarded;

struct Answer {
  bool found;
  long offset;  // found: the position as an offset in the document
  JsonArrayParsingResult code;
};

// A search with path "{" over `doc` cut in two at `cut`, each range in its own
// buffer against an unreadable page.
Answer LocateCut(std::string_view doc, std::string_view key, std::size_t cut) {
  JsonControlSymbol symbols[16];
  int positions[16], ids[16];
  newline_test::LocatorState s;
  std::size_t const bounds[] = {0, cut, doc.size()};
  for (int i = 0; i < 2; ++i) {
    Guarded piece(doc.substr(bounds[i], bounds[i + 1] - bounds[i]), i == 0 ? Guarded::Tail : Guarded::Head);
    char const* got = s.Call(piece.begin(), piece.end(), i, "{", key, {symbols, 16, positions, ids, 16});
    if (got == nullptr) return {false, 0, s.result};
    if (s.Over(got, 1)) return {true, static_cast<long>(bounds[i]) + (got - piece.begin()), s.result};
  }
  return {false, -1, s.result};  // still waiting for input
}

// A range that ends at a member boundary (right after the path, after a
// comma, after a skipped value) leaves the search waiting before the next key;
// the next range must go on from there as if the document were whole.
TEST(Regressions, LocatorRangeEndsAtMemberBoundary) {
  struct Case {
    char const* doc;
    std::size_t cut;
    long answer;
  };
  Case const cases[] = {
      {R"({"items": [7]})", 1, 11},                  // right after the path
      {R"({"a": 1, "items": [7]})", 8, 19},          // right after a comma
      {R"({"a": 1, "items": [7]})", 9, 19},          // after the comma and a space
      {R"({"a": [1], "items": [7]})", 9, 21},        // right after a skipped array
      {R"({"a": {"x": 1}, "items": [7]})", 14, 26},  // right after a skipped object
      {R"({"a": {"x": 1}, "items": [7]})", 15, 26},  // after its comma
  };
  for (Case const& c : cases) {
    Answer a = LocateCut(c.doc, "\"items\"", c.cut);
    EXPECT_TRUE(a.found) << c.doc << " cut at " << c.cut << ": not found, code " << a.code;
    EXPECT_EQ(a.offset, c.answer) << c.doc << " cut at " << c.cut;
  }
}

// The key is absent: the code is that of the last value skip (EndOfArray
// after an array) when that skip ended in the deciding call; a deciding call
// that began with EndOfBuffer and ended no skip reports NewLineFound, never
// EndOfBuffer.
TEST(Regressions, LocatorAbsentKeyCode) {
  std::string const doc = R"({"a":[]})";
  struct Case {
    std::size_t cut;
    JsonArrayParsingResult code;
  };
  for (Case c : {Case{0, EndOfArray}, Case{6, EndOfArray}, Case{7, NewLineFound}, Case{doc.size(), EndOfArray}}) {
    Answer a = LocateCut(doc, "\"zz\"", c.cut);
    EXPECT_FALSE(a.found) << "cut at " << c.cut;
    EXPECT_EQ(a.offset, 0) << "cut at " << c.cut << ": the search must be over";
    EXPECT_EQ(a.code, c.code) << "cut at " << c.cut;
  }
}

}  // namespace
