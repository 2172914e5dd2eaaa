// Hostile input through every exported function: nesting a million levels
// deep, a backslash run of 100,000 inside a string cut at every phase, and
// inputs made only of whitespace, structural bytes, NUL bytes, bytes >= 0x80
// or invalid UTF-8. Every input lies against unreadable pages; exact codes and
// positions where the answer is known, the byte-by-byte models otherwise.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "locator_caller.h"
#include "machine_driver.h"
#include "newline.h"
#include "random.h"
#include "reference_machines.h"
#include "reference_scanners.h"
#include "show.h"

namespace {

using newline_test::Guarded;
using newline_test::OnBothGuards;

constexpr JsonArrayParsingResult kSentinel = static_cast<JsonArrayParsingResult>(0x5A5A);
constexpr JsonControlSymbol kUntouched = static_cast<JsonControlSymbol>(0x6B6B6B6B);
constexpr int kUntouchedInt = 0x13579BDF;

std::string Show(std::string_view s, std::size_t limit = 80) {
  std::string out = newline_test::Escaped(s.substr(0, limit));
  return s.size() > limit ? out + "... (" + std::to_string(s.size()) + " bytes)" : out;
}

// One locator search's caller-held state. The arrays are longer than the
// capacities handed over, so that a write past a capacity shows.
constexpr std::size_t kSlack = 16;

struct Search : newline_test::LocatorState {
  Search(int symbolCapacity, int backslashCapacity)
      : symbolCapacity(symbolCapacity),
        backslashCapacity(backslashCapacity),
        symbols(static_cast<std::size_t>(symbolCapacity) + kSlack, kUntouched),
        positions(static_cast<std::size_t>(backslashCapacity) + kSlack, kUntouchedInt),
        ids(static_cast<std::size_t>(backslashCapacity) + kSlack, kUntouchedInt) {}

  char const* Call(char const* begin, char const* end, int bufferId, std::string_view path, std::string_view key) {
    return LocatorState::Call(begin, end, bufferId, path, key,
                              {symbols.data(), symbolCapacity, positions.data(), ids.data(), backslashCapacity});
  }
  // Nothing written past the capacities.
  bool SlackUntouched() const {
    for (std::size_t i = static_cast<std::size_t>(symbolCapacity); i < symbols.size(); ++i) {
      if (symbols[i] != kUntouched) return false;
    }
    for (std::size_t i = static_cast<std::size_t>(backslashCapacity); i < positions.size(); ++i) {
      if (positions[i] != kUntouchedInt || ids[i] != kUntouchedInt) return false;
    }
    return true;
  }

