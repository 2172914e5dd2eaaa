// The selector: parsing selectors into steps, and the streaming matcher
// against exact offsets, over every cut of each document, in one-byte
// ranges, against a slow recursive model on random documents, and at depths
// and backslash runs that would take minutes if any step were quadratic.
#include "select.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "json_gen.h"

namespace {

using newline_test::Guarded;
using Event = SelectMatcher::Event;
using Why = SelectMatcher::Why;

// Prints a step in failure messages.
void PrintTo(SelectStep const& s, std::ostream* os) {
  *os << (s.kind == SelectStep::Member  ? "member "
          : s.kind == SelectStep::Index ? "index "
                                        : "member or index ")
      << '"' << s.name << "\" " << s.index;
}

// Builders for expected steps. The field that a kind does not use is left at 0 or empty, because
// whole steps are compared. E fills both, for a pointer token such as `0` that can be a member's
// name or an array index.
SelectStep M(std::string name) { return {SelectStep::Member, std::move(name), 0}; }
SelectStep I(std::uint64_t i) { return {SelectStep::Index, {}, i}; }
SelectStep E(std::string name, std::uint64_t i) { return {SelectStep::MemberOrIndex, std::move(name), i}; }

TEST(SelectParse, StepsAndErrors) {
  struct Case {
    std::string text;
    std::vector<SelectStep> steps;
    long errorAt;  // -1: parses
  };
  // `.` has no steps, while `/` has one with an empty name. 18446744073709551615 is the largest
  // 64-bit index; one more is an error in the dotted form, but in a pointer a number too large, or
  // one with a leading zero such as `01`, is simply a name. Literals are broken after \xa9 because
  // the `e` that follows would be read as another hex digit.
  std::vector<Case> const cases = {
      {".", {}, -1},
      {".data.rows", {M("data"), M("rows")}, -1},
      {".a[0].b", {M("a"), I(0), M("b")}, -1},
      {R"(."odd key")", {M("odd key")}, -1},
      {R"(.["k"])", {M("k")}, -1},
      {R"(.[ "k" ][12])", {M("k"), I(12)}, -1},
      {".a.[2]", {M("a"), I(2)}, -1},
      {R"(."donn\u00e9es")",
       {M("donn\xc3\xa9"
          "es")},
       -1},
      {R"(."\ud83d\ude00\/\n")", {M("\xf0\x9f\x98\x80/\n")}, -1},
      {R"(."\ud800x")", {M("\xed\xa0\x80x")}, -1},  // a lone surrogate in its three-byte form
      {".donn\xc3\xa9"
       "es._1",
       {M("donn\xc3\xa9"
          "es"),
        M("_1")},
       -1},
      {".[18446744073709551615]", {I(18446744073709551615ULL)}, -1},
      {"/data/rows", {M("data"), M("rows")}, -1},
      {"/a~1b/c~0d", {M("a/b"), M("c~d")}, -1},
      {"/0/01/7", {E("0", 0), M("01"), E("7", 7)}, -1},
      {"/", {M("")}, -1},
      {"/a//b", {M("a"), M(""), M("b")}, -1},
      {"/99999999999999999999", {M("99999999999999999999")}, -1},
      {"", {}, 0},
      {"data", {}, 0},
      {".a.", {}, 3},
      {".a-b", {}, 2},
      {".[-1]", {}, 2},
      {".[]", {}, 1},
      {".[1", {}, 3},
      {".[x]", {}, 2},
      {R"(."abc)", {}, 1},
      {R"(."a\q")", {}, 4},
      {R"(."\u12g4")", {}, 6},
      {".[18446744073709551616]", {}, 2},
      {".a | .b", {}, 2},
      {"/a~2", {}, 2},
      {"/a~", {}, 2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    Selector s;
    SelectParseError e = ParseSelect(c.text, s);
    if (c.errorAt < 0) {
      EXPECT_FALSE(e) << e.message;
      EXPECT_EQ(s.steps, c.steps);
      // Stays empty for a parsed selector; KeySelect is what fills it.
      EXPECT_TRUE(s.structuralPath.empty());
    } else {
      EXPECT_TRUE(e);
      EXPECT_EQ(static_cast<long>(e.offset), c.errorAt) << e.message;
    }
  }
}

TEST(SelectParse, KeyAndStructuralPath) {
  struct Case {
    std::string key, path, structural;
    long errorAt;
  };
  // An empty path stands for `{`, a key in the top-level object. The pair of quotes in a longer
  // path stands for a member's name. Errors are offsets in the path: in `{a` the byte at 1 is
  // neither a bracket nor a quote.
  std::vector<Case> const cases = {
      {"items", "", "{", -1}, {"items", "[{", "[{", -1}, {"a\"b", "{\"\"{", "{\"\"{", -1},
      {"k", "{a", "", 1},     {"k", "{[", "", 1},        {"k", "{}", "", 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.path);
    Selector s;
    SelectParseError e = KeySelect(c.key, c.path, s);
    if (c.errorAt < 0) {
      ASSERT_FALSE(e) << e.message;
      EXPECT_EQ(s.structuralPath, c.structural);
      // The key becomes one member step exactly as given: the quote in `a"b` is part of the name
      // and needs no escape.
      EXPECT_EQ(s.steps, std::vector<SelectStep>{M(c.key)});
    } else {
      EXPECT_TRUE(e);
      EXPECT_EQ(static_cast<long>(e.offset), c.errorAt);
    }
  }
}

// What a whole run over a document gives: the offsets of the arrays found,
// then the terminal answer (Done, NotFound or Malformed) with its offset.
struct RunOutcome {
  std::vector<std::uint64_t> found;
  // More is not a final answer. It marks a run that is still going, and the one-byte loop near the
  // end uses it that way.
  Event event = Event::More;
  std::uint64_t offset = 0;
  Why why = Why::None;
  bool operator==(RunOutcome const&) const = default;
};

std::ostream& operator<<(std::ostream& os, RunOutcome const& o) {
  os << "found {";
  for (std::uint64_t f : o.found) os << ' ' << f;
  return os << " } event " << static_cast<int>(o.event) << " at " << o.offset << " why " << static_cast<int>(o.why);
}

// Feeds the document cut at `cuts` (ascending offsets), each range in a
// buffer of its own that ends at an unreadable page when `guarded`; the
// matcher passes over each array it finds.
RunOutcome RunCut(Selector const& sel, std::string_view doc, std::vector<std::size_t> const& cuts,
                  bool guarded = true) {
  // One matcher serves the whole run, so what it knows at the end of a range has to be carried
  // into the next one.
  SelectMatcher m(sel);
  RunOutcome out;
  std::size_t from = 0;
  // Goes round once more than there are cuts: the last range runs to the end of the document. With
  // no cuts there is one range, and a cut at 0 makes the first one empty.
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : doc.size();
    std::string_view piece = doc.substr(from, to - from);
    std::unique_ptr<Guarded> g;
    char const* b = piece.data();
    // Each range is a fresh copy that is destroyed at the end of its round. Reading past the end
    // hits the unreadable page, and a pointer kept into an earlier range is left dangling.
    if (guarded) {
      g = std::make_unique<Guarded>(piece);
      b = g->begin();
    }
    char const* e = b + piece.size();
    char const* p = b;
    for (;;) {
      // The third argument is the offset of `p` in the whole document, not in the range, so the
      // offsets in answers do not depend on the cuts.
      SelectMatcher::Answer a = m.Feed(p, e, from + static_cast<std::size_t>(p - b));
      if (a.event == Event::More) break;
      if (a.event == Event::ArrayFound) {
        // The answer gives the same place twice, as a pointer into this range and as an offset in
        // the document. Both name the byte after the opening bracket.
        EXPECT_EQ(a.offset, from + static_cast<std::size_t>(a.position - b));
        out.found.push_back(a.offset);
        // Tells the matcher to pass over the elements itself, then feeding goes on from just after
        // the bracket. If the bracket was the last byte of the range, the next Feed gets an empty
        // range.
        m.SkipArray();
        p = a.position;
        continue;
      }
      // NotFound and Malformed end the run here, with the rest of the document unread and without
      // Finish.
      out.event = a.event;
      out.offset = a.offset;
      out.why = a.why;
      return out;
    }
    from = to;
  }
  // Some answers depend on the end of the input: that all documents were complete, that there was
  // none, or that one was cut short.
  SelectMatcher::Answer a = m.Finish(doc.size());
  out.event = a.event;
  out.offset = a.offset;
  out.why = a.why;
  return out;
}

// The same outcome for one range, every cut into two, and one-byte ranges
// with an empty range after each.
void ExpectEveryCut(Selector const& sel, std::string_view doc, RunOutcome const& want) {
  EXPECT_EQ(RunCut(sel, doc, {}), want) << "one range";
  for (std::size_t c = 0; c <= doc.size(); ++c) {
    // ASSERT in a helper leaves only the helper, so the caller goes on with its next document.
    ASSERT_EQ(RunCut(sel, doc, {c}), want) << "cut at " << c;
  }
  // Giving each offset twice puts an empty range after every byte: two bytes give the cuts 1, 1,
  // 2, 2 and the ranges 0-1, 1-1, 1-2, 2-2 and a last empty one.
  std::vector<std::size_t> bytes;
  for (std::size_t c = 1; c <= doc.size(); ++c) {
    bytes.push_back(c);
    bytes.push_back(c);
  }
  EXPECT_EQ(RunCut(sel, doc, bytes), want) << "one-byte ranges";
}

Selector Sel(std::string_view text) {
  Selector s;
  SelectParseError e = ParseSelect(text, s);
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
  // failure the selector is still returned.
  EXPECT_FALSE(e) << text << ": " << e.message;
  return s;
}

Selector Key(std::string_view key, std::string_view path) {
  Selector s;
  SelectParseError e = KeySelect(key, path, s);
  EXPECT_FALSE(e) << e.message;
  return s;
}

// A run that succeeds ends at the input's size, even if the last array closed well before it.
RunOutcome Done(std::vector<std::uint64_t> found, std::uint64_t size) {
  return {std::move(found), Event::Done, size, Why::None};
}
RunOutcome Absent(std::uint64_t at, Why why, std::vector<std::uint64_t> found = {}) {
  return {std::move(found), Event::NotFound, at, why};
}
// The default reason is a wrong byte. Input that ends too early passes Why::Cut, and then the
// offset is the input's size.
RunOutcome Bad(std::uint64_t at, std::vector<std::uint64_t> found = {}, Why why = Why::BadSyntax) {
  return {std::move(found), Event::Malformed, at, why};
}

TEST(SelectMatch, DocumentsAgainstSelectors) {
  struct Case {
    Selector sel;
    std::string doc;
    RunOutcome want;
  };
  // Where an absence is reported depends on its kind. A missing member is placed at the closing
  // brace (6 in `{"a":1}`), a missing index at the closing bracket (13 in `{"a":[[1],[2]]}`), and
  // a value of the wrong type at its first byte (9 in `{"items":5}`). A bad literal is placed at
  // the first byte that cannot continue it: in `{"a":tru,` that is the comma, 8. Arrays found
  // before the fault are still listed.
  std::vector<Case> const cases = {
      {Sel(".items"), R"({"items":[1]})", Done({10}, 13)},
      {Sel(".items"), "{\"items\":[1]}\n{\"items\":[2]}\n", Done({10, 24}, 28)},
      {Sel(".items"), R"({"items":[1],"more":{"x":)", Bad(25, {10}, Why::Cut)},
      {Sel(".items"), R"({"items":[1,2]} garbage)", Bad(16, {10})},
      {Sel(".items"), R"({"items":[1]}})", Bad(13, {10})},
      {Sel(".items"), "\xef\xbb\xbf{\"items\":[1]}", Done({13}, 16)},
      {Sel(".items"), "\xef\xbb\xbf", Absent(3, Why::NoDocument)},
      {Sel(".items"), "\xef\xbb{}", Bad(0)},
      {Sel(".items"), "{} \xef\xbb\xbf{}", Absent(1, Why::MemberAbsent)},
      {Sel("."), "[1]\xef\xbb\xbf[2]", Bad(3, {1})},
      {Sel(".items"), R"({"a":1})", Absent(6, Why::MemberAbsent)},
      {Sel(".items"), R"({"items":5})", Absent(9, Why::NotAnArray)},
      {Sel(".items"), "[1,2]", Absent(0, Why::NotAnObject)},
      {Sel(".items"), R"(5 {"items":[1]})", Absent(0, Why::NotAnObject)},
      {Sel(".items"), "garbage", Bad(0)},
      {Sel(".items"), "", Absent(0, Why::NoDocument)},
      {Sel(".items"), " \n\t", Absent(3, Why::NoDocument)},
      {Sel(".donn\xc3\xa9"
           "es"),
       R"({"donn\u00e9es":[1]})", Done({17}, 20)},
      {Sel(R"(."donn\u00e9es")"),
       "{\"donn\xc3\xa9"
       "es\":[1]}",
       Done({13}, 16)},
      {Sel(R"(.["e/f"])"), R"({"e\/f":[]})", Done({9}, 11)},
      {Sel(R"(.["a\"b"])"), R"({"a\"b":[1]})", Done({9}, 12)},
      {Sel(R"(.["a\\"])"), R"({"a\\\"":0,"a\\":[1]})", Done({18}, 21)},
      {Sel(".\xf0\x9f\x98\x80"), R"({"\ud83d\ude00":[1]})", Done({17}, 20)},
      {Sel(R"(."\ud83d\ude00")"), "{\"\xf0\x9f\x98\x80\":[1]}", Done({9}, 12)},
      {Sel(".k"), R"({"\ud83d":0,"k":[1]})", Done({17}, 20)},
      {Sel(".a[1].b"), R"({"a":[{"b":0},{"b":[true]}]})", Done({20}, 28)},
      {Sel(".a[1]"), R"({"a":[[1],[2]]})", Done({11}, 15)},
      {Sel(".a[2]"), R"({"a":[[1],[2]]})", Absent(13, Why::IndexAbsent)},
      {Sel(".a[0]"), R"({"a":[]})", Absent(6, Why::IndexAbsent)},
      {Sel(".a[0]"), R"({"a":{"0":[1]}})", Absent(5, Why::NotAnArray)},
      {Sel("/a/1"), R"({"a":[[1],[2]]})", Done({11}, 15)},
      {Sel("/a/0"), R"({"a":{"0":[5]}})", Done({11}, 15)},
      {Sel(".a.b"), R"({"a":"str"})", Absent(5, Why::NotAnObject)},
      {Sel("."), "[1,2]", Done({1}, 5)},
      {Sel("."), "[1] [2]\n", Done({1, 5}, 8)},
      {Sel("."), R"({"a":[1]})", Absent(0, Why::NotAnArray)},
      {Sel(".k"), R"({"k":[1],"k":[2]})", Done({6}, 17)},  // the first member of a name wins
      {Sel(".k"), R"({"\x":1})", Bad(3)},
      {Sel(".k"), R"({"\u12":1})", Bad(6)},
      {Sel(".k"), R"({"a" 1})", Bad(5)},
      {Sel(".k"), R"({"a":[1}})", Bad(7)},
      {Sel(".k"), R"({"a":1,})", Bad(7)},
      {Sel(".k"), R"({"a":[1,],"k":[]})", Done({15}, 17)},  // skipped values are not validated inside
      {Sel(".k"), R"({"a":,"k":[]})", Bad(5)},
      {Sel(".k"), R"({"a":1x,"k":[]})", Bad(6)},
      {Sel(".k"), R"({"a":tru,"k":[]})", Bad(8)},
      {Sel(".k"), R"({"a":nulls,"k":[]})", Bad(9)},
      {Sel(".k"), R"({"a":01,"k":[]})", Bad(6)},
      {Sel(".k"), R"({"a":-,"k":[]})", Bad(6)},
      {Sel(".k"), R"({"a":1.,"k":[]})", Bad(7)},
      {Sel(".k"), R"({"a":1e+,"k":[]})", Bad(8)},
      {Sel(".k"), R"({"a":1"x","k":[]})", Bad(6)},
      {Sel(".k"), R"({"a":-0.5E-7,"b":false,"c":null,"k":[]})", Done({37}, 39)},
      {Sel(".a[2]"), R"([{"a":[0,2e5,[]]}])", Absent(0, Why::NotAnObject)},
      {Sel(".a[2]"), R"({"a":[0,2e5,[]]})", Done({13}, 16)},
      {Sel(".a[2]"), R"({"a":[0,2e,[]]})", Bad(10)},
      {Sel(".k"), R"({"a":1)", Bad(6, {}, Why::Cut)},
      {Sel(".k"), R"({"k":[1]},)", Bad(9, {6})},
      {Sel(".a[5]"), R"({"a":[1,]})", Bad(8)},
      {Sel(".k"), R"({"ab)", Bad(4, {}, Why::Cut)},
      {Sel(".k"), R"({"a":1)", Bad(6, {}, Why::Cut)},
      {Sel(".k"), R"({"k":[1,2)", Bad(9, {6}, Why::Cut)},
      {Sel(".k"), R"({"x":"]}\"{","k":[0]})", Done({18}, 21)},
      {Sel(".k"), R"({"n":-1.5e3,"t":true,"k":[]})", Done({26}, 28)},
      {Sel(".k"), "{\r\n  \"k\" : [\n 1 ]\n}", Done({12}, 19)},
      {Key("items", ""), R"({"items":[1]})", Done({10}, 13)},
      {Key("items", "{\"\"{"), R"({"x":{"items":[1]}})", Done({15}, 19)},
      {Key("items", "[{"), R"([{"items":[1]},{"items":[2]}])", Done({11}, 29)},
      {Key("items", "{"), "[1]", Absent(0, Why::PathDiffers)},
      {Key("items", "{\"\"{"), R"({"x\"":{"items":[1]}})", Absent(3, Why::PathDiffers)},
      {Key("items", "{\"\"{"), R"({"x":[{"items":[1]}]})", Absent(5, Why::PathDiffers)},
      {Key("items", "{\"\"{"), R"({"x":{"a":1}})", Absent(11, Why::MemberAbsent)},
      {Key("items", "{\"\"{"), R"({"x")", Bad(4, {}, Why::Cut)},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.doc);
    ExpectEveryCut(c.sel, c.doc, c.want);
  }
}

