// The boundary machines behind BufferedFindJsonObject and
// BufferedFindNewJsonLine: tables of edge cases with exact codes and
// positions, runs resumed from a loaded scan state, a differential against the
// byte-by-byte model in reference_machines.h, and whole splitting loops over
// generated documents.
#include "machines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guarded.h"
#include "json_gen.h"
#include "machine_driver.h"
#include "newline.h"
#include "random.h"
#include "reference_machines.h"
#include "show.h"

namespace {

using newline_ref::RefResult;
using newline_ref::RefState;
using newline_test::Guarded;
using newline_test::JsonGenerator;
using newline_test::OnBothGuards;

constexpr std::ptrdiff_t kArrayStart = -1;  // start where FindBeginningOfJsonArrayMultiLine says

using newline_test::Outcome;

Outcome At(RefResult r, char const* base) { return {r.code, r.pos - base}; }
Outcome At(ScanResult r, char const* base) { return {r.code, r.position - base}; }

using newline_test::CallExported;
using newline_test::Carry;
using newline_test::ExportedReference;
using newline_test::Machine;
using newline_test::RunInternal;
using newline_test::RunReference;
using newline_test::Show;

// ---------------------------------------------------------------------------
// Tables: each case is a text and the calls made on it one after another, each
// from the position the previous one returned; the first from `start` (an
// offset, or kArrayStart).

struct Split {
  std::string text;
  std::ptrdiff_t start;
  std::vector<Outcome> calls;
};

void ExpectSplit(Machine m, Split const& c) {
  SCOPED_TRACE(std::string("text ") + Show(c.text));
  OnBothGuards(c.text, [&](char const* b, char const* e) {
    char const* p = c.start == kArrayStart ? FindBeginningOfJsonArrayMultiLine(b, e) : b + c.start;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      SCOPED_TRACE(std::string("call ") + std::to_string(i + 1) + " from " + std::to_string(p - b));
      JsonArrayParsingResult r = Found;
      char const* q = CallExported(m, p, e, 0, &r);
      Outcome got{r, q - b};
      EXPECT_EQ(got, c.calls[i]);
      EXPECT_EQ(At(ExportedReference(m, p, e), b), c.calls[i]) << "(reference model)";
      for (int id : {1, -1, INT_MAX, INT_MIN}) {  // the buffer id has no effect
        JsonArrayParsingResult r2 = Found;
        char const* q2 = CallExported(m, p, e, id, &r2);
        EXPECT_EQ((Outcome{r2, q2 - b}), got) << "bufferId " << id;
      }
      p = q;
    }
  });
}