  int symbolCapacity, backslashCapacity;
  std::vector<JsonControlSymbol> symbols;
  std::vector<int> positions, ids;
};

// ---------------------------------------------------------------------------
// A million levels.

constexpr std::size_t kMillion = 1000000;

enum class Shape { Objects, Arrays, Mixed };

struct Nesting {
  std::string opens;   // outermost first
  std::string closes;  // innermost first
  char innermost;      // '{' or '['
  char outermost;
};

Nesting Deep(Shape shape, std::size_t depth) {
  Nesting n{};
  for (std::size_t i = 0; i < depth; ++i) {
    bool object = shape == Shape::Objects || (shape == Shape::Mixed && i % 2 == 0);
    n.opens += object ? "{\"k\":" : "[";
    if (i == 0) n.outermost = object ? '{' : '[';
    if (i + 1 == depth) n.innermost = object ? '{' : '[';
  }
  for (std::size_t i = depth; i-- > 0;) {
    bool object = shape == Shape::Objects || (shape == Shape::Mixed && i % 2 == 0);
    n.closes += object ? '}' : ']';
  }
  return n;
}

char const* ShapeName(Shape s) { return s == Shape::Objects ? "objects" : s == Shape::Arrays ? "arrays" : "mixed"; }

using newline_test::Machine;
using newline_test::Outcome;

// One call of a splitter, the same answer required in both placements.
Outcome Element(std::string const& text, std::size_t from) {
  return newline_test::CallOnBothGuards(Machine::Element, text, from, 7);
}
Outcome Line(std::string const& text) { return newline_test::CallOnBothGuards(Machine::Line, text, 0, 7); }

TEST(MillionDeep, Scanners) {
  for (Shape shape : {Shape::Objects, Shape::Arrays, Shape::Mixed}) {
    SCOPED_TRACE(ShapeName(shape));
    Nesting n = Deep(shape, kMillion);
    std::string const text = n.opens + "1" + n.closes + "\n\r\n" + n.opens;
    OnBothGuards(text, [&](char const* b, char const* e) {
      char* mb = const_cast<char*>(b);
      EXPECT_EQ(FindNewline(mb, const_cast<char*>(e)) - mb,
                static_cast<long>(n.opens.size() + 1 + n.closes.size() + 3));
      EXPECT_EQ(FindBeginningOfJsonArrayMultiLine(b, e) - b, n.outermost == '[' ? 1 : 0);
    });
  }
}

TEST(MillionDeep, ArrayElement) {
  for (Shape shape : {Shape::Objects, Shape::Arrays, Shape::Mixed}) {
    SCOPED_TRACE(ShapeName(shape));
    Nesting n = Deep(shape, kMillion);
    std::string const element = n.opens + "1" + n.closes;
    // Closed: an object element ends after its comma, an array element right
    // after its own closing bracket.
    Outcome closed = Element("[" + element + ", {}]", 1);
    if (n.outermost == '{') {
      EXPECT_EQ(closed, (Outcome{NewLineFound, static_cast<long>(element.size() + 3)}));
    } else {
      EXPECT_EQ(closed, (Outcome{EndOfArray, static_cast<long>(element.size() + 1)}));
    }
    std::string const open = "[" + n.opens;
    EXPECT_EQ(Element(open, 1), (Outcome{EndOfBuffer, static_cast<long>(open.size())}));
    // The innermost structure closed by the wrong bracket: just past it.
    std::string const wrong = "[" + n.opens + (n.innermost == '{' ? "]" : "}") + n.closes.substr(1) + "]";
    EXPECT_EQ(Element(wrong, 1), (Outcome{UnexpectedSymbol, static_cast<long>(n.opens.size() + 2)}));
  }
}

TEST(MillionDeep, JsonLine) {
  for (Shape shape : {Shape::Objects, Shape::Arrays, Shape::Mixed}) {
    SCOPED_TRACE(ShapeName(shape));
    Nesting n = Deep(shape, kMillion);
    std::string const record = n.opens + "1" + n.closes;
    // An object record ends at its line break, an array record right after
    // its bracket; either way the next record's first byte.
    EXPECT_EQ(Line(record + "\n  {}\n"),
              (Outcome{n.outermost == '{' ? NewLineFound : EndOfArray, static_cast<long>(record.size() + 3)}));
    // Unclosed: a line break ends the record all the same; without one the
    // range runs out.
    EXPECT_EQ(Line(n.opens + "\n\n{}"), (Outcome{NewLineFound, static_cast<long>(n.opens.size() + 2)}));
    EXPECT_EQ(Line(n.opens), (Outcome{EndOfBuffer, static_cast<long>(n.opens.size())}));
    std::string const wrong = n.opens + (n.innermost == '{' ? "]" : "}") + " \n x";
    EXPECT_EQ(Line(wrong), (Outcome{UnexpectedSymbol, static_cast<long>(n.opens.size() + 4)}));
  }
}

// The deep value of another member is skipped, in one range or with the range
// ending at its deepest point (the caller-held state then holds every level).
TEST(MillionDeep, LocatorSkipsDeepValue) {
  std::string const key = "\"items\"";
  int const enough = static_cast<int>(kMillion) + 1;
  for (Shape shape : {Shape::Objects, Shape::Arrays, Shape::Mixed}) {
    SCOPED_TRACE(ShapeName(shape));
    Nesting n = Deep(shape, kMillion);
    std::string const head = "{\"deep\": ";
    std::string const text = head + n.opens + "1" + n.closes + ", \"items\": [5]}";
    std::size_t const answer = text.size() - 3;
    std::size_t const deepest = head.size() + n.opens.size();

    Guarded whole(text);
    Search one(enough, 4);
    char const* got = one.Call(whole.begin(), whole.end(), 0, "{", key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(got - whole.begin()), answer);

    Guarded first(text.substr(0, deepest), Guarded::Tail);
    Guarded second(text.substr(deepest), Guarded::Head);
    Search cut(enough, 4);
    got = cut.Call(first.begin(), first.end(), 0, "{", key);
    ASSERT_EQ(got, first.end());
    ASSERT_EQ(cut.result, EndOfBuffer);
    ASSERT_EQ(cut.symbolCount, static_cast<int>(kMillion));
    EXPECT_FALSE(cut.insideString);
    EXPECT_EQ(cut.symbols[0], n.innermost == '{' ? OpeningCurlyBracket : OpeningSquareBracket);
    EXPECT_EQ(cut.symbols[kMillion - 1], n.outermost == '{' ? OpeningCurlyBracket : OpeningSquareBracket);
    EXPECT_EQ(cut.symbols[kMillion], kUntouched);
    got = cut.Call(second.begin(), second.end(), 1, "{", key);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(static_cast<std::size_t>(got - second.begin()), answer - deepest);
    EXPECT_EQ(cut.symbolCount, 0);

    // Unclosed: still running at the end, every level held.
    Guarded open(head + n.opens);
    Search unclosed(enough, 4);
    EXPECT_EQ(unclosed.Call(open.begin(), open.end(), 0, "{", key), open.end());
    EXPECT_EQ(unclosed.result, EndOfBuffer);
    EXPECT_EQ(unclosed.symbolCount, static_cast<int>(kMillion));

    // Too little room for the state at the cut: the search ends and nothing
    // of the caller's arrays or counts is touched.
    Search small(1000, 4);
    EXPECT_EQ(small.Call(first.begin(), first.end(), 0, "{", key), nullptr);
    EXPECT_EQ(small.result, UnexpectedSymbol);
    EXPECT_EQ(small.symbolCount, 0);
    EXPECT_EQ(small.backslashCount, 0);
    EXPECT_FALSE(small.insideString);
    for (JsonControlSymbol s : small.symbols) ASSERT_EQ(s, kUntouched);
  }
}

// ---------------------------------------------------------------------------
// A backslash run of 100,000 inside a string.

constexpr std::size_t kRun = 100000;

struct RunCase {
  char const* name;
  std::string text;
  std::string key;
  std::size_t keyAt;             // where the member with the sought key begins
  std::size_t runBegin, runEnd;  // the run is [runBegin, runEnd); a quote at runEnd
  long answer;                   // offset of the found position, -1: not found
  JsonArrayParsingResult code;   // the code after the search in one range
};

std::vector<RunCase> RunCases() {
  std::vector<RunCase> cases;
  std::string const head = "{\"a\": \"x";
  for (std::size_t length : {kRun, kRun + 1}) {
    bool odd = length % 2 != 0;
    // Even: the quote closes the string and the `}` the object: the key is
    // absent. Odd: the quote is escaped, the string runs on to the next quote
    // and the member after it matches.
    std::string text = head + std::string(length, '\\') + "\"}\", \"k\": [3]}";
    cases.push_back({odd ? "skipped value, odd run" : "skipped value, even run", text, "\"k\"", text.size() - 10,
                     head.size(), head.size() + length, odd ? static_cast<long>(text.size() - 3) : -1, NewLineFound});
  }
  for (std::size_t length : {kRun, kRun + 1}) {
    bool odd = length % 2 != 0;
    // The sought key itself holds the run (and, odd, the escaped quote).
    std::string key(1, '"');
    key.append(length, '\\');
    key.append(odd ? "\"\"" : "\"");
    std::string text = "{" + key + ": [4]}";
    cases.push_back({odd ? "key, odd run" : "key, even run", text, key, 1, 2, 2 + length,
                     static_cast<long>(text.size() - 3), NewLineFound});
  }
  return cases;
}

struct Answer {
  long offset;  // -1: not found
  JsonArrayParsingResult code;
  bool operator==(Answer const&) const = default;
};
[[maybe_unused]] std::ostream& operator<<(std::ostream& os, Answer const& a) {
  return os << "offset " << a.offset << " code " << a.code;
}

// Runs a search over the document cut at `bounds` (0 first, its size last).
// With `pieces` each range lies in its own buffer against an unreadable page,
// alternately after its end and before its begin; otherwise all lie in one
// buffer. The code expected afterwards is Found when the match completed in a
// later range than the one the member began in.
Answer SearchRanges(RunCase const& c, std::vector<std::size_t> const& bounds, bool pieces, int backslashCapacity,
                    Answer* expected) {
  Search s(8, backslashCapacity);
  std::optional<Guarded> whole;
  if (!pieces) whole.emplace(c.text);
  std::size_t keyRange = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    std::size_t from = bounds[i], to = bounds[i + 1];
    if (from <= c.keyAt && c.keyAt < to) keyRange = i;
    std::optional<Guarded> piece;
    if (pieces) piece.emplace(std::string_view(c.text).substr(from, to - from), i % 2 ? Guarded::Head : Guarded::Tail);
    char const* b = pieces ? piece->begin() : whole->begin() + from;
    char const* e = b + (to - from);
    char const* got = s.Call(b, e, static_cast<int>(i & 3), "{", c.key);
    if (got == nullptr) {
      *expected = {c.answer, c.code};
      return {-1, s.result};
    }
    if (s.Over(got, 1)) {
      *expected = {c.answer, i > keyRange ? Found : c.code};
      return {static_cast<long>(from + static_cast<std::size_t>(got - b)), s.result};
    }
  }
  *expected = {c.answer, c.code};
  return {-2, s.result};  // never over: the document ran out first
}