// After ArrayClosed the matcher goes on from the byte after the bracket, the
// caller having split the array itself.
TEST(SelectMatch, ArrayClosedByTheCaller) {
  // Brackets that must not be taken for the end of the array: one closes an inner array and one is
  // inside a string.
  std::string const doc = R"({"a":[[1],{"b":"]"}],"z":0} {"a":[]})";
  SelectMatcher m(Sel(".a"));
  SelectMatcher::Answer a = m.Feed(doc.data(), doc.data() + doc.size(), 0);
  ASSERT_EQ(a.event, Event::ArrayFound);
  EXPECT_EQ(a.offset, 6u);
  // The list runs from the outermost bracket inward and includes the found array's own.
  EXPECT_EQ(m.OpenBrackets(), (std::vector<char>{'{', '['}));
  // Searching for the bracket together with the text after it finds the closing one, at 19.
  // Feeding resumes at 20.
  std::size_t close = doc.find("],\"z\"");
  m.ArrayClosed();
  a = m.Feed(doc.data() + close + 1, doc.data() + doc.size(), close + 1);
  ASSERT_EQ(a.event, Event::ArrayFound);
  EXPECT_EQ(a.offset, 34u);
  // The second array is empty: offset 34 is already its closing bracket, so feeding goes on from
  // 35, the last brace.
  m.ArrayClosed();
  EXPECT_EQ(m.Feed(doc.data() + 35, doc.data() + doc.size(), 35).event, Event::More);
  EXPECT_EQ(m.Finish(doc.size()).event, Event::Done);
  EXPECT_EQ(m.documents(), 2u);

  std::string const nested = R"([{"x":{"items":[1]}}])";
  // The path opens three levels and the array is the fourth, so a caller can tell from the list
  // how deep it is.
  SelectMatcher k(Key("items", "[{\"\"{"));
  ASSERT_EQ(k.Feed(nested.data(), nested.data() + nested.size(), 0).event, Event::ArrayFound);
  EXPECT_EQ(k.OpenBrackets(), (std::vector<char>{'[', '{', '{', '['}));
}

