// The byte scanners: exact results on hand-picked inputs, on sought bytes at
// every block edge, and against the byte-by-byte models of
// reference_scanners.h on seeded random inputs. Every range is placed so that
// it ends right before an unreadable page and, separately, begins right after
// one; a read outside the range crashes the test.
#include "scanners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "newline.h"
#include "random.h"
#include "reference_scanners.h"
#include "show.h"

using newline_test::Guarded;

namespace {

enum class Scanner {
  FindNewline,
  FindBeginningOfJsonArrayMultiLine,
  SkipWhiteSpaces,
  FindCommaOrClosingSquareBracketMultiLine,
  FindNewLinesOrOpeningCurlyBracket,
  BufferedFindBracketQuoteBackSlashSkipNewLines,
  BufferedFindBracketQuoteBackSlashNewLines,
};

constexpr Scanner kScanners[] = {
    Scanner::FindNewline,
    Scanner::FindBeginningOfJsonArrayMultiLine,
    Scanner::SkipWhiteSpaces,
    Scanner::FindCommaOrClosingSquareBracketMultiLine,
    Scanner::FindNewLinesOrOpeningCurlyBracket,
    Scanner::BufferedFindBracketQuoteBackSlashSkipNewLines,
    Scanner::BufferedFindBracketQuoteBackSlashNewLines,
};

char const* Name(Scanner s) {
  switch (s) {
    case Scanner::FindNewline: return "FindNewline";
    case Scanner::FindBeginningOfJsonArrayMultiLine: return "FindBeginningOfJsonArrayMultiLine";
    case Scanner::SkipWhiteSpaces: return "SkipWhiteSpaces";
    case Scanner::FindCommaOrClosingSquareBracketMultiLine: return "FindCommaOrClosingSquareBracketMultiLine";
    case Scanner::FindNewLinesOrOpeningCurlyBracket: return "FindNewLinesOrOpeningCurlyBracket";
    case Scanner::BufferedFindBracketQuoteBackSlashSkipNewLines: return "BufferedFindBracketQuoteBackSlashSkipNewLines";
    case Scanner::BufferedFindBracketQuoteBackSlashNewLines: return "BufferedFindBracketQuoteBackSlashNewLines";
  }
  return "?";
}

// A scanner's answer as an offset from `begin`; `code` only for the two that
// return a ScanResult, kNoCode for those that return a position (or move a cursor).
constexpr int kNoCode = -1;
struct Outcome {
  int code;
  std::ptrdiff_t offset;
  friend bool operator==(Outcome const&, Outcome const&) = default;
};

void PrintTo(Outcome const& o, std::ostream* os) {
  if (o.code == kNoCode) {
    *os << "(offset " << o.offset << ")";
  } else {
    *os << "(" << newline_test::CodeName(o.code) << ", " << o.offset << ")";
  }
}

Outcome At(std::ptrdiff_t offset) { return {kNoCode, offset}; }
Outcome Hit(std::ptrdiff_t offset) { return {Found, offset}; }
Outcome Miss(std::ptrdiff_t offset) { return {EndOfBuffer, offset}; }

// The scanners under test: the two exported ones through the shared library,
// the internal ones from the library's header.
struct Library {
  static char* FindNewline(char* b, char* e) { return ::FindNewline(b, e); }
  static char const* FindBeginningOfJsonArrayMultiLine(char const* b, char const* e) {
    return ::FindBeginningOfJsonArrayMultiLine(b, e);
  }
  static void SkipWhiteSpaces(char const*& c, char const* e) { ::SkipWhiteSpaces(c, e); }
  static char const* FindCommaOrClosingSquareBracketMultiLine(char const* b, char const* e) {
    return ::FindCommaOrClosingSquareBracketMultiLine(b, e);
  }
  static char const* FindNewLinesOrOpeningCurlyBracket(char const* b, char const* e) {
    return ::FindNewLinesOrOpeningCurlyBracket(b, e);
  }
  static ScanResult BufferedFindBracketQuoteBackSlashSkipNewLines(char const* b, char const* e) {
    return ::BufferedFindBracketQuoteBackSlashSkipNewLines(b, e);
  }
  static ScanResult BufferedFindBracketQuoteBackSlashNewLines(char const* b, char const* e) {
    return ::BufferedFindBracketQuoteBackSlashNewLines(b, e);
  }
};

struct Reference {
  static char* FindNewline(char* b, char* e) { return newline_ref::FindNewline(b, e); }
  static char const* FindBeginningOfJsonArrayMultiLine(char const* b, char const* e) {
    return newline_ref::FindBeginningOfJsonArrayMultiLine(b, e);
  }
  static void SkipWhiteSpaces(char const*& c, char const* e) { newline_ref::SkipWhiteSpaces(c, e); }
  static char const* FindCommaOrClosingSquareBracketMultiLine(char const* b, char const* e) {
    return newline_ref::FindCommaOrClosingSquareBracketMultiLine(b, e);
  }
  static char const* FindNewLinesOrOpeningCurlyBracket(char const* b, char const* e) {
    return newline_ref::FindNewLinesOrOpeningCurlyBracket(b, e);
  }
  static newline_ref::ScanResult BufferedFindBracketQuoteBackSlashSkipNewLines(char const* b, char const* e) {
    return newline_ref::BufferedFindBracketQuoteBackSlashSkipNewLines(b, e);
  }
  static newline_ref::ScanResult BufferedFindBracketQuoteBackSlashNewLines(char const* b, char const* e) {
    return newline_ref::BufferedFindBracketQuoteBackSlashNewLines(b, e);
  }
};

template <class Impl>
Outcome Scan(Scanner s, char const* b, char const* e) {
  auto result = [b](auto r) { return Outcome{static_cast<int>(r.code), r.position - b}; };
  switch (s) {
    case Scanner::FindNewline: return At(Impl::FindNewline(const_cast<char*>(b), const_cast<char*>(e)) - b);
    case Scanner::FindBeginningOfJsonArrayMultiLine: return At(Impl::FindBeginningOfJsonArrayMultiLine(b, e) - b);
    case Scanner::SkipWhiteSpaces: {
      char const* c = b;
      Impl::SkipWhiteSpaces(c, e);
      return At(c - b);
    }
    case Scanner::FindCommaOrClosingSquareBracketMultiLine:
      return At(Impl::FindCommaOrClosingSquareBracketMultiLine(b, e) - b);
    case Scanner::FindNewLinesOrOpeningCurlyBracket: return At(Impl::FindNewLinesOrOpeningCurlyBracket(b, e) - b);
    case Scanner::BufferedFindBracketQuoteBackSlashSkipNewLines:
      return result(Impl::BufferedFindBracketQuoteBackSlashSkipNewLines(b, e));
    case Scanner::BufferedFindBracketQuoteBackSlashNewLines:
      return result(Impl::BufferedFindBracketQuoteBackSlashNewLines(b, e));
  }
  return {-2, -2};
}

using newline_test::Show;

char const* SideName(Guarded::Side side) {
  return side == Guarded::Tail ? "range ends at a guard page" : "range begins at a guard page";
}

constexpr std::size_t kWhole = std::string::npos;

// Runs scanner `s` on the first `length` bytes of `text` (all of them by
// default) placed both ways, and expects `want` from the library and from
// the reference model. With a shorter length the bytes after the range are
// still there, readable, and must not count.
void Expect(Scanner s, std::string const& text, std::size_t length, Outcome want) {
  if (length == kWhole) length = text.size();
  for (Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
    Guarded g(text, side);
    char const* b = g.begin();
    char const* e = b + length;
    SCOPED_TRACE(std::string(Name(s)) + " on " + Show(text) + " (first " + std::to_string(length) + " bytes), " +
                 SideName(side));
    EXPECT_EQ(Scan<Library>(s, b, e), want);
    EXPECT_EQ(Scan<Reference>(s, b, e), want);
  }
}

struct Row {
  std::string text;
  std::size_t length;
  Outcome want;
};

void ExpectRows(Scanner s, std::vector<Row> const& rows) {
  for (Row const& row : rows) Expect(s, row.text, row.length, row.want);
}

std::string Letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Bytes from 0x80 up that equal a sought byte in their low seven bits, the
// high-bit cousins of whitespace, and a few others: never sought.
const std::string kHighBytes = "\x8a\x8d\x89\xa0\xdb\xdd\xfb\xfd\xa2\xdc\xac\x80\xff\xc3\xa9";
// The same cousins, fewer than sixteen: tested one byte at a time, alone or
// after a block.
const std::string kCousins = "\x8a\x8d\x89\xa0\xdb\xdd\xfb\xfd\xa2\xdc\xac";
const std::ptrdiff_t kCousinsSize = static_cast<std::ptrdiff_t>(kCousins.size());

TEST(ScannersTable, FindNewline) {
  ExpectRows(Scanner::FindNewline,
             {
                 {kCousins, kWhole, At(kCousinsSize)},
                 {Letters(16) + kCousins, kWhole, At(16 + kCousinsSize)},
                 {"", kWhole, At(0)},
                 {"\n", 0, At(0)},  // a line break just past `end` is not read
                 {"abc\n", 3, At(3)},
                 {"ab\ncd", kWhole, At(3)},
                 {"ab\rcd", kWhole, At(3)},  // a lone CR
                 {"ab\r\ncd", kWhole, At(4)},
                 {"ab\n\rcd", kWhole, At(4)},
                 {"ab\n\n\r\n\ncd", kWhole, At(7)},
                 {"\n\nab", kWhole, At(2)},
                 {"\r\n", kWhole, At(2)},
                 {Letters(15) + "\n", kWhole, At(16)},
                 {Letters(15) + "\r\n\r\nab", kWhole, At(19)},  // the run goes on past the block
                 {Letters(16), kWhole, At(16)},
                 {Letters(16) + "\n", kWhole, At(17)},
                 {Letters(31) + "\n", kWhole, At(32)},
                 {Letters(31) + "\nx", kWhole, At(32)},
                 {"ab\r\n", kWhole, At(4)},  // the run reaches `end`
                 {"ab\r\n\r\nz", 4, At(4)},  // the run is cut by `end`
                 {"abc\r" + Letters(20), kWhole, At(4)},
                 {"abc\rxx", kWhole, At(4)},
                 {Letters(14) + "\r\n" + std::string(60, '\n') + "\rq\n", kWhole, At(77)},
                 {Letters(10) + std::string(100, '\r'), kWhole, At(110)},
                 {kHighBytes + "\x0b\x0c" + std::string(1, '\0') + "\x85 \t\nz", kWhole, At(kHighBytes.size() + 7)},
                 {kHighBytes + kHighBytes + kHighBytes, kWhole, At(3 * kHighBytes.size())},
             });
}

TEST(ScannersTable, FindBeginningOfJsonArrayMultiLine) {
  ExpectRows(Scanner::FindBeginningOfJsonArrayMultiLine,
             {
                 {kCousins, kWhole, At(0)},
                 {"[" + kCousins, kWhole, At(1)},
                 {"", kWhole, At(0)},
                 {"[", 0, At(0)},  // a bracket just past `end` is not read
                 {"  \n[", 3, At(3)},
                 {"  [  1", kWhole, At(5)},
                 {"[1", kWhole, At(1)},
                 {"1[", kWhole, At(0)},
                 {"{\"a\":1}", kWhole, At(0)},
                 {"[ \n", kWhole, At(3)},
                 {"[", kWhole, At(1)},
                 {"[[1]]", kWhole, At(1)},  // one bracket only: the inner array's bracket
                 {"[ \t[", kWhole, At(3)},
                 {"[]", kWhole, At(1)},
                 {" \t\r\n[\t\r\n ]", kWhole, At(9)},
                 {"\r\n[\r\n{", kWhole, At(5)},
                 {"\x0b[", kWhole, At(0)},  // vertical tab, form feed and NBSP are not whitespace
                 {"\x0c[", kWhole, At(0)},
                 {"\xa0[", kWhole, At(0)},
                 {"\xdb", kWhole, At(0)},
                 {"[\xa0", kWhole, At(1)},
                 {std::string(40, ' '), kWhole, At(40)},
                 {std::string(20, ' ') + "[" + std::string(30, '\n') + "{", kWhole, At(51)},
                 {std::string(20, '\t') + "[" + std::string(30, ' ') + "{", 40, At(40)},
             });
}

TEST(ScannersTable, SkipWhiteSpaces) {
  ExpectRows(Scanner::SkipWhiteSpaces, {
                                           {" " + kCousins, kWhole, At(1)},
                                           {"", kWhole, At(0)},
                                           {" ", 0, At(0)},
                                           {"   \n", 3, At(3)},
                                           {" \t\r\n x", kWhole, At(5)},
                                           {"\t \r\n", kWhole, At(4)},
                                           {"x ", kWhole, At(0)},
                                           {std::string(1, '\0'), kWhole, At(0)},
                                           {"\x0b", kWhole, At(0)},
                                           {"\x0c", kWhole, At(0)},
                                           {"  \xa0", kWhole, At(2)},
                                           {"\n\x89", kWhole, At(1)},
                                           {"\r\x8a", kWhole, At(1)},
                                           {"\t\x8d", kWhole, At(1)},
                                           {std::string(100, ' ') + "\n\r\t", kWhole, At(103)},
                                           {std::string(70, '\n') + "[", kWhole, At(70)},
                                       });
}

TEST(ScannersTable, FindCommaOrClosingSquareBracketMultiLine) {
  ExpectRows(Scanner::FindCommaOrClosingSquareBracketMultiLine,
             {
                 {kCousins, kWhole, At(kCousinsSize)},
                 {Letters(16) + kCousins, kWhole, At(16 + kCousinsSize)},
                 {"", kWhole, At(0)},
                 {",", 0, At(0)},
                 {"ab]", 2, At(2)},
                 {"ab],", kWhole, At(2)},
                 {"ab,]", kWhole, At(2)},
                 {Letters(15) + ",", kWhole, At(15)},
                 {Letters(16), kWhole, At(16)},
                 {Letters(16) + "]", 16, At(16)},
                 {Letters(16) + "]", kWhole, At(16)},
                 {Letters(31) + ",", kWhole, At(31)},
                 {"\"a,b\"", kWhole, At(2)},  // strings play no part
                 {"\n\n\r,", kWhole, At(3)},
                 {"[{}\n\r\"\\:;.", kWhole, At(10)},
                 {"\xac\xdd\xac\xdd" + Letters(30) + ",", kWhole, At(34)},
             });
}

TEST(ScannersTable, FindNewLinesOrOpeningCurlyBracket) {
  ExpectRows(Scanner::FindNewLinesOrOpeningCurlyBracket, {
                                                             {kCousins, kWhole, At(kCousinsSize)},
                                                             {Letters(16) + kCousins, kWhole, At(16 + kCousinsSize)},
                                                             {"", kWhole, At(0)},
                                                             {"{", 0, At(0)},
                                                             {"ab\r\n{", kWhole, At(2)},  // the CR, not stepped over
                                                             {"ab{\n", kWhole, At(2)},
                                                             {"ab\n", kWhole, At(2)},
                                                             {"}{", kWhole, At(1)},
                                                             {Letters(15) + "{", kWhole, At(15)},
                                                             {Letters(15) + "\r", kWhole, At(15)},
                                                             {Letters(16), kWhole, At(16)},
                                                             {Letters(17) + "{", 17, At(17)},
                                                             {Letters(16) + "\n", kWhole, At(16)},
                                                             {"[}]\"\\, \t:\xfb\x8a\x8d", kWhole, At(12)},
                                                         });
}

// Rows whose results are the same for both structural-symbol scanners.
std::vector<Row> CommonSymbolRows() {
  return {
      {"", kWhole, Miss(0)},
      {"\"", 0, Miss(0)},  // a symbol just past `end` is not read
      {"ab c\"", 4, Miss(4)},
      {Letters(15) + "}", kWhole, Hit(15)},
      {Letters(16) + "[", 16, Miss(16)},
      {Letters(16) + "\\", kWhole, Hit(16)},
      {Letters(31) + "]", kWhole, Hit(31)},
      {"ab\"cd[ef\\" + Letters(10), kWhole, Hit(2)},  // the lowest address wins within a block
      {"1,2,3" + Letters(20), kWhole, Miss(25)},      // commas and colons are not sought
      {"\"a\\\"b\"", kWhole, Hit(0)},
      {"x\\\"", kWhole, Hit(1)},
      {"x{", kWhole, Hit(1)},
      {"x}", kWhole, Hit(1)},
      {"x[", kWhole, Hit(1)},
      {"x]", kWhole, Hit(1)},
      {"x\"", kWhole, Hit(1)},
      {":, \t" + kHighBytes + "\x0b\x0c" + std::string(1, '\0'), kWhole,
       Miss(static_cast<std::ptrdiff_t>(kHighBytes.size()) + 7)},
      {kHighBytes + kHighBytes + "]", kWhole, Hit(static_cast<std::ptrdiff_t>(2 * kHighBytes.size()))},
      {kCousins, kWhole, Miss(kCousinsSize)},
      {Letters(16) + kCousins, kWhole, Miss(16 + kCousinsSize)},
  };
}

TEST(ScannersTable, BufferedFindBracketQuoteBackSlashSkipNewLines) {
  std::vector<Row> rows = CommonSymbolRows();
  rows.insert(rows.end(), {
                              {"  \t\r\n\"a\"", kWhole, Hit(5)},
                              {"ab\n\"", kWhole, Hit(3)},
                              {"ab\r\"", kWhole, Hit(3)},
                              {"abcd\r\n" + Letters(12) + "{", kWhole, Hit(18)},
                              {std::string(40, '\n') + std::string(40, '\r'), kWhole, Miss(80)},
                          });
  ExpectRows(Scanner::BufferedFindBracketQuoteBackSlashSkipNewLines, rows);
}

TEST(ScannersTable, BufferedFindBracketQuoteBackSlashNewLines) {
  std::vector<Row> rows = CommonSymbolRows();
  rows.insert(rows.end(), {
                              {"  \t\r\n\"a\"", kWhole, Hit(3)},
                              {"ab\n\"", kWhole, Hit(2)},
                              {"ab\r\"", kWhole, Hit(2)},
                              {"abcd\r\n" + Letters(12) + "{", kWhole, Hit(4)},
                              {Letters(40) + "\r", kWhole, Hit(40)},
                              {Letters(40) + "\n", 40, Miss(40)},
                          });
  ExpectRows(Scanner::BufferedFindBracketQuoteBackSlashNewLines, rows);
}

// A range whose `begin` lies after `end` reads nothing and returns `begin`
// (the skippers leave the cursor where it is). With `begin` on the first byte
// of an unreadable page any read crashes.
TEST(ScannersTable, BeginAfterEndReadsNothing) {
  std::string bytes;
  while (bytes.size() < 100) bytes += " \n\r[{,]\"\\x";
  for (Scanner s : kScanners) {
    if (s == Scanner::BufferedFindBracketQuoteBackSlashSkipNewLines ||
        s == Scanner::BufferedFindBracketQuoteBackSlashNewLines) {
      continue;  // these two give (EndOfBuffer, end) for any range holding no symbol
    }
    for (std::ptrdiff_t back : {1, 2, 15, 16, 17, 64, 100}) {
      SCOPED_TRACE(std::string(Name(s)) + ", begin " + std::to_string(back) + " bytes after end");
      Guarded tail(bytes, Guarded::Tail);
      char const* b = tail.end();
      EXPECT_EQ(Scan<Library>(s, b, b - back), At(0));
      EXPECT_EQ(Scan<Reference>(s, b, b - back), At(0));
      Guarded head(bytes, Guarded::Head);
      EXPECT_EQ(Scan<Library>(s, head.begin() + back, head.begin()), At(0));
      EXPECT_EQ(Scan<Reference>(s, head.begin() + back, head.begin()), At(0));
    }
  }
}

// ---------------------------------------------------------------------------
// One sought byte at each block edge: the last and first bytes of the single
// blocks and of the four-block steps, with the range ending right after it, in
// a following block, or several blocks later.

constexpr std::size_t kEdgeOffsets[] = {0,  1,  15, 16, 17,  31,  32,  33,  47,  48,  63, 64,
                                        65, 95, 96, 97, 127, 128, 159, 160, 161, 191, 192};
constexpr std::size_t kAfterLengths[] = {0, 16, 79};

std::string Cycle(std::string_view pattern, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += pattern[i % pattern.size()];
  return s;
}

// Bytes none of the finders seeks (space and TAB are ordinary for them).
const std::string kFiller = std::string("az09:;. \t\x0b\x0c") + std::string(1, '\0') + kHighBytes;

TEST(ScannersAtBlockEdges, Finders) {
  struct Finder {
    Scanner scanner;
    std::string sought;
    int code;  // kNoCode, or Found for the structural-symbol scanners
  };
  const Finder finders[] = {
      {Scanner::FindCommaOrClosingSquareBracketMultiLine, ",]", kNoCode},
      {Scanner::FindNewLinesOrOpeningCurlyBracket, "\n\r{", kNoCode},
      {Scanner::BufferedFindBracketQuoteBackSlashSkipNewLines, "[]{}\"\\", Found},
      {Scanner::BufferedFindBracketQuoteBackSlashNewLines, "[]{}\"\\\n\r", Found},
  };
  for (Finder const& f : finders) {
    for (char sought : f.sought) {
      for (std::size_t at : kEdgeOffsets) {
        for (std::size_t after : kAfterLengths) {
          // Everything after the first sought byte is sought too: the lowest one wins.
          std::string text = Cycle(kFiller, at) + sought + Cycle(f.sought, after);
          Expect(f.scanner, text, kWhole, {f.code, static_cast<std::ptrdiff_t>(at)});
        }
      }
    }
  }
  // Nothing sought in ranges of every length up to a few blocks: the whole
  // range is passed over.
  for (std::size_t n = 0; n <= 200; ++n) {
    std::string text = Cycle(kFiller, n);
    Expect(Scanner::FindCommaOrClosingSquareBracketMultiLine, text, kWhole, At(static_cast<std::ptrdiff_t>(n)));
    Expect(Scanner::BufferedFindBracketQuoteBackSlashNewLines, text, kWhole, Miss(static_cast<std::ptrdiff_t>(n)));
  }
}

TEST(ScannersAtBlockEdges, FindNewlineRuns) {
  for (std::size_t at : kEdgeOffsets) {
    for (std::size_t run : {1, 2, 16, 17, 50}) {
      std::string breaks = Cycle(at % 2 ? "\r\n" : "\n\r\n", run);
      std::string text = Cycle(kFiller, at) + breaks;
      std::ptrdiff_t want = static_cast<std::ptrdiff_t>(at + run);
      Expect(Scanner::FindNewline, text, kWhole, At(want));  // the run reaches `end`
      Expect(Scanner::FindNewline, text + "z\n\r" + Cycle(kFiller, 20), kWhole, At(want));
    }
  }
}

TEST(ScannersAtBlockEdges, Skippers) {
  for (std::size_t at : kEdgeOffsets) {
    for (std::size_t after : kAfterLengths) {
      for (char stop : std::string("x[\x0b\x0c\xa0\x89\x8a\x8d") + '\0') {
        Expect(Scanner::SkipWhiteSpaces, Cycle(" \t\r\n", at) + stop + Cycle(" \t\r\n", after), kWhole,
               At(static_cast<std::ptrdiff_t>(at)));
      }
    }
    // Whitespace up to `end`.
    Expect(Scanner::SkipWhiteSpaces, Cycle("\n \r\t", at), kWhole, At(static_cast<std::ptrdiff_t>(at)));
  }
}

TEST(ScannersAtBlockEdges, FindBeginningOfJsonArrayMultiLine) {
  for (std::size_t at : kEdgeOffsets) {
    std::ptrdiff_t off = static_cast<std::ptrdiff_t>(at);
    std::string lead = Cycle(" \r\n\t", at);
    for (char first : std::string("1{\"]x\xa0")) {
      Expect(Scanner::FindBeginningOfJsonArrayMultiLine, lead + first + "[ ", kWhole, At(off));
    }
    for (std::size_t gap : {0, 15, 16, 63}) {
      std::string text = lead + "[" + Cycle("\t \n\r", gap);
      Expect(Scanner::FindBeginningOfJsonArrayMultiLine, text, kWhole, At(off + 1 + static_cast<std::ptrdiff_t>(gap)));
      Expect(Scanner::FindBeginningOfJsonArrayMultiLine, text + "{ ", kWhole,
             At(off + 1 + static_cast<std::ptrdiff_t>(gap)));
      Expect(Scanner::FindBeginningOfJsonArrayMultiLine, text + "[ ", kWhole,
             At(off + 1 + static_cast<std::ptrdiff_t>(gap)));
    }
    Expect(Scanner::FindBeginningOfJsonArrayMultiLine, lead, kWhole, At(off));
  }
}

// ---------------------------------------------------------------------------
// Seeded random inputs against the byte-by-byte models.

// Bytes the scanners seek or skip, and bytes that look like them.
const std::string kSpecials = std::string("\n\r[]{}\",\\ \t x\x0b\xa0\x8a\xdb") + std::string(1, '\0');
const std::string kWhite = " \t\r\n";

// Fills [p, p + n): a background of one kind, with a few special bytes placed
// mostly next to multiples of sixteen (block edges), some starting a run of
// line breaks or of whitespace.
void Fill(newline_test::Random& rng, char* p, std::size_t n, int kind) {
  auto pick = [&rng](std::string const& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
  };
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t i = 0; i < n; ++i) {
    switch (kind) {
      case 0:  // ordinary bytes, a third of them from 0x80 up
        p[i] = rng() % 3 == 0 ? static_cast<char>(0x80 | byte(rng)) : pick(kFiller);
        break;
      case 1:  // whitespace
        p[i] = pick(kWhite);
        break;
      case 2:  // TAB and space
        p[i] = rng() % 2 ? ' ' : '\t';
        break;
      default:  // anything at all
        p[i] = static_cast<char>(byte(rng));
        break;
    }
  }
  if (n == 0) return;
  int specials = static_cast<int>(rng() % 4);
  for (int k = 0; k < specials; ++k) {
    std::size_t at;
    if (rng() % 10 < 7) {
      std::size_t edge = 16 * (rng() % (n / 16 + 1));
      at = edge + rng() % 5;
      at = at >= 2 ? at - 2 : 0;
    } else {
      at = rng() % n;
    }
    if (at >= n) at = n - 1;
    char c = pick(kSpecials);
    std::size_t run = rng() % 4 == 0 ? 1 + rng() % 40 : 1;
    for (std::size_t i = at; i < n && i < at + run; ++i) {
      p[i] = c;
      if (c == '\n' || c == '\r') c = pick("\r\n");
    }
  }
}