TEST(LongBackslashRun, LocatorAnswerIndependentOfCuts) {
  int const enough = static_cast<int>(kRun) + 8;
  for (RunCase const& c : RunCases()) {
    SCOPED_TRACE(c.name);
    std::size_t const size = c.text.size();
    Answer expected{};
    ASSERT_EQ(SearchRanges(c, {0, size}, true, 4, &expected), expected) << "whole document";
    ASSERT_EQ(expected, (Answer{c.answer, c.code}));

    // Every cut near the start and the end of the run (both sides of the
    // quote after it) and a stride through it. (A cut right after the opening
    // brace is a member boundary, not a phase of the run; the regression
    // tests hold it.)
    std::vector<std::size_t> cuts;
    for (std::size_t p = c.runBegin > 68 ? c.runBegin - 66 : 2; p <= c.runBegin + 66; ++p) cuts.push_back(p);
    for (std::size_t p = c.runEnd - 66; p <= c.runEnd + 2; ++p) cuts.push_back(p);
    for (std::size_t p = c.runBegin + 67; p < c.runEnd - 66; p += 2003) cuts.push_back(p);
    for (std::size_t cut : cuts) {
      Answer got = SearchRanges(c, {0, cut, size}, true, enough, &expected);
      ASSERT_EQ(got, expected) << "cut at " << cut;
    }
    // Three ranges: the run split twice.
    for (std::size_t k = 1; k < 8; ++k) {
      std::size_t a = c.runBegin + k * 5003, b = c.runEnd - k * 6007;
      Answer got = SearchRanges(c, {0, a, b, size}, true, enough, &expected);
      ASSERT_EQ(got, expected) << "cuts at " << a << ", " << b;
    }
    // Ranges of every phase against the 16- and 64-byte blocks, through the
    // whole run and the quote after it, in one buffer.
    for (std::size_t length : {1, 2, 3, 15, 16, 17, 63, 64, 65, 4099}) {
      std::vector<std::size_t> bounds{0};
      for (std::size_t p = c.runBegin; p <= c.runEnd + 1; p += length) bounds.push_back(p);
      bounds.push_back(c.runEnd + 1);
      bounds.push_back(size);
      Answer got = SearchRanges(c, bounds, false, enough, &expected);
      ASSERT_EQ(got, expected) << "ranges of " << length;
    }
    // A run longer than the backslash arrays: the search ends, the state is
    // left alone.
    Search small(8, static_cast<int>(kRun / 2));
    std::string_view first = std::string_view(c.text).substr(0, c.runEnd - 10);
    Guarded piece(first);
    EXPECT_EQ(small.Call(piece.begin(), piece.end(), 0, "{", c.key), nullptr);
    EXPECT_EQ(small.result, UnexpectedSymbol);
    EXPECT_EQ(small.backslashCount, 0);
    EXPECT_EQ(small.symbolCount, 0);
    for (int v : small.positions) ASSERT_EQ(v, kUntouchedInt);
    for (int v : small.ids) ASSERT_EQ(v, kUntouchedInt);
  }
}