TEST(ArrayElements, EdgeCases) {
  std::string const pad(70, ' ');  // long enough for a whole 64-byte block
  std::string const brackets70 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "{[}]";
    return s;
  }();
  std::string const longBrackets = "[{\"s\":\"" + brackets70 + "\"}, {}]";
  std::string const longEscapes = "[{\"s\":\"" + pad + "\\\"" + pad + "\\\\\"}, {}]";
  std::string const longBackslash = "[{" + pad + "\\\"a\":1}, {}]";
  std::vector<Split> const cases = {
      {R"([{"a":1}, {"b":2}])", kArrayStart, {{NewLineFound, 10}, {EndOfArray, 17}, {EndOfArray, 18}}},
      {"[{\"a\":1},\r\n {\"b\":2}]", kArrayStart, {{NewLineFound, 12}, {EndOfArray, 19}}},
      // nesting and brackets inside strings end no element
      {R"([{"a":{"b":{"c":[1,{"d":2}]}}}, {"e":"}"}])", kArrayStart, {{NewLineFound, 32}, {EndOfArray, 41}}},
      {R"([{"k":"}]"}])", kArrayStart, {{EndOfArray, 11}}},
      {longBrackets,
       kArrayStart,
       {{NewLineFound, static_cast<std::ptrdiff_t>(longBrackets.size() - 3)},
        {EndOfArray, static_cast<std::ptrdiff_t>(longBrackets.size() - 1)}}},
      // escapes: an escaped backslash, an escaped quote, chains of three and four,
      // a chain broken by another byte
      {R"([{"a":"x\\"}, {"b":"y\"z"}])", kArrayStart, {{NewLineFound, 14}, {EndOfArray, 26}}},
      {R"([{"a":"\\\""}, {}])", kArrayStart, {{NewLineFound, 15}, {EndOfArray, 17}}},
      {R"([{"a":"\\\\"}, {}])", kArrayStart, {{NewLineFound, 15}, {EndOfArray, 17}}},
      {R"([{"a":"\\x\"}"}, {}])", kArrayStart, {{NewLineFound, 17}, {EndOfArray, 19}}},
      {longEscapes, kArrayStart, {{NewLineFound, static_cast<std::ptrdiff_t>(longEscapes.size() - 3)}}},
      // a backslash between values is passed over and escapes nothing
      {R"([{\ "a":1}, {}])", kArrayStart, {{NewLineFound, 12}, {EndOfArray, 14}}},
      {R"([{\"a":1}, {}])", kArrayStart, {{NewLineFound, 11}, {EndOfArray, 13}}},
      {longBackslash, kArrayStart, {{NewLineFound, static_cast<std::ptrdiff_t>(longBackslash.size() - 3)}}},
      // trailing comma, empty arrays, a call from the closing bracket
      {R"([{"a":1}, ])", kArrayStart, {{NewLineFound, 10}, {EndOfArray, 11}}},
      {"[]", kArrayStart, {{EndOfArray, 2}}},
      {"[ ]", kArrayStart, {{EndOfArray, 3}}},
      {" \r\n\t]", 0, {{EndOfArray, 4}}},
      // values other than objects join the piece of the object after them
      {"[1, 2, 3]", kArrayStart, {{EndOfArray, 8}}},
      {R"(["a", "b", "c"])", kArrayStart, {{EndOfArray, 14}}},
      {"[true, false, null]", kArrayStart, {{EndOfArray, 18}}},
      {R"(["a{", "b]"])", kArrayStart, {{EndOfArray, 11}}},
      {R"([{"a":1}, 2, {"b":3}])", kArrayStart, {{NewLineFound, 10}, {EndOfArray, 20}}},
      {R"([2, {"b":3}, 4])", kArrayStart, {{NewLineFound, 13}, {EndOfArray, 14}}},
      {R"([{"a":1}garbage, {"b":2}])", kArrayStart, {{NewLineFound, 17}, {EndOfArray, 24}}},
      // an element that is an array ends just past its closing bracket
      {"[[1,2], [3,4]]", kArrayStart, {{EndOfArray, 6}}},
      {R"([[{"a":1}], {}])", kArrayStart, {{EndOfArray, 10}}},
      {R"([{"a":[[1]]}])", kArrayStart, {{EndOfArray, 12}}},
      // the range ends first
      {R"([{"a":1} )", kArrayStart, {{EndOfBuffer, 9}}},
      {R"([{"a":1}, )", kArrayStart, {{NewLineFound, 10}, {EndOfBuffer, 10}}},
      {R"([{"a":"xx)", kArrayStart, {{EndOfBuffer, 9}}},
      {R"([{"a":"x\)", kArrayStart, {{EndOfBuffer, 9}}},
      {"", 0, {{EndOfBuffer, 0}}},
      {" \n\r\t ", 0, {{EndOfBuffer, 5}}},
      // malformed: a `}` closing an array, a `]` closing an object, a `}` or
      // backslash outside any structure
      {R"([{"a":[1,2}, {"b":1}])", kArrayStart, {{UnexpectedSymbol, 11}}},
      {"[}", 0, {{UnexpectedSymbol, 2}}},
      {"[[}]", 0, {{UnexpectedSymbol, 3}}},
      {R"([{"a":1]}])", kArrayStart, {{UnexpectedSymbol, 8}}},
      {"[}", kArrayStart, {{UnexpectedSymbol, 1}}},
      {"[\\", kArrayStart, {{UnexpectedSymbol, 1}}},
      {R"([{"a":1}, }])", kArrayStart, {{NewLineFound, 10}, {UnexpectedSymbol, 10}}},
      {"1, 2], {}", 0, {{EndOfArray, 4}}},
  };
  for (Split const& c : cases) ExpectSplit(Machine::Element, c);
}

