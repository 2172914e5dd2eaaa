// The record checks of recsplit (check.h) on their own: tables of inputs with
// the exact byte each check stops at.
#include "check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using recsplit::CheckToken;
using recsplit::Describe;
using recsplit::JunkAfterObject;
using recsplit::StringEnd;
using recsplit::StructureEnd;

// The offset of a returned pointer in `text`, -1 for null.
long At(std::string const& text, char const* p) { return p == nullptr ? -1 : p - text.data(); }

TEST(Check, Tokens) {
  struct Case {
    std::string text;
    long stop;  // -1: a whole number or literal
  } const cases[] = {
      {"0", -1},    {"-0", -1}, {"12", -1},   {"-1.5e+3", -1}, {"2E-7", -1}, {"true", -1}, {"false", -1},
      {"null", -1}, {"01", 1},  {"-", 1},     {"1.", 2},       {".5", 0},    {"1e", 2},    {"1e+", 3},
      {"+1", 0},    {"tru", 3}, {"truex", 4}, {"nul", 3},      {"nulL", 3},  {"x", 0},     {"1.5.2", 3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(At(c.text, CheckToken(c.text.data(), c.text.data() + c.text.size())), c.stop);
  }
}

TEST(Check, Strings) {
  struct Case {
    std::string text;
    long end;  // past the closing quote, -1 when it does not close
  } const cases[] = {
      {R"("")", 2},      {R"("a" x)", 3},   {R"("a\"b")", 6}, {R"("a\\")", 5},
      {R"("a\\\"")", 7}, {R"("\\\\"x)", 6}, {R"("open)", -1}, {R"("a\")", -1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(At(c.text, StringEnd(c.text.data(), c.text.data() + c.text.size())), c.end);
  }
}

TEST(Check, Structures) {
  struct Case {
    std::string text;
    long end;   // StructureEnd: past the closing bracket, -1 when open
    long junk;  // JunkAfterObject (objects ending in '}'): -2 not applicable, -1 none
  } const cases[] = {
      {R"({"a":1})", 7, -1}, {R"({"a":"}"})", 9, -1}, {R"({"a":[1,{"b":2}]})", 17, -1},
      {R"({"a":1}})", 7, 7}, {R"({"a":1} x})", 7, 8}, {R"({"a":1}]})", 7, 7},
      {R"([1,[2]])", 7, -2}, {R"({"a":[1})", -1, -2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    char const* b = c.text.data();
    char const* e = b + c.text.size();
    EXPECT_EQ(At(c.text, StructureEnd(b, e)), c.end);
    if (c.junk != -2) {
      EXPECT_EQ(At(c.text, JunkAfterObject(b, e)), c.junk);
    }
  }
}

TEST(Check, Describe) {
  EXPECT_EQ(Describe('x'), "'x'");
  EXPECT_EQ(Describe('\n'), "line break");
  EXPECT_EQ(Describe('\r'), "line break");
  EXPECT_EQ(Describe('\t'), "tab");
  EXPECT_EQ(Describe('\xc3'), "byte 0xc3");
  EXPECT_EQ(Describe('\0'), "byte 0x00");
}

}  // namespace