TEST(LongBackslashRun, MachinesInOneRange) {
  for (std::size_t length : {kRun, kRun + 1}) {
    SCOPED_TRACE(length);
    bool odd = length % 2 != 0;
    std::string const run(length, '\\');
    std::string const array = "[{\"a\":\"" + run + "\"}, {}]";
    Outcome const element = odd ? Outcome{EndOfBuffer, static_cast<long>(array.size())}
                                : Outcome{NewLineFound, static_cast<long>(array.size() - 3)};
    EXPECT_EQ(Element(array, 1), element);
    std::string const lines = "{\"a\":\"" + run + "\"}\t{}\n";
    // Odd: the string runs on to the line break, which ends the record.
    Outcome const line = odd ? Outcome{NewLineFound, static_cast<long>(lines.size())}
                             : Outcome{NewLineFound, static_cast<long>(lines.size() - 3)};
    EXPECT_EQ(Line(lines), line);
  }
}

// ---------------------------------------------------------------------------
// Byte classes that ordinary JSON never holds, or holds only a few of.

std::string Pick(newline_test::Random& rng, std::string_view alphabet, std::size_t length) {
  std::string s(length, '\0');
  for (char& c : s) c = alphabet[rng() % alphabet.size()];
  return s;
}

std::string HighBytes() {
  std::string s;
  for (int c = 0x80; c <= 0xff; ++c) s += static_cast<char>(c);
  return s;
}

