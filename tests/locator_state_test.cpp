// The caller-held locator state as the locator checks it: every form the
// library never writes is rejected (null, UnexpectedSymbol, nothing changed,
// nothing read past the capacities), the forms it writes resume, and a call's
// cost does not grow with the depth held while the depth stays the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "newline.h"

namespace {

using newline_test::Guarded;

// A caller-held state written out field by field; the arrays are placed so
// that they end right before an unreadable page.
struct HeldState {
  int pathProgress = 1, keyPartLength = 0;
  bool keyPartMatches = false;
  std::vector<JsonControlSymbol> symbols;  // what the array holds (its capacity is symbolCapacity)
  int symbolCount = 0, symbolCapacity = 4;
  bool insideString = false;
  int backslashCount = 0, backslashCapacity = 4;
  JsonArrayParsingResult result = EndOfBuffer;
};

struct CallOutcome {
  char const* position;  // as an offset into the range, or -1 for null
  long offset;
  HeldState after;
  bool arraysUnchanged;
};

constexpr JsonControlSymbol kBad = static_cast<JsonControlSymbol>(9);
constexpr JsonControlSymbol kArr = OpeningSquareBracket, kObj = OpeningCurlyBracket, kStr = DoubleQuotes;

CallOutcome CallOnce(HeldState st, std::string_view range, std::string_view path = "{",
                     std::string_view key = "\"items\"") {
  auto bytesOf = [](std::size_t n, std::size_t width) { return std::string(n * width, '\x5a'); };
  std::size_t const symbolRoom = static_cast<std::size_t>(st.symbolCapacity > 0 ? st.symbolCapacity : 0);
  std::size_t const runRoom = static_cast<std::size_t>(st.backslashCapacity > 0 ? st.backslashCapacity : 0);
  Guarded symbols(bytesOf(symbolRoom, sizeof(JsonControlSymbol))), positions(bytesOf(runRoom, sizeof(int))),
      ids(bytesOf(runRoom, sizeof(int)));
  auto* sym = reinterpret_cast<JsonControlSymbol*>(symbols.begin());
  for (std::size_t i = 0; i < st.symbols.size() && i < symbolRoom; ++i) sym[i] = st.symbols[i];
  std::string const before = std::string(symbols.begin(), symbols.size()) +
                             std::string(positions.begin(), positions.size()) + std::string(ids.begin(), ids.size());
  Guarded text(range), p(path), k(key);
  CallOutcome o{};
  o.after = st;
  HeldState& a = o.after;
  o.position = BufferedFindArrayByJsonPath(
      text.begin(), text.end(), 7, p.begin(), p.end(), k.begin(), k.end(), &a.pathProgress, &a.keyPartLength,
      &a.keyPartMatches, sym, &a.symbolCount, a.symbolCapacity, &a.insideString,
      reinterpret_cast<int*>(positions.begin()), reinterpret_cast<int*>(ids.begin()), &a.backslashCount,
      a.backslashCapacity, &a.result);
  o.offset = o.position == nullptr ? -1 : o.position - text.begin();
  std::string const now = std::string(symbols.begin(), symbols.size()) +
                          std::string(positions.begin(), positions.size()) + std::string(ids.begin(), ids.size());
  o.arraysUnchanged = now == before;
  return o;
}

HeldState State(int keyPartLength, std::vector<JsonControlSymbol> symbols, bool inside, int run) {
  HeldState s;
  s.keyPartLength = keyPartLength;
  s.symbolCount = static_cast<int>(symbols.size());
  s.symbols = std::move(symbols);
  s.insideString = inside;
  s.backslashCount = run;
  return s;
}

struct StateCase {
  char const* what;
  HeldState state;
  std::string range;
  bool accepted;
  long found;  // accepted: the position of the array's first element
};

template <class F>
HeldState With(HeldState s, F change) {
  change(s);
  return s;
}

TEST(LocatorState, EveryFormIsCheckedInItsPhase) {
  std::string const rest = R"("items": [1]})";  // after a comma, the found element at 10
  std::vector<StateCase> const cases = {
      // the forms the library writes, resumed
      {"after a comma", State(-2, {}, false, 0), rest, true, 10},
      {"key open: \"it", With(State(3, {kStr}, true, 0), [](HeldState& s) { s.keyPartMatches = true; }),
       R"(ems": [1]})", true, 7},
      {"key closed", With(State(7, {}, false, 0), [](HeldState& s) { s.keyPartMatches = true; }), R"( : [1]})",
       true, 4},
      {"key open after a backslash", State(3, {kStr}, true, 1), R"("x": 0, "items": [1]})", true, 18},
      {"value skip in an array", State(0, {kArr, kObj}, false, 0), R"(]}, "items": [1]})", true, 14},
      {"value skip in a string with backslashes", State(0, {kStr, kArr}, true, 2), R"("], "items": [1]})", true,
       14},
      {"a literal", State(0, {}, false, 0), R"(ue, "items": [1]})", true, 14},
      {"after a matched colon", State(-4, {}, false, 0), " [1]}", true, 2},
      // every call: counts against the capacities and the path
      {"counts above the capacity in a phase without arrays",
       With(State(-2, {}, false, 0), [](HeldState& s) { s.symbolCount = 9; }), rest, false, 0},
      {"backslash count above the capacity after a value",
       With(State(-5, {}, false, 0), [](HeldState& s) { s.backslashCount = 5; }), ", " + rest, false, 0},
      {"negative symbol count", With(State(-2, {}, false, 0), [](HeldState& s) { s.symbolCount = -1; }), rest,
       false, 0},
      {"negative backslash count", With(State(-2, {}, false, 0), [](HeldState& s) { s.backslashCount = -3; }),
       rest, false, 0},
      {"counts above the capacity while the path is met",
       With(State(0, {}, false, 0),
            [](HeldState& s) {
              s.pathProgress = 0;
              s.result = NewLineFound;
              s.symbolCount = 5;
            }),
       "{" + rest, false, 0},
      {"pathProgress past the path", With(State(-2, {}, false, 0), [](HeldState& s) { s.pathProgress = 2; }),
       rest, false, 0},
      {"negative pathProgress", With(State(-2, {}, false, 0), [](HeldState& s) { s.pathProgress = -1; }), rest,
       false, 0},
      // the member phases
      {"unknown member phase", State(-6, {}, false, 0), rest, false, 0},
      {"pending key with a stack of two", State(3, {kStr, kObj}, true, 0), R"(ems": [1]})", false, 0},
      {"pending key without its quote", State(3, {kObj}, true, 0), R"(ems": [1]})", false, 0},
      {"pending key with a run as long as itself", State(3, {kStr}, true, 3), R"(ems": [1]})", false, 0},
      {"closed key with a symbol left", State(7, {kObj}, false, 0), R"( : [1]})", false, 0},
      {"closed key with backslashes left", State(7, {}, false, 2), R"( : [1]})", false, 0},
      {"closed key of one byte", State(1, {}, false, 0), R"( : [1]})", false, 0},
      {"key match flag on a part longer than the key",
       With(State(8, {kStr}, true, 0), [](HeldState& s) { s.keyPartMatches = true; }), R"(": [1]})", false, 0},
      {"key match flag outside a key", With(State(-2, {}, false, 0), [](HeldState& s) { s.keyPartMatches = true; }),
       rest, false, 0},
      {"key match flag on a value skip",
       With(State(0, {kArr}, false, 0), [](HeldState& s) { s.keyPartMatches = true; }), R"(], "items": [1]})", false,
       0},
      {"backslashes outside a string in a value skip", State(0, {kArr}, false, 2), R"(], "items": [1]})", false, 0},
      {"backslashes on a literal", State(0, {}, false, 1), R"(ue, "items": [1]})", false, 0},
      {"a string flag after a colon", State(-3, {kStr}, true, 0), R"( 1, "items": [1]})", false, 0},
      {"a stack before the first key", State(-1, {kObj}, false, 0), rest, false, 0},
      {"string open with a bracket on top", State(0, {kArr, kStr}, true, 0), R"("], "items": [1]})", false, 0},
      {"quotes inside the stack", State(0, {kArr, kStr}, false, 0), R"(]], "items": [1]})", false, 0},
      {"unknown symbol on top", State(0, {kBad}, false, 0), R"(], "items": [1]})", false, 0},
      {"unknown symbol below", State(0, {kArr, kBad}, false, 0), R"(]], "items": [1]})", false, 0},
  };
  for (StateCase const& c : cases) {
    SCOPED_TRACE(c.what);
    CallOutcome o = CallOnce(c.state, c.range);
    if (c.accepted) {
      EXPECT_EQ(o.offset, c.found);
      EXPECT_NE(o.after.result, UnexpectedSymbol);
      continue;
    }
    EXPECT_EQ(o.position, nullptr);
    EXPECT_EQ(o.after.result, UnexpectedSymbol);
    EXPECT_TRUE(o.arraysUnchanged);
    EXPECT_EQ(o.after.symbolCount, c.state.symbolCount);
    EXPECT_EQ(o.after.backslashCount, c.state.backslashCount);
    EXPECT_EQ(o.after.insideString, c.state.insideString);
    EXPECT_EQ(o.after.keyPartLength, c.state.keyPartLength);
    EXPECT_EQ(o.after.keyPartMatches, c.state.keyPartMatches);
  }
}