// The whole-input driver with a splitter that passes over the array with the
// machine loop and reports where it closed, or a fault at the first `x`.
TEST(SelectMatch, SelectArraysOverAWholeInput) {
  struct Case {
    std::string doc;
    std::vector<std::uint64_t> firsts;
    Event event;
    std::uint64_t offset;
  };
  // In the first case the arrays' first bytes are at 6 and 26. In the third the array closes
  // properly at 7 and the second bracket, at 8, is the matcher's fault to report. The last two
  // faults come from the splitter and have to reach the caller with their offsets unchanged.
  std::vector<Case> const cases = {
      {R"({"a":[1,[2]],"b":0} {"a":[]})", {6, 26}, Event::Done, 28},
      {R"({"a":[1]} {"b":1})", {6}, Event::NotFound, 16},
      {R"({"a":[1]],"b":0})", {6}, Event::Malformed, 8},
      {R"({"a":[1,x]})", {6}, Event::Malformed, 8},
      {R"({"a":[1,2)", {6}, Event::Malformed, 9},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.doc);
    std::vector<std::uint64_t> firsts;
    SelectMatcher::Answer a =
        SelectArrays(c.doc.data(), c.doc.size(), Sel(".a"), [&](std::uint64_t first, std::vector<char> const& open) {
          firsts.push_back(first);
          EXPECT_EQ(open, (std::vector<char>{'{', '['}));
          // The letter occurs in just one of the documents, where it plays the invalid element.
          std::size_t x = c.doc.find('x', first);
          if (x != std::string::npos) return ArraySplit{false, x};
          ScanState s;
          // The scan begins after the opening bracket, so that bracket is put on the stack first.
          // Then the machine stops when it closes, not after the first element.
          s.symbols.push('[');
          ScanResult r = RunMachine<ValueMachine>(c.doc.data() + first, c.doc.data() + c.doc.size(), s);
          // The array never closed, so the fault is at the input's size: 9 for `{"a":[1,2`.
          if (r.code == EndOfBuffer) return ArraySplit{false, c.doc.size()};
          return ArraySplit{true, static_cast<std::uint64_t>(r.position - c.doc.data())};
        });
    EXPECT_EQ(firsts, c.firsts);
    EXPECT_EQ(a.event, c.event);
    EXPECT_EQ(a.offset, c.offset);
  }
}

