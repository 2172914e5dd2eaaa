// BufferedFindArrayByJsonPath on seeded random valid documents, generated
// around a target object at a random depth, against the byte-by-byte model in
// reference_locator.h, in one range and cut into many.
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

#include "json_gen.h"
#include "locator_harness.h"
#include "newline.h"
#include "reference_locator.h"

namespace {

// Quotes are not tracked here, so a character that IsStructural accepts is kept even when it
// stands inside a string. The path built from this text therefore covers the strings before the
// target too.
std::string Structural(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (newline_ref::IsStructural(c)) out += c;
  }
  return out;
}

// The generator works out expected while it writes the text, without running any locator, so it
// can check the model as well as the library.
struct Built {
  std::string doc, path, key;
  long expected;  // where the sought value is found, or kNull
};

// A document whose target object holds the sought key (or not) among random
// members, nested at a random depth in objects and arrays; the path is the
// structural symbols before the target's brace.
Built BuildDocument(std::uint64_t seed) {
  // Keys are raw JSON tokens with their quotes and escapes, since keys are compared byte for byte.
  // A new entry needs an even run of backslashes, or none, before its last quote; an odd run would
  // escape that quote and leave the string open.
  static char const* const kKeys[] = {"\"items\"",
                                      "\"my key\"",
                                      "\"a:b\"",
                                      R"("q\"x")",
                                      R"("b\\")",
                                      R"("x\\\"y")",
                                      "\"{[}]\"",
                                      "\"  \"",
                                      "\"\"",
                                      R"("\\\\")",
                                      "\"\xc3\xa9t\xc3\xa9\"",
                                      R"("\"")",
                                      "\"items\\\\\\\\\\\\\\\\\""};
  newline_test::JsonGenerator::Style style;
  style.pretty = seed % 3 == 0;
  // A multiple of 6 is also a multiple of 3, so crlf is only set together with pretty.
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
  // Near misses: the key with a byte added at either end. A random string that happens to equal
  // the key is replaced, so the target holds the sought key at most once and expected stays
  // unambiguous.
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
  // Three of the seven cases put the sought key where it must not match: as a member of a nested
  // object, as an array element, or as a plain string value.
  auto decoyValue = [&]() -> std::string {
    switch (gen.Below(7)) {
      case 0:
        return "{" + ws() + b.key + ws() + ":" + ws() + "[0]" + ws() + "," + gen.String() + ":" + gen.Value(1) + "}";
      case 1: return "[" + b.key + "," + ws() + "{" + b.key + ":1}]";
      case 2: return b.key;
      default: return gen.Value(1);
    }
  };
  auto member = [&](std::string const& k, std::string const& v) { return ws() + k + ws() + ":" + ws() + v + ws(); };

  int members = gen.Below(6);
  bool present = gen.Below(6) != 0;
  int at = gen.Below(members + 1);
  std::string target = "{";
  long valueAt = kNull;  // in `target`
  // There are members decoys and one more slot, so the sought member can also come last. With
  // members = 2 and at = 2, two decoys are written, then the key, and the loop breaks before a
  // third decoy.
  for (int i = 0; i <= members; ++i) {
    if (i == at && present) {
      if (i > 0) target += ",";
      std::string lead = ws() + b.key + ws() + ":" + ws();
      std::string value;
      if (gen.Below(4) != 0) {
        // The generated array's own bracket is cut off so that whitespace can be put between the
        // bracket and the first element.
        value = "[" + ws() + gen.ArrayOf(gen.Below(4), gen.Below(2) != 0).substr(1);
      } else {
        value = gen.Value(1);
      }
      std::size_t skip = 0;  // a found array is reported past its bracket and whitespace
      if (value[0] == '[') {
        for (skip = 1; newline_ref::IsWhiteSpace(value[skip]);) ++skip;
      }
      // Must be computed before the append below, while target.size() is still where the member
      // starts. For {"items": [  7] that is 1 + 9 + 3 = 13, the offset of the 7.
      valueAt = static_cast<long>(target.size() + lead.size() + skip);
      target += lead + value + ws();
    }
    if (i == members) break;
    // No comma follows the opening brace, but one is needed after the sought member when it was
    // written first.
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
    // Each level puts pre in front of everything so far, so the target's brace moves right by that
    // length; post does not shift it.
    targetAt += pre.size();
  }
  std::string lead = ws();
  b.doc = lead + cur + ws();
  targetAt += lead.size();
  // The prefix stops short of the target's brace, which is then added by hand. For a document
  // starting [1, { the prefix gives [ and the path is [{.
  b.path = Structural(std::string_view(b.doc).substr(0, targetAt)) + "{";
  b.expected = valueAt == kNull ? kNull : static_cast<long>(targetAt) + valueAt;
  return b;
}

TEST(LocatorRandom, GeneratedDocumentsAgainstTheModel) {
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    Built b = BuildDocument(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + ShowCuts(b.doc) + " key " + b.key);
    newline_ref::LocateAnswer ref = newline_ref::Locate(b.doc, b.path, b.key);
    // The model is first held to the generator's own answer, so a mistake in either shows up here
    // and not as a library failure.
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
    // A fatal assertion inside a helper only leaves that helper, so the loop has to stop itself at
    // the first failing seed.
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
    // Every fourth seed leaves the key out, so the search has to pass all the long members and
    // still report nothing found.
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

}  // namespace