// A bad entry deep in the stack is met when a range reaches it: short ranges
// go on until then, and the skip never completes over it.
TEST(LocatorState, DeepEntryCheckedWhenReached) {
  constexpr int kDepth = 6;
  HeldState s = State(0, std::vector<JsonControlSymbol>(kDepth, kArr), false, 0);
  s.symbols.back() = kBad;
  s.symbolCapacity = kDepth;
  for (int closed = 0;; ++closed) {
    SCOPED_TRACE(closed);
    ASSERT_LT(closed, kDepth);
    CallOutcome o = CallOnce(s, "]");
    if (o.position == nullptr) {
      EXPECT_EQ(o.after.result, UnexpectedSymbol);
      EXPECT_EQ(closed, kDepth - 2);  // the range of one byte reaches the entry under the top
      EXPECT_TRUE(o.arraysUnchanged);
      break;
    }
    ASSERT_EQ(o.after.result, EndOfBuffer);
    ASSERT_EQ(o.after.symbolCount, kDepth - 1 - closed);
    // carry the stored state on: the bad entry stays at the bottom
    s = o.after;
    s.symbols = std::vector<JsonControlSymbol>(static_cast<std::size_t>(s.symbolCount), kArr);
    s.symbols.back() = kBad;
  }
}

// One-byte ranges at a constant depth of a million cost no more than at depth
// one: quadratic work here would take many minutes.
TEST(LocatorState, ShortRangesAtGreatDepthStayLinear) {
  constexpr std::size_t kDepth = 1'000'000, kString = 200'000;
  std::string doc = "{\"a\": " + std::string(kDepth, '[') + '"' + std::string(kString, 'x') + '"' +
                    std::string(kDepth, ']') + ", \"items\": [7]}";
  std::vector<JsonControlSymbol> symbols(kDepth + 1);
  std::vector<int> positions(4), ids(4);
  int progress = 0, partLength = 0, count = 0, run = 0;
  bool matches = false, inside = false;
  JsonArrayParsingResult code = NewLineFound;
  std::string_view const path = "{", key = "\"items\"";
  auto call = [&](std::size_t from, std::size_t to) {
    return BufferedFindArrayByJsonPath(doc.data() + from, doc.data() + to, 0, path.data(), path.data() + 1,
                                       key.data(), key.data() + key.size(), &progress, &partLength, &matches,
                                       symbols.data(), &count, static_cast<int>(symbols.size()), &inside,
                                       positions.data(), ids.data(), &run, 4, &code);
  };
  std::size_t const stringStart = 6 + kDepth + 1;
  ASSERT_EQ(call(0, stringStart), doc.data() + stringStart);
  ASSERT_EQ(count, static_cast<int>(kDepth + 1));
  std::size_t at = stringStart;
  for (; at < stringStart + kString; ++at) {
    ASSERT_EQ(call(at, at + 1), doc.data() + at + 1);
    ASSERT_EQ(code, EndOfBuffer);
  }
  char const* p = call(at, doc.size());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, '7');
  EXPECT_EQ(code, EndOfArray);  // the code of the value skipped last
}

}  // namespace