TEST(JsonLines, EdgeCases) {
  std::string const letters40(40, 'x');
  std::string const longString = "{\"a\":\"" + letters40 + "\"}\n{\"b\":1}\n";
  std::string const pad(70, ' ');
  std::string const longTail = "{\"a\":1}" + pad + "]}x\n";
  std::vector<Split> const cases = {
      {"{\"a\":1}\n{\"b\":2}\n", 0, {{NewLineFound, 8}, {NewLineFound, 16}}},
      {"{\"a\":1}\r\n{\"b\":2}\r\n", 0, {{NewLineFound, 9}, {NewLineFound, 18}}},
      {"{\"a\":1}\r{\"b\":1}", 0, {{NewLineFound, 8}, {EndOfBuffer, 15}}},
      {"{\"a\":1}\n\n \t\r\n{\"b\":2}", 0, {{NewLineFound, 13}, {EndOfBuffer, 20}}},
      {"\n\n{\"a\":1}\n", 0, {{NewLineFound, 2}, {NewLineFound, 10}}},
      {"  \n{\"a\":1}\n", 0, {{NewLineFound, 3}}},
      {longString, 0, {{NewLineFound, 49}, {NewLineFound, 57}}},
      // the range ends first
      {"{\"a\":1", 0, {{EndOfBuffer, 6}}},
      {"{\"a\":1}", 0, {{EndOfBuffer, 7}}},
      {"{\"a\":1}  ", 0, {{EndOfBuffer, 9}}},
      {"{\"a\":\"x\\", 0, {{EndOfBuffer, 8}}},
      {"", 0, {{EndOfBuffer, 0}}},
      {"[1,2]", 0, {{EndOfArray, 5}}},
      // several records on one line: only `{` starts a new one
      {"{\"a\":1}{\"b\":2}\n", 0, {{NewLineFound, 7}, {NewLineFound, 15}}},
      {"{\"a\":1} {\"b\":2}\n", 0, {{NewLineFound, 8}}},
      {"{\"a\":1}\t{\"b\":2}\n", 0, {{NewLineFound, 8}}},
      {"{\"a\":1} x{\"b\":2}\n", 0, {{NewLineFound, 9}, {NewLineFound, 17}}},
      {"[1] [2]\n", 0, {{EndOfArray, 4}, {EndOfArray, 8}}},
      {"[1]{\"a\":1}\n", 0, {{EndOfArray, 3}, {NewLineFound, 11}}},
      {"{\"a\":1}[2]\n", 0, {{NewLineFound, 11}}},
      {"{\"a\":1}}\n", 0, {{NewLineFound, 9}}},
      {"{\"a\":1} ]\n", 0, {{NewLineFound, 10}}},
      {longTail, 0, {{NewLineFound, static_cast<std::ptrdiff_t>(longTail.size())}}},
      // arrays
      {"[[1],[2]]\n[3]", 0, {{EndOfArray, 10}, {EndOfArray, 13}}},
      {"{\"a\":[[1]]}\n", 0, {{NewLineFound, 12}}},
      {"]\n", 0, {{EndOfArray, 0}}},
      {"  ]", 0, {{EndOfArray, 2}}},
      // a line break ends the record wherever it stands
      {"{\"a\":\"x\ny\"}\n", 0, {{NewLineFound, 8}, {NewLineFound, 12}}},
      {"[1,\n2]\n", 0, {{NewLineFound, 4}, {EndOfArray, 5}}},
      {"{\n  \"a\": 1\n}\n", 0, {{NewLineFound, 4}, {NewLineFound, 11}, {UnexpectedSymbol, 11}}},
      // scalars and strings alone on their line
      {"123\n", 0, {{NewLineFound, 4}}},
      {"true\nx", 0, {{NewLineFound, 5}}},
      {"\"a[{}]\"\nx", 0, {{NewLineFound, 8}}},
      // escapes
      {"{\"a\":\"\\\"}\"}\n", 0, {{NewLineFound, 12}}},
      {"{\"a\":\"\\\\\"}\n", 0, {{NewLineFound, 11}}},
      {"{\\ \"a\":1}\n", 0, {{NewLineFound, 10}}},
      // malformed
      {"}\n", 0, {{UnexpectedSymbol, 0}}},
      {"\\\n", 0, {{UnexpectedSymbol, 0}}},
      {"[1}\n a", 0, {{UnexpectedSymbol, 5}}},
      {"{1]\n a", 0, {{UnexpectedSymbol, 5}}},
      {"[{}}", 0, {{UnexpectedSymbol, 4}}},
  };
  for (Split const& c : cases) ExpectSplit(Machine::Line, c);
}

// An escaped or unescaped quote at every position around the first 64-byte
// blocks, after chains of one to five backslashes: "{"s":"x..x\..\"" then
// "}, {}" and a line feed.
TEST(BothMachines, BackslashChainsAcrossBlocks) {
  for (int pad = 0; pad <= 140; ++pad) {
    for (int run = 1; run <= 5; ++run) {
      std::string text = std::string("{\"s\":\"") + std::string(static_cast<std::size_t>(pad), 'x') +
                         std::string(static_cast<std::size_t>(run), '\\') + "\"\"}, {}\n";
      std::ptrdiff_t const size = static_cast<std::ptrdiff_t>(text.size());
      bool const escaped = run % 2 == 1;
      // escaped: the next quote closes the string; otherwise that quote opens a
      // string that holds the rest
      Outcome const element = escaped ? Outcome{NewLineFound, size - 3} : Outcome{EndOfBuffer, size};
      Outcome const line = escaped ? Outcome{NewLineFound, size - 3} : Outcome{NewLineFound, size};
      ExpectSplit(Machine::Element, {text, 0, {element}});
      ExpectSplit(Machine::Line, {text, 0, {line}});
    }
  }
}

