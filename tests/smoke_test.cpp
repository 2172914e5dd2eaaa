#include <gtest/gtest.h>

#include <string>

#include "guarded.h"
#include "locator_caller.h"
#include "newline.h"

using newline_test::OnBothGuards;

namespace {

struct Call {
  JsonArrayParsingResult code;
  long offset;
};

Call Object(std::string const& text, std::size_t from = 0) {
  Call c{};
  OnBothGuards(text, [&](char const* b, char const* e) {
    JsonArrayParsingResult r = Found;
    char const* p = BufferedFindJsonObject(b + from, e, 0, &r);
    c = {r, p - b};
  });
  return c;
}

Call Line(std::string const& text, std::size_t from = 0) {
  Call c{};
  OnBothGuards(text, [&](char const* b, char const* e) {
    JsonArrayParsingResult r = Found;
    char const* p = BufferedFindNewJsonLine(b + from, e, 0, &r);
    c = {r, p - b};
  });
  return c;
}

TEST(Smoke, ArrayElements) {
  std::string t = R"([{"a":1}, {"b":2}])";
  Call c = Object(t, 1);
  EXPECT_EQ(c.code, NewLineFound);
  EXPECT_EQ(c.offset, 10);
  c = Object(t, 10);
  EXPECT_EQ(c.code, EndOfArray);
  EXPECT_EQ(c.offset, 17);
  std::string big = "[{\"a\":\"" + std::string(200, 'x') + "\\\"\\\\\"}, {\"b\":2}]";
  c = Object(big, 1);
  EXPECT_EQ(c.code, NewLineFound);
  EXPECT_EQ(big[c.offset], '{');
  EXPECT_EQ(static_cast<std::size_t>(c.offset), big.size() - 8);
  EXPECT_EQ(Object("[}", 1).code, UnexpectedSymbol);
  EXPECT_EQ(Object("[}", 1).offset, 1);
  EXPECT_EQ(Object("[}").code, UnexpectedSymbol);
  EXPECT_EQ(Object("[}").offset, 2);
}

TEST(Smoke, JsonLines) {
  std::string t = "{\"a\":1}\n{\"b\":2}\n";
  Call c = Line(t);
  EXPECT_EQ(c.code, NewLineFound);
  EXPECT_EQ(c.offset, 8);
  std::string big = "{\"a\":\"" + std::string(100, 'y') + "\"}\n[1]";
  c = Line(big);
  EXPECT_EQ(c.code, NewLineFound);
  EXPECT_EQ(static_cast<std::size_t>(c.offset), big.size() - 3);
  c = Line("[1}\n x");
  EXPECT_EQ(c.code, UnexpectedSymbol);
  EXPECT_EQ(c.offset, 5);
}

TEST(Smoke, Locator) {
  std::string doc = R"({"n": 1, "items": [1,2]})";
  JsonControlSymbol stack[16];
  int pos[16], ids[16];
  newline_test::LocatorState s;
  char const* r = s.Call(doc.data(), doc.data() + doc.size(), 0, "{", "\"items\"", {stack, 16, pos, ids, 16});
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r - doc.data(), 19);
}

}  // namespace
