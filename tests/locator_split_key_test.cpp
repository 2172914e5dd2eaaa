// BufferedFindArrayByJsonPath with a key spread over many ranges, empty ones
// included: the key's bytes are counted and compared across all of them.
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