// ---------------------------------------------------------------------------
// Runs of the internal machines on a loaded scan state: the open structures,
// the string flag and a backslash run carried in from an earlier range, which
// is taken to reach the end of that range. Each range is placed right after
// an unreadable page, so the byte before it cannot be read.

struct Loaded {
  char const* stack;  // '{' / '[' outermost first
  bool inString;
  std::uint64_t run;
};

void Load(ScanState& s, Loaded const& l, char const* begin) {
  s.symbols.clear();
  for (char const* c = l.stack; *c; ++c) s.symbols.push(*c);
  s.insideString = l.inString;
  s.backslashRun = l.run;
  s.runEnd = begin;
}

// The internal state against the model's, after a run that ended at `end`.
void ExpectSameState(ScanState const& s, RefState const& ref, char const* end) {
  std::string problem = newline_test::StateDifference(s, ref, end);
  EXPECT_TRUE(problem.empty()) << problem;
}

struct Resumed {
  char const* name;
  Machine machine;
  Loaded state;
  std::vector<std::string> ranges;  // consecutive ranges, each in a buffer of its own
  std::size_t stopRange;            // the range the run stops in
  Outcome stop;                     // offset from that range's begin
};

void ExpectResumed(Resumed const& c) {
  SCOPED_TRACE(c.name);
  for (Guarded::Side side : {Guarded::Head, Guarded::Tail}) {
    ScanState s;
    std::string_view stack = c.state.stack;
    RefState ref{std::vector<char>(stack.begin(), stack.end()), c.state.inString,
                 static_cast<std::size_t>(c.state.run)};
    char const* previousEnd = nullptr;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      SCOPED_TRACE(std::string("range ") + std::to_string(i) + " " + Show(c.ranges[i]));
      Guarded g(c.ranges[i], side);
      if (i == 0) {
        Load(s, c.state, g.begin());
      } else {
        Carry(s, previousEnd, g.begin());
      }
      ScanResult r = RunInternal(c.machine, g.begin(), g.end(), s);
      RefResult rr = RunReference(c.machine, g.begin(), g.end(), ref);
      EXPECT_EQ(At(r, g.begin()), At(rr, g.begin())) << "(against the reference model)";
      if (i == c.stopRange) {
        EXPECT_EQ(At(r, g.begin()), c.stop);
        break;
      }
      ASSERT_EQ(r.code, EndOfBuffer);
      ExpectSameState(s, ref, g.end());
      previousEnd = g.end();
    }
  }
}

