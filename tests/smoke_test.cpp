/*
 * Checks the three searches against hand-counted offsets: a table drives both splitters over
 * guarded copies of each text, and one locator call searches an ordinary string in a single range.
 */
#include <gtest/gtest.h>

#include <string>

#include "guarded.h"
#include "locator_caller.h"
#include "newline.h"
#include "show.h"

using newline_test::OnBothGuards;

namespace {

// Each splitter on a few inputs, in both placements against unreadable
// pages: the code, the offset of the position and, where given, the byte
// there.
TEST(Smoke, Splitters) {
  struct Case {
    bool element;  // BufferedFindJsonObject, else BufferedFindNewJsonLine
    std::string text;
    std::size_t from;
    JsonArrayParsingResult code;
    std::size_t offset;
    char byte = 0;  // checked when not 0
  };
  std::string const t = R"([{"a":1}, {"b":2}])";
  // The value ends in an escaped quote, an escaped backslash and then the real closing quote, so
  // misreading either escape misplaces the string's end.
  std::string const big = "[{\"a\":\"" + std::string(200, 'x') + "\\\"\\\\\"}, {\"b\":2}]";
  std::string const bigLine = "{\"a\":\"" + std::string(100, 'y') + "\"}\n[1]";
  Case const cases[] = {
      {true, t, 1, NewLineFound, 10},
      {true, t, 10, EndOfArray, 17},
      {true, big, 1, NewLineFound, big.size() - 8, '{'},
      {true, "[}", 1, UnexpectedSymbol, 1},
      {true, "[}", 0, UnexpectedSymbol, 2},
      {false, "{\"a\":1}\n{\"b\":2}\n", 0, NewLineFound, 8},
      {false, bigLine, 0, NewLineFound, bigLine.size() - 3},
      {false, "[1}\n x", 0, UnexpectedSymbol, 5},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE((c.element ? "BufferedFindJsonObject on " : "BufferedFindNewJsonLine on ") +
                 newline_test::Show(c.text) + " from " + std::to_string(c.from));
    OnBothGuards(c.text, [&](char const* b, char const* e) {
      // No case expects Found, so a call that leaves the code unset fails.
      JsonArrayParsingResult r = Found;
      char const* p =
          c.element ? BufferedFindJsonObject(b + c.from, e, 0, &r) : BufferedFindNewJsonLine(b + c.from, e, 0, &r);
      EXPECT_EQ(r, c.code);
      EXPECT_EQ(static_cast<std::size_t>(p - b), c.offset);
      if (c.byte != 0) {
        // In the Tail placement `e` is the first unreadable byte, so this must stop the lambda
        // before `*p` is read.
        ASSERT_LT(p, e);
        EXPECT_EQ(*p, c.byte);
      }
    });
  }
}

TEST(Smoke, Locator) {
  std::string doc = R"({"n": 1, "items": [1,2]})";
  JsonControlSymbol stack[16];
  int pos[16], ids[16];
  newline_test::LocatorState s;
  char const* r = s.Call(doc.data(), doc.data() + doc.size(), 0, "{", "\"items\"", {stack, 16, pos, ids, 16});
  ASSERT_NE(r, nullptr);
  // `[` is at offset 18, so 19 is the array's first element, `1`.
  EXPECT_EQ(r - doc.data(), 19);
}

}  // namespace