// Mismatches seen so far; only the first few are printed in full.
struct Mismatch {
  int count = 0;
};

template <class Where>
void Compare(Scanner s, char const* b, char const* e, Where where, Mismatch& m) {
  Outcome lib = Scan<Library>(s, b, e);
  Outcome ref = Scan<Reference>(s, b, e);
  if (lib == ref) return;
  if (++m.count > 20) return;  // enough to see the fault; keep the log readable
  std::ptrdiff_t from = ref.offset > 8 ? ref.offset - 8 : 0;
  std::ptrdiff_t to = std::min<std::ptrdiff_t>(e - b, std::max(lib.offset, ref.offset) + 8);
  ADD_FAILURE() << Name(s) << " " << where() << ": library " << testing::PrintToString(lib) << ", reference "
                << testing::PrintToString(ref) << "; bytes " << from << ".." << to << " of " << (e - b) << ": "
                << Show(std::string_view(b + from, static_cast<std::size_t>(std::max<std::ptrdiff_t>(to - from, 0))));
}

// The models' results also compare directly with the library's ScanResult.
void CompareRaw(char const* b, char const* e, Mismatch& m) {
  if (!(newline_ref::BufferedFindBracketQuoteBackSlashSkipNewLines(b, e) ==
        ::BufferedFindBracketQuoteBackSlashSkipNewLines(b, e)) ||
      !(::BufferedFindBracketQuoteBackSlashNewLines(b, e) ==
        newline_ref::BufferedFindBracketQuoteBackSlashNewLines(b, e))) {
    if (++m.count <= 20) ADD_FAILURE() << "ScanResult differs from the reference's";
  }
}