TEST(ResumedRun, CarriedBackslashRun) {
  std::string const x70(70, 'x');
  std::vector<Resumed> const cases = {
      // a chain cut by the range boundary goes on: two backslashes, the quote closes
      {"cut chain, element", Machine::Element, {"{", true, 1}, {"\\\"}, {}"}, 0, {NewLineFound, 5}},
      {"cut chain, line", Machine::Line, {"{", true, 1}, {"\\\"}\n{}"}, 0, {NewLineFound, 3}},
      {"cut chain from a run", Machine::Element, {"", false, 0}, {"{\"a\":\"x\\", "\\\"}, {}"}, 1, {NewLineFound, 5}},
      {"chain over three ranges",
       Machine::Element,
       {"", false, 0},
       {"{\"a\":\"x\\", "\\", "\\\"x\"}, {}"},
       2,
       {NewLineFound, 7}},
      {"chain over an empty range",
       Machine::Element,
       {"", false, 0},
       {"{\"a\":\"x\\", "", "\\\"}, {}"},
       2,
       {NewLineFound, 5}},
      {"chain continued by two", Machine::Element, {"{", true, 1}, {"\\\\\"x\"}, {}"}, 0, {NewLineFound, 8}},
      {"even chain continued by two", Machine::Element, {"{", true, 2}, {"\\\\\"x\"}, {}"}, 0, {EndOfBuffer, 10}},
      // a carried odd run escapes a quote that is the range's first byte
      {"odd run, quote first", Machine::Element, {"{", true, 1}, {"\"x\"}, {}"}, 0, {NewLineFound, 6}},
      {"run of three, quote first", Machine::Element, {"{", true, 3}, {"\"x\"}, {}"}, 0, {NewLineFound, 6}},
      {"odd run, quote first, line", Machine::Line, {"{", true, 1}, {"\"x\"}\n"}, 0, {NewLineFound, 4}},
      {"odd run from a run", Machine::Line, {"", false, 0}, {"{\"a\":\"x\\", "\"x\"}\n"}, 1, {NewLineFound, 4}},
      {"run past 2^32, odd",
       Machine::Element,
       {"{", true, (std::uint64_t{1} << 33) + 1},
       {"\"x\"}, {}"},
       0,
       {NewLineFound, 6}},
      {"run past 2^32, even", Machine::Element, {"{", true, std::uint64_t{1} << 33}, {"\"}, {}"}, 0, {NewLineFound, 4}},
      {"even run, quote first", Machine::Element, {"{", true, 2}, {"\"}, {}"}, 0, {NewLineFound, 4}},
      {"no run, quote first", Machine::Element, {"{", true, 0}, {"\"}, {}"}, 0, {NewLineFound, 4}},
      {"even run, quote first, more", Machine::Element, {"{", true, 2}, {"\"x\"}, {}"}, 0, {EndOfBuffer, 8}},
      {"odd run, quote first, block",
       Machine::Element,
       {"{", true, 1},
       {"\"" + x70 + "\"}, {}"},
       0,
       {NewLineFound, 75}},
      {"even run, quote first, block",
       Machine::Element,
       {"{", true, 2},
       {"\"" + x70 + "\"}, {}"},
       0,
       {EndOfBuffer, 77}},
      {"cut chain, block", Machine::Element, {"{", true, 1}, {"\\\"" + x70 + "\"}, {}"}, 0, {EndOfBuffer, 78}},
      {"odd run, quote first, block, line",
       Machine::Line,
       {"{", true, 1},
       {"\"" + x70 + "\"}\n"},
       0,
       {NewLineFound, 73}},
      // a first byte other than a backslash ends the carried chain
      {"chain ended, new chain of one", Machine::Element, {"{", true, 1}, {"y\\\"\"}, {}"}, 0, {NewLineFound, 7}},
      {"chain ended, bare quote", Machine::Element, {"{", true, 1}, {"x\"}, {}"}, 0, {NewLineFound, 5}},
      {"chain ended by a range",
       Machine::Element,
       {"", false, 0},
       {"{\"a\":\"x\\", "y\\\"\"}, {}"},
       1,
       {NewLineFound, 7}},
      {"chain ended, line", Machine::Line, {"{", true, 1}, {"y\\\"\"}\n"}, 0, {NewLineFound, 5}},
      // structures below the string
      {"string in object in array", Machine::Element, {"[{", true, 1}, {"\"]}\"}]"}, 0, {EndOfArray, 6}},
      {"string in array in object", Machine::Line, {"{[", true, 0}, {"\"]}x\n"}, 0, {NewLineFound, 4}},
      {"open array, no string", Machine::Element, {"[", false, 0}, {"\"a\"]"}, 0, {EndOfArray, 4}},
      {"open object, brace closing array", Machine::Element, {"{[", false, 0}, {"1}"}, 0, {UnexpectedSymbol, 2}},
  };
  for (Resumed const& c : cases) ExpectResumed(c);
}

// ---------------------------------------------------------------------------
// Random inputs against the reference model.

// A byte biased to what matters to the machines.
char BiasedByte(newline_test::Random& rng) {
  static constexpr char kStructural[] = "{{[[}]]\"\"\"\\\\\\";
  static constexpr char kOther[] = "  \n\r\t,,::ax19-";
  switch (rng() % 8) {
    case 0:
    case 1:
    case 2: return kStructural[rng() % (sizeof kStructural - 1)];
    case 3:
    case 4: return kOther[rng() % (sizeof kOther - 1)];
    case 5: return static_cast<char>('a' + rng() % 26);
    case 6: return static_cast<char>(0x80 + rng() % 0x80);
    default: return static_cast<char>(rng() % 256);
  }
}

void Mutate(std::string& s, newline_test::Random& rng) {
  int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0:
        if (at < s.size()) s[at] = BiasedByte(rng);
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), BiasedByte(rng)); break;
      default:
        if (at < s.size()) s.erase(at, 1);
        break;
    }
  }
}