// --- the slow model ----------------------------------------------------------

// A parsed JSON value with the offsets of its first and last bytes.
struct Node {
  // In an object names[i] belongs to elements[i], and a repeated name keeps both entries. An array
  // leaves `names` empty. Names are copies, so a tree does not depend on the text it was read
  // from.
  char kind;  // '{', '[', or 's' for any scalar
  std::size_t first = 0, last = 0;
  std::vector<std::string> names;  // objects: the members' decoded names
  std::vector<Node> elements;      // arrays: the elements; objects: the members' values
};

// Parses by plain recursion and checks almost nothing. Most reads do not test for the end of the
// text, so it may be given only valid JSON. Only the first value is read; what follows it is left
// alone. The text is held as a view and must live until Parse returns.
class TreeParser {
 public:
  explicit TreeParser(std::string_view doc) : d_(doc) {}
  Node Parse() {
    Space();
    return Value();
  }

 private:
  void Space() {
    while (i_ < d_.size() && (d_[i_] == ' ' || d_[i_] == '\n' || d_[i_] == '\r' || d_[i_] == '\t')) ++i_;
  }
  static unsigned Hex(std::string_view h) { return static_cast<unsigned>(std::stoul(std::string(h), nullptr, 16)); }
  std::string String() {  // at the opening quote
    std::string out;
    ++i_;
    while (d_[i_] != '"') {
      if (d_[i_] != '\\') {
        out += d_[i_++];
        continue;
      }
      char e = d_[i_ + 1];
      i_ += 2;
      // Escapes without a letter meaning of their own, the quote, the backslash and the slash,
      // stand for themselves.
      if (e != 'u') {
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
        continue;
      }
      unsigned cp = Hex(d_.substr(i_, 4));
      i_ += 4;
      if (cp >= 0xD800 && cp < 0xDC00 && d_.substr(i_, 2) == "\\u") {
        unsigned low = Hex(d_.substr(i_ + 2, 4));
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i_ += 6;
        }
      }
      // A surrogate without its partner is passed on as it is. The parser of selectors keeps one
      // in the three-byte form too, so such names can still be compared.
      EncodeUtf8(cp, [&](char b) { out += b; });
    }
    ++i_;
    return out;
  }
  Node Value() {
    Node n;
    n.first = i_;
    char c = d_[i_];
    if (c == '{' || c == '[') {
      n.kind = c;
      ++i_;
      Space();
      // The kind of the opening bracket decides which closing one ends the loop. An empty object
      // or array never enters it.
      while (d_[i_] != (c == '{' ? '}' : ']')) {
        if (c == '{') {
          std::string name = String();
          Space();
          ++i_;  // the colon
          Space();
          n.names.push_back(std::move(name));
          n.elements.push_back(Value());
        } else {
          n.elements.push_back(Value());
        }
        Space();
        if (d_[i_] == ',') ++i_;
        Space();
      }
      // `last` is the closing bracket's own offset, and reading goes on after it.
      n.last = i_++;
      return n;
    }
    n.kind = 's';
    if (c == '"') {
      // The decoded text is dropped; the call is made to move `i_` past the closing quote.
      String();
    } else {
      while (i_ < d_.size() && std::string_view(" \t\r\n,]}").find(d_[i_]) == std::string_view::npos) ++i_;
    }
    // Both branches stop one byte after the value, so its last byte is the one before.
    n.last = i_ - 1;
    return n;
  }

  std::string_view d_;
  std::size_t i_ = 0;
};