// Malformed UTF-8 pieces: lone continuation bytes, overlong forms, truncated
// sequences, surrogates, bytes that never occur.
std::string InvalidUtf8(newline_test::Random& rng, std::size_t pieces) {
  static char const* const kPieces[] = {"\x80",
                                        "\xbf",
                                        "\xc0\xaf",
                                        "\xc1\xbf",
                                        "\xe0\x80\xaf",
                                        "\xe2\x82",
                                        "\xed\xa0\x80",
                                        "\xf4\x90\x80\x80",
                                        "\xf8\x88\x80\x80\x80",
                                        "\xfe",
                                        "\xff",
                                        "\xf0\x9f\x98",
                                        "\xc3",
                                        "{\"",
                                        "\"",
                                        "\\",
                                        "[",
                                        "]}",
                                        ",\n",
                                        ":"};
  std::string s;
  for (std::size_t i = 0; i < pieces; ++i) s += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
  return s;
}

struct ByteClass {
  char const* name;
  std::string alphabet;  // empty: InvalidUtf8
};

std::vector<ByteClass> ByteClasses() {
  std::string const structural = "[]{}\"\\";
  return {
      {"whitespace only", std::string(" \t\n\r")},
      {"structural only", structural},
      {"NUL only", std::string(1, '\0')},
      {"NUL among structure", std::string(8, '\0') + structural + ",:\n1"},
      {"high bytes only", HighBytes()},
      {"high bytes among structure", HighBytes() + structural + structural + ",: \n"},
      {"invalid UTF-8", ""},
  };
}

std::vector<std::string> Inputs(ByteClass const& c, std::uint64_t seed) {
  newline_test::Random rng(seed);
  std::vector<std::string> inputs;
  for (std::size_t i = 0; i < 48; ++i) {
    std::size_t length = i < 24 ? i : 24 + rng() % 160;
    inputs.push_back(c.alphabet.empty() ? InvalidUtf8(rng, length / 2) : Pick(rng, c.alphabet, length));
  }
  // A few long ones, and the class's bytes inside valid JSON's strings and keys.
  for (std::size_t length : {1000, 4096 + 3}) {
    inputs.push_back(c.alphabet.empty() ? InvalidUtf8(rng, length / 2) : Pick(rng, c.alphabet, length));
  }
  for (std::size_t i = 0; i < 8; ++i) {
    std::string filler = c.alphabet.empty() ? InvalidUtf8(rng, 6) : Pick(rng, c.alphabet, 12);
    std::string quoted;
    for (char ch : filler) {
      if (ch == '"' || ch == '\\') quoted += '\\';
      quoted += ch;
    }
    inputs.push_back("[{\"" + quoted + "\": \"" + quoted + "\"}, {\"items\": [\"" + quoted + "\"]}]\n{\"n\":1}\n");
  }
  return inputs;
}