// JSON-like text: biased random bytes, or generated JSON (arrays, objects,
// JSON Lines, a run of string escapes) with a few bytes changed.
std::string RandomInput(newline_test::Random& rng, std::size_t maxLength) {
  std::string s;
  JsonGenerator::Style style;
  style.pretty = rng() % 2 == 0;
  style.crlf = rng() % 2 == 0;
  JsonGenerator g(rng(), style);
  switch (rng() % 5) {
    case 0: {
      std::size_t n = rng() % (maxLength + 1);
      for (std::size_t i = 0; i < n; ++i) s += BiasedByte(rng);
      return s;
    }
    case 1:
      while (s.size() < maxLength / 2) {
        s += s.empty() ? "[" : ",";
        s += g.Object(1);
      }
      s += "]";
      break;
    case 2:
      while (s.size() < maxLength / 2) s += g.Value() + (rng() % 2 ? "\n" : " ");
      break;
    case 3:
      s = "{\"s\":\"";
      while (s.size() < maxLength / 2) {
        static char const* const kPieces[] = {"\\", "\"", "x", "}", "{\"t\":\"", "\\\\", "\\\""};
        s += kPieces[rng() % 7];
      }
      break;
    default: s = g.Value(); break;
  }
  Mutate(s, rng);
  if (s.size() > maxLength) s.resize(rng() % (maxLength + 1));
  return s;
}

// Both exported functions and the value skip against the model, for ranges
// that end right before an unreadable page (every begin in `starts`) and that
// begin right after one (every end in `ends`).
void ExpectLikeReference(std::string const& text, std::vector<std::size_t> const& starts,
                         std::vector<std::size_t> const& ends, int bufferId) {
  auto check = [&](char const* b, char const* e, char const* base) {
    for (Machine m : {Machine::Element, Machine::Line}) {
      JsonArrayParsingResult r = Found;
      char const* q = CallExported(m, b, e, bufferId, &r);
      Outcome got{r, q - base}, want = At(ExportedReference(m, b, e), base);
      if (got != want) {
        ADD_FAILURE() << (m == Machine::Element ? "BufferedFindJsonObject" : "BufferedFindNewJsonLine") << " on "
                      << Show(std::string_view(b, static_cast<std::size_t>(e - b))) << ": got " << got << ", expected "
                      << want;
        return false;
      }
    }
    ScanState s;
    RefState ref;
    Outcome got = At(RunMachine<ValueMachine>(b, e, s), base);
    Outcome want = At(newline_ref::ValueMachine(b, e, ref), base);
    if (got != want) {
      ADD_FAILURE() << "value skip on " << Show(std::string_view(b, static_cast<std::size_t>(e - b))) << ": got " << got
                    << ", expected " << want;
      return false;
    }
    return true;
  };
  {
    Guarded g(text, Guarded::Tail);
    for (std::size_t from : starts) {
      if (!check(g.begin() + from, g.end(), g.begin())) return;
    }
  }
  Guarded g(text, Guarded::Head);
  for (std::size_t to : ends) {
    if (!check(g.begin(), g.begin() + to, g.begin())) return;
  }
}

std::vector<std::size_t> Every(std::size_t n) {
  std::vector<std::size_t> v(n + 1);
  for (std::size_t i = 0; i <= n; ++i) v[i] = i;
  return v;
}

TEST(Differential, ShortInputsEveryBeginAndEnd) {
  newline_test::Random rng(20240611);
  for (int i = 0; i < 1500; ++i) {
    std::string text = RandomInput(rng, 300);
    ExpectLikeReference(text, Every(text.size()), Every(text.size()), static_cast<int>(rng()));
    if (HasFailure()) return;
  }
}

TEST(Differential, LongInputs) {
  newline_test::Random rng(77);
  for (int i = 0; i < 40; ++i) {
    std::string text = RandomInput(rng, 1000 + rng() % 20000);
    std::vector<std::size_t> starts, ends;
    for (std::size_t k = 0; k <= 70 && k <= text.size(); ++k) {
      starts.push_back(k);
      ends.push_back(text.size() - k);
    }
    for (int k = 0; k < 30; ++k) {
      starts.push_back(rng() % (text.size() + 1));
      ends.push_back(rng() % (text.size() + 1));
    }
    ExpectLikeReference(text, starts, ends, 0);
    if (HasFailure()) return;
  }
}