// Every length up to 200 and a few long ones; every alignment of `begin`
// (a shift of 0 to 15 bytes between the range and the guard page, the bytes in
// between holding whitespace and sought bytes that an overrun would find).
TEST(ScannersDifferential, RandomInputs) {
  newline_test::Random rng(20240517);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {255, 256, 257, 1000, 5000, 70000}) lengths.push_back(n);
  const std::string trap = " \n[\t{\r\",]\\}x";
  Mismatch m;
  for (std::size_t n : lengths) {
    int rounds = n <= 257 ? 8 : 4;
    for (std::size_t shift = 0; shift < 16; ++shift) {
      for (Guarded::Side side : {Guarded::Tail, Guarded::Head}) {
        Guarded g(std::string(n + shift, 'a'), side);
        char* b = side == Guarded::Tail ? g.begin() : g.begin() + shift;
        char* e = b + n;
        char* trapBegin = side == Guarded::Tail ? e : g.begin();
        for (std::size_t i = 0; i < shift; ++i) trapBegin[i] = trap[i % trap.size()];
        for (int round = 0; round < rounds; ++round) {
          Fill(rng, b, n, round % 4);
          auto where = [&] {
            return "length " + std::to_string(n) + ", shift " + std::to_string(shift) + ", " + SideName(side) +
                   ", round " + std::to_string(round);
          };
          for (Scanner s : kScanners) Compare(s, b, e, where, m);
          CompareRaw(b, e, m);
        }
      }
    }
  }
  EXPECT_EQ(m.count, 0) << "mismatches in total";
}

// Ranges that start anywhere inside one random buffer and end anywhere after:
// begins and ends at every alignment relative to each other.
TEST(ScannersDifferential, EverySubrangeOfShortBuffers) {
  newline_test::Random rng(7);
  Mismatch m;
  for (int round = 0; round < 24; ++round) {
    std::size_t n = 1 + rng() % 90;
    Guarded g(std::string(n, 'a'), round % 2 ? Guarded::Head : Guarded::Tail);
    Fill(rng, g.begin(), n, round % 4);
    for (std::size_t from = 0; from <= n; ++from) {
      for (std::size_t to = from; to <= n; ++to) {
        auto where = [&] {
          return "bytes " + std::to_string(from) + ".." + std::to_string(to) + " of " + Show({g.begin(), n});
        };
        for (Scanner s : kScanners) Compare(s, g.begin() + from, g.begin() + to, where, m);
      }
    }
  }
  EXPECT_EQ(m.count, 0) << "mismatches in total";
}

}  // namespace