// The model's outcome for one valid document: the first member of a name.
RunOutcome ModelOutcome(Node const& root, std::vector<SelectStep> const& steps, std::size_t size) {
  Node const* n = &root;
  for (SelectStep const& s : steps) {
    // A MemberOrIndex step is neither Index nor Member, so it passes both tests and the value's
    // own type decides how it is read: `/a/0` is a name in an object and an index in an array.
    bool asObject = n->kind == '{' && s.kind != SelectStep::Index;
    bool asArray = n->kind == '[' && s.kind != SelectStep::Member;
    if (!asObject && !asArray)
      return Absent(n->first, s.kind == SelectStep::Index ? Why::NotAnArray : Why::NotAnObject);
    Node const* next = nullptr;
    if (asObject) {
      // Stops at the first match, so when a name is repeated the first member wins, as in the
      // matcher.
      for (std::size_t i = 0; i < n->names.size(); ++i) {
        if (n->names[i] == s.name) {
          next = &n->elements[i];
          break;
        }
      }
      if (next == nullptr) return Absent(n->last, Why::MemberAbsent);
    } else {
      if (s.index >= n->elements.size()) return Absent(n->last, Why::IndexAbsent);
      next = &n->elements[s.index];
    }
    n = next;
  }
  if (n->kind != '[') return Absent(n->first, Why::NotAnArray);
  // The node starts at the bracket and the matcher reports the byte after it: in `{"a":[1]}` that
  // is 5 + 1 = 6.
  return Done({n->first + 1}, size);
}