// Strings longer than a block, where the machines pass whole blocks inside a
// string with the quote/backslash scanner: plain runs of every length up to
// a few blocks between escapes, quotes, brackets and raw line breaks (which
// end a JSON line even inside a string).
TEST(Differential, LongStrings) {
  newline_test::Random rng(6502);
  static char const* const kBreaks[] = {"\\", "\\\\", "\\\"", "\"", "\n", "\r\n", "{", "]", "\\\\\"", ""};
  for (int i = 0; i < 60; ++i) {
    std::string text = rng() % 2 ? "[{\"s\":[\"" : "{\"k\":{\"s\":\"";
    while (text.size() < 2000) {
      text.append(rng() % 260, static_cast<char>('a' + rng() % 26));
      text += kBreaks[rng() % (sizeof kBreaks / sizeof kBreaks[0])];
    }
    text += "\"]}]\n{\"t\":1}\n";
    Mutate(text, rng);
    std::vector<std::size_t> starts, ends;
    for (std::size_t k = 0; k <= 70; ++k) {
      starts.push_back(k);
      ends.push_back(text.size() - k);
    }
    for (int k = 0; k < 40; ++k) {
      starts.push_back(rng() % (text.size() + 1));
      ends.push_back(rng() % (text.size() + 1));
    }
    ExpectLikeReference(text, starts, ends, 0);
    if (HasFailure()) return;
  }
}