// Every exported function from every start in the input, each suffix placed
// both ways against a guard page, compared with the byte-by-byte models.
void CompareEverySuffix(std::string const& input) {
  for (std::size_t from = 0; from <= input.size(); ++from) {
    std::string_view suffix = std::string_view(input).substr(from);
    OnBothGuards(suffix, [&](char const* b, char const* e) {
      char* mb = const_cast<char*>(b);
      char* me = const_cast<char*>(e);
      ASSERT_EQ(FindNewline(mb, me), newline_ref::FindNewline(mb, me)) << "from " << from;
      ASSERT_EQ(FindBeginningOfJsonArrayMultiLine(b, e), newline_ref::FindBeginningOfJsonArrayMultiLine(b, e))
          << "from " << from;
      JsonArrayParsingResult r = kSentinel;
      char const* p = BufferedFindJsonObject(b, e, 3, &r);
      newline_ref::RefResult ref = newline_ref::JsonObject(b, e);
      ASSERT_EQ((Outcome{r, p - b}), (Outcome{ref.code, ref.pos - b})) << "array element from " << from;
      r = kSentinel;
      p = BufferedFindNewJsonLine(b, e, 3, &r);
      ref = newline_ref::JsonLine(b, e);
      ASSERT_EQ((Outcome{r, p - b}), (Outcome{ref.code, ref.pos - b})) << "JSON line from " << from;
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The locator over the input in one range and in ranges of a few lengths:
// never outside the range, a code it can report, counts within the
// capacities and nothing written past them.
void LocateEverywhere(std::string const& input) {
  for (std::string_view path : {std::string_view("{"), std::string_view("[{"), std::string_view("")}) {
    for (std::size_t step : {input.size() + 1, std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
      Guarded g(input);
      Search s(6, 6);
      for (std::size_t from = 0;; from += step) {
        std::size_t to = std::min(input.size(), from + step);
        char const* b = g.begin() + from;
        char const* e = g.begin() + to;
        char const* got = s.Call(b, e, static_cast<int>(from), path, "\"items\"");
        ASSERT_TRUE(got == nullptr || (got >= b && got <= e)) << "path " << path << " step " << step;
        ASSERT_TRUE(s.result >= NewLineFound && s.result <= EndOfBuffer);
        ASSERT_TRUE(s.symbolCount >= 0 && s.symbolCount <= 6 && s.backslashCount >= 0 && s.backslashCount <= 6);
        ASSERT_TRUE(s.SlackUntouched());
        if (s.Over(got, path.size()) || to == input.size()) break;
      }
    }
  }
}

TEST(HostileBytes, EveryFunction) {
  std::uint64_t seed = 0x6057;
  for (ByteClass const& c : ByteClasses()) {
    SCOPED_TRACE(c.name);
    for (std::string const& input : Inputs(c, seed++)) {
      SCOPED_TRACE(Show(input));
      CompareEverySuffix(input);
      LocateEverywhere(input);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Exact answers for inputs of whitespace only.
TEST(HostileBytes, WhitespaceOnly) {
  std::string const text = " \t \t\r\n\r\n \t";
  OnBothGuards(text, [](char const* b, char const* e) {
    EXPECT_EQ(FindNewline(const_cast<char*>(b), const_cast<char*>(e)) - b, 8);
    EXPECT_EQ(FindBeginningOfJsonArrayMultiLine(b, e), e);
    JsonArrayParsingResult r = kSentinel;
    EXPECT_EQ(BufferedFindJsonObject(b, e, 0, &r), e);
    EXPECT_EQ(r, EndOfBuffer);
    r = kSentinel;
    EXPECT_EQ(BufferedFindNewJsonLine(b, e, 0, &r), e);  // the line break ends an empty record
    EXPECT_EQ(r, NewLineFound);
    r = kSentinel;
    EXPECT_EQ(BufferedFindNewJsonLine(b, b + 4, 0, &r), b + 4);
    EXPECT_EQ(r, EndOfBuffer);
    Search s(4, 4);
    EXPECT_EQ(s.Call(b, e, 0, "{", "\"k\""), e);
    EXPECT_EQ(s.pathProgress, 0);
    EXPECT_EQ(s.result, NewLineFound);
  });
}

}  // namespace