// A JSON string literal for `name`, escaping at random.
std::string Literal(std::string const& name, std::mt19937_64& rng) {
  // The result always decodes to `name` but is often spelled differently from the document, so a
  // match has to compare decoded names and not raw bytes.
  std::string s = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || (c < 0x80 && rng() % 4 == 0)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      s += hex;
    } else if (c == '/' && rng() % 2 == 0) {
      s += "\\/";
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

TEST(SelectMatch, RandomDocumentsAgainstTheModel) {
  // The seed is constant, so a round that fails can be run again.
  std::mt19937_64 rng(20261224);
  for (int round = 0; round < 400; ++round) {
    newline_test::JsonGenerator::Style style;
    style.pretty = round % 3 == 0;
    style.maxDepth = 5;
    newline_test::JsonGenerator gen(rng(), style);
    std::string doc = round % 5 == 0 ? gen.Value() : gen.Object();
    // Parsed before `doc` may be replaced by a stream below; the walk and the expected outcome
    // both use this tree.
    Node root = TreeParser(doc).Parse();
    // A random walk down the document, written as jq text, sometimes ending
    // in a name or index that is not there.
    std::vector<SelectStep> steps;
    std::string text;
    Node const* n = &root;
    // Goes one level deeper with a chance of three in four, and ends early at a scalar or at an
    // empty object or array.
    while (rng() % 4 != 0) {
      if (n->kind == '{' && !n->names.empty()) {
        std::size_t i = rng() % n->names.size();
        steps.push_back(M(n->names[i]));
        text += ".[" + Literal(n->names[i], rng) + "]";
        n = &n->elements[i];
      } else if (n->kind == '[' && !n->elements.empty()) {
        std::size_t i = rng() % n->elements.size();
        steps.push_back(I(i));
        // An index may follow a step without a dot, and both forms are tried. A selector has to
        // begin with a dot, so an index that comes first gets one: `[2]` becomes `.[2]`.
        text += (rng() % 2 ? ".[" : "[") + std::to_string(i) + "]";
        if (text[0] == '[') text = "." + text;
        n = &n->elements[i];
      } else {
        break;
      }
    }
    // The extra step need not fail: an index below 6 may well exist. The model decides what the
    // right answer is.
    if (rng() % 5 == 0) {
      steps.push_back(M("absent"));
      text += ".absent";
    } else if (rng() % 5 == 0) {
      steps.push_back(I(rng() % 6));
      text += ".[" + std::to_string(steps.back().index) + "]";
    }
    if (text.empty()) text = ".";
    SCOPED_TRACE(doc + "  selector " + text);
    Selector sel = Sel(text);
    // Checks that the text written above really means the walk, before the outcomes are compared.
    ASSERT_EQ(sel.steps, steps);
    RunOutcome want = ModelOutcome(root, steps, doc.size());
    if (round % 3 == 1) {  // a stream: the same document again, then another one
      std::string const other = gen.Value();
      // The newline takes one byte and the space and tab two, so with a document of 10 bytes the
      // second starts at 11 and the third at 11 + 10 + 2 = 23.
      std::size_t const second = doc.size() + 1, third = second + doc.size() + 2;
      std::string const stream = doc + "\n" + doc + " \t" + other;
      RunOutcome all;
      for (std::size_t start : {std::size_t{0}, second, third}) {
        // The model sees each document as if it began at 0. The size passed is what is left of the
        // stream, so that adding `start` back puts a Done at the end of the whole stream.
        RunOutcome one = ModelOutcome(TreeParser(start == third ? other : doc).Parse(), steps, stream.size() - start);
        for (std::uint64_t f : one.found) all.found.push_back(f + start);
        // Each document overwrites the final answer, so the last one decides, unless an earlier
        // one fails and ends the stream there. The arrays found up to then stay in the list.
        all.event = one.event;
        all.offset = one.offset + start;
        all.why = one.why;
        if (one.event != Event::Done) break;
      }
      // Replaced only now, because the loop above still needs the single document.
      doc = stream;
      want = all;
    }
    EXPECT_EQ(RunCut(sel, doc, {}, false), want);
    std::vector<std::size_t> cuts;
    // Starts with a cut at 0, which makes the first range empty; the others are one to nine bytes
    // apart.
    for (std::size_t c = 0; c < doc.size(); c += 1 + rng() % 9) cuts.push_back(c);
    EXPECT_EQ(RunCut(sel, doc, cuts), want);
    // One-byte ranges on every twentieth round only, and without a guarded buffer for each byte.
    if (round % 20 == 0) {
      std::vector<std::size_t> all;
      for (std::size_t c = 1; c < doc.size(); ++c) all.push_back(c);
      EXPECT_EQ(RunCut(sel, doc, all, false), want);
    }
  }
}

// --- linear at any depth and any range size -----------------------------------

TEST(SelectMatch, DeepNestingAndLongBackslashRunsInOneByteRanges) {
  // The run of backslashes has to be even: they then pair up as escaped backslashes, and the quote
  // after them closes the string. With an odd number the last one would escape that quote.
  constexpr std::size_t kDepth = 1'000'000, kRun = 10'000'000;
  struct Case {
    std::string doc;
    RunOutcome want;
  };
  // Ends in `1]}`, so the array's first byte is always three before the end of the document,
  // whatever comes in front.
  std::string const tail = R"(,"items":[1]})";
  std::string const deep = R"({"a":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + tail;
  // The innermost bracket is closed by a brace, so the fault is the very last byte and all the
  // open levels must be remembered up to it.
  std::string const broken = R"({"a":)" + std::string(kDepth, '[') + "}";
  std::string const value = R"({"a":")" + std::string(kRun, '\\') + '"' + tail;
  std::string const key = R"({")" + std::string(kRun, '\\') + "\":0" + tail;
  std::vector<Case> const cases = {
      {deep, Done({deep.size() - 3}, deep.size())},
      {broken, Bad(broken.size() - 1)},
      {value, Done({value.size() - 3}, value.size())},
      {key, Done({key.size() - 3}, key.size())},
  };
  Selector const sel = Sel(".items");
  for (Case const& c : cases) {
    EXPECT_EQ(RunCut(sel, c.doc, {}, false), c.want);
    SelectMatcher m(sel);
    RunOutcome out;
    // Feeds the document in place, one byte at a time, so a step that went over earlier input
    // again for each range would be repeated millions of times.
    for (std::size_t i = 0; i < c.doc.size() && out.event == Event::More; ++i) {
      SelectMatcher::Answer a = m.Feed(c.doc.data() + i, c.doc.data() + i + 1, i);
      if (a.event == Event::ArrayFound) {
        out.found.push_back(a.offset);
        m.SkipArray();
        // The bracket was this range's only byte, so `position` is already at its end and this
        // call gets an empty range.
        a = m.Feed(a.position, c.doc.data() + i + 1, i + 1);
      }
      if (a.event == Event::NotFound || a.event == Event::Malformed) {
        out.event = a.event;
        out.offset = a.offset;
        out.why = a.why;
      }
    }
    // No final answer came from the ranges, so the end of the input has to give it.
    if (out.event == Event::More) {
      SelectMatcher::Answer a = m.Finish(c.doc.size());
      out.event = a.event;
      out.offset = a.offset;
      out.why = a.why;
    }
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace

namespace {

// The messages of the not-found answers (for --key, recsplit's own).
TEST(SelectMatch, NotFoundMessages) {
  struct Case {
    Selector sel;
    std::string text, doc, message;
  };
  // Symbols of the path are counted from 1: against `{""{`, the document `{"a":[` agrees on the
  // brace and the two quotes and differs at symbol 4. Steps are shown as the selector spells them,
  // so `/a~1b` keeps its escape. An absence at the top level has no step before it and is placed
  // at "the document".
  std::vector<Case> const cases = {
      {Key("items", ""), "items", R"({"a":1})", R"(key "items" not found in the object at path '{')"},
      {Key("items", ""), "items", R"({"items":1})", R"(the value of key "items" is not an array)"},
      {Key("items", ""), "items", "[1]", "path '{' not found: the document's structure differs from it at symbol 1"},
      {Key("items", "{\"\"{"), "items", R"({"a":[)",
       "path '{\"\"{' not found: the document's structure differs from it at symbol 4"},
      {Key("items", "{\"\"{"), "items", R"({"a")", ""},  // cut inside the path: malformed at the end
      {Key("items", ""), "items", "", "path '{' not found: the input ended after 0 of its 1 symbols"},
      {Key("items", ""), "items", R"({"a":)", ""},
      {Sel(".data.rows"), ".data.rows", R"({"data":{}})",
       R"('.data.rows' not found: no member "rows" in the object at .data)"},
      {Sel(".data.rows"), ".data.rows", R"({"data":[]})",
       "'.data.rows' not found: the value at .data is not an object"},
      {Sel(".a[3]"), ".a[3]", R"({"a":[1]})", "'.a[3]' not found: the array at .a has no element 3"},
      {Sel(R"(.["x y"][0])"), R"(.["x y"][0])", R"({"x y":[5]})",
       R"('.["x y"][0]' not found: the value at .["x y"][0] is not an array)"},
      {Sel("/a~1b/0"), "/a~1b/0", R"({"a/b":7})",
       "'/a~1b/0' not found: the value at /a~1b is not an object or an array"},
      {Sel("/a"), "/a", "[]", "'/a' not found: the value at the document is not an object"},
      {Sel(".a"), ".a", "  ", "'.a' not found: the input holds no JSON document"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.doc);
    SelectMatcher m(c.sel);
    SelectMatcher::Answer a = m.Feed(c.doc.data(), c.doc.data() + c.doc.size(), 0);
    // Finish is called only if Feed gave no final answer. Blank input is such a case: only its end
    // shows that it holds no document.
    if (a.event == Event::More) a = m.Finish(c.doc.size());
    EXPECT_EQ(SelectNotFoundMessage(c.sel, a, c.text), c.message);
  }
}

}  // namespace
