// BufferedFindArrayByJsonPath and the caller's arrays: nothing outside their
// capacities is read or written, a state that does not fit ends the search
// with the arrays untouched, and a state handed in that does not fit its
// arrays is refused.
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
#include "random.h"
#include "reference_locator.h"

namespace {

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
          newline_test::Random rng(Seed(doc, "") + static_cast<unsigned>(symbolCapacity * 8 + backslashCapacity));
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
      {R"({"a": [[[[1]]]], "items": [7]})", 10, 4, 0},  {R"({"a": [[[["x"]]]], "items": [7]})", 11, 5, 0},
      {R"({"a": "\\\\\\\"", "items": [7]})", 10, 1, 3}, {R"({"a": ["\\\\", 1], "items": [7]})", 10, 2, 2},
      {R"({"it\\\\ms": 0, "items": [7]})", 7, 1, 3},    {R"({"items": [7]})", 3, 1, 0},
  };
  for (Overflow const& c : cases) {
    for (int tight : {0, 1}) {
      SCOPED_TRACE(ShowCuts(c.doc, {c.cut}) + (tight ? " symbols tight" : " backslashes tight"));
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
  std::string doc = "{\"deep\": " + std::string(1000, '[') + "\"x\\\\\"" + std::string(1000, ']') + ", \"items\": [7]}";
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
  newline_test::Random rng(99);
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

}  // namespace