// One document cut into two ranges at every position, each range in a buffer
// of its own (the second right after an unreadable page); the internal
// machines carry the state across, and agree with the model on both ranges.
TEST(Differential, EveryCutOfResumedRun) {
  newline_test::Random rng(4242);
  for (int i = 0; i < 120; ++i) {
    std::string text = RandomInput(rng, 200);
    if (i % 2 == 0) text = "[" + text;  // start inside an array more often
    for (Machine m : {Machine::Element, Machine::Line}) {
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Guarded first(std::string_view(text).substr(0, cut), Guarded::Tail);
        Guarded second(std::string_view(text).substr(cut), Guarded::Head);
        ScanState s;
        RefState ref;
        ScanResult r = RunInternal(m, first.begin(), first.end(), s);
        RefResult rr = RunReference(m, first.begin(), first.end(), ref);
        SCOPED_TRACE(Show(text) + " cut at " + std::to_string(cut) +
                     (m == Machine::Element ? ", element machine" : ", line machine"));
        ASSERT_EQ(At(r, first.begin()), At(rr, first.begin()));
        if (r.code != EndOfBuffer) continue;
        ExpectSameState(s, ref, first.end());
        Carry(s, first.end(), second.begin());
        r = RunInternal(m, second.begin(), second.end(), s);
        rr = RunReference(m, second.begin(), second.end(), ref);
        ASSERT_EQ(At(r, second.begin()), At(rr, second.begin()));
        if (r.code == EndOfBuffer) ExpectSameState(s, ref, second.end());
        if (HasFailure()) return;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Splitting loops over generated documents.

std::string Trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.back() == ',') s.remove_suffix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

using Piece = std::pair<JsonArrayParsingResult, std::string>;  // a call's code and its trimmed piece

struct Document {
  std::string text;
  std::vector<Piece> pieces;  // what splitting must give
};

// An array of objects, pretty-printed or compact with assorted whitespace
// after the commas.
Document ArrayOfObjects(std::uint64_t seed, JsonGenerator::Style style, int n) {
  JsonGenerator g(seed, style);
  static char const* const kGaps[] = {"", " ", "\n", "\r\n", " \t\r\n  "};
  Document d;
  d.text = "[";
  for (int i = 0; i < n; ++i) {
    if (i) d.text += style.pretty ? "," : std::string(",") + kGaps[g.Below(5)];
    d.text += g.Break(1);
    std::string object = g.Object(1);
    d.text += object;
    d.pieces.emplace_back(i + 1 < n ? NewLineFound : EndOfArray, object);
  }
  d.text += (n ? g.Break(0) : std::string(kGaps[g.Below(5)])) + "]";
  return d;
}

// JSON Lines: objects (up to three on a line), arrays and scalars, with LF or
// CR LF line ends, blank lines between records, and perhaps no line end after
// the last.
Document JsonLinesFile(std::uint64_t seed, int lines) {
  JsonGenerator g(seed);
  static char const* const kEnds[] = {"\n", "\r\n", "\n\n", "\n \t\r\n", "\r"};
  static char const* const kSameLine[] = {"", " ", "\t", "  "};
  Document d;
  for (int i = 0; i < lines; ++i) {
    bool last = i + 1 == lines;
    bool lineEnd = !last || g.Below(2) == 0;
    switch (g.Below(4)) {
      case 0: {
        std::string a = g.Array();
        d.text += a;
        d.pieces.emplace_back(EndOfArray, a);
        break;
      }
      case 1: {
        std::string v = g.Scalar();
        d.text += v;
        d.pieces.emplace_back(lineEnd ? NewLineFound : EndOfBuffer, v);
        break;
      }
      default: {
        int n = 1 + g.Below(3);
        for (int k = 0; k < n; ++k) {
          std::string o = g.Object();
          if (k) d.text += kSameLine[g.Below(4)];
          d.text += o;
          d.pieces.emplace_back(k + 1 < n || lineEnd ? NewLineFound : EndOfBuffer, o);
        }
        break;
      }
    }
    if (lineEnd) d.text += kEnds[g.Below(5)];
  }
  return d;
}

// The document split in one buffer; a piece of whitespace alone holds no
// record and is dropped.
std::vector<Piece> SplitWhole(Machine m, std::string const& text, Guarded::Side side) {
  Guarded g(text, side);
  char const* b = g.begin();
  char const* e = g.end();
  std::vector<Piece> out;
  char const* p = m == Machine::Element ? FindBeginningOfJsonArrayMultiLine(b, e) : b;
  while (p < e) {
    JsonArrayParsingResult r = Found;
    char const* q = CallExported(m, p, e, 3, &r);
    if (r == UnexpectedSymbol || q < p || q > e) {
      ADD_FAILURE() << newline_test::CodeName(r) << " at " << (q - b) << " from " << (p - b);
      break;
    }
    if (m == Machine::Element && r == EndOfArray && q == e) {
      EXPECT_EQ(*p, ']');  // the call from the closing bracket
      break;
    }
    std::string piece = Trim(std::string_view(p, static_cast<std::size_t>((r == EndOfBuffer ? e : q) - p)));
    if (!piece.empty()) out.emplace_back(r, piece);
    if (r == EndOfBuffer) break;
    if (m == Machine::Element && r == EndOfArray) {
      EXPECT_EQ(q, e - 1) << "the array's closing bracket";
      if (q != e - 1) break;
    }
    p = q;
  }
  return out;
}

// The same with a buffer that holds only [p, p + window) of the document and
// grows by `chunk` bytes whenever a call reports EndOfBuffer; every call sees
// a fresh copy that begins at the piece's first byte.
std::vector<Piece> SplitRefilled(Machine m, std::string const& text, std::size_t chunk) {
  std::vector<Piece> out;
  std::size_t const n = text.size();
  std::size_t p = 0, limit = std::min(chunk, n);
  if (m == Machine::Element) {
    Guarded g(std::string_view(text).substr(0, limit));
    p = static_cast<std::size_t>(FindBeginningOfJsonArrayMultiLine(g.begin(), g.end()) - g.begin());
  }
  for (int call = 0; p < n; ++call) {
    Guarded g(std::string_view(text).substr(p, limit - p), call % 2 ? Guarded::Head : Guarded::Tail);
    JsonArrayParsingResult r = Found;
    char const* q = CallExported(m, g.begin(), g.end(), call, &r);
    if (r == UnexpectedSymbol) {
      ADD_FAILURE() << "UnexpectedSymbol at " << p + static_cast<std::size_t>(q - g.begin());
      break;
    }
    if (r == EndOfBuffer) {
      EXPECT_EQ(q, g.end());
      if (limit < n) {
        limit = std::min(n, limit + chunk);
        continue;
      }
    }
    if (m == Machine::Element && r == EndOfArray && q == g.end() && *g.begin() == ']') break;
    std::size_t length = static_cast<std::size_t>(q - g.begin());
    std::string piece = Trim(std::string_view(text).substr(p, length));
    if (!piece.empty()) out.emplace_back(r, piece);
    if (r == EndOfBuffer) break;
    p += length;
  }
  return out;
}

void ExpectPieces(Machine m, Document const& d) {
  SCOPED_TRACE(Show(d.text));
  EXPECT_EQ(SplitWhole(m, d.text, Guarded::Tail), d.pieces);
  EXPECT_EQ(SplitWhole(m, d.text, Guarded::Head), d.pieces);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{100}}) {
    EXPECT_EQ(SplitRefilled(m, d.text, chunk), d.pieces) << "refilled by " << chunk;
  }
}

TEST(Splitting, ArraysOfObjects) {
  JsonGenerator::Style compact, pretty, crlf;
  pretty.pretty = true;
  crlf.pretty = true;
  crlf.crlf = true;
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    for (JsonGenerator::Style style : {compact, pretty, crlf}) {
      ExpectPieces(Machine::Element, ArrayOfObjects(seed, style, static_cast<int>(seed % 12)));
      if (HasFailure()) return;
    }
  }
}

TEST(Splitting, JsonLines) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    ExpectPieces(Machine::Line, JsonLinesFile(seed, 1 + static_cast<int>(seed % 15)));
    if (HasFailure()) return;
  }
}

}  // namespace
