// The record rules alone: a table of inputs with their exact records and
// first fault, each also read in pieces through the resume protocol (every
// piece size from one byte), and the format detection rule.
#include "records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "json_gen.h"
#include "reference_records.h"

namespace {

using records::RecordState;

struct Answer {
  std::vector<std::string> records;
  std::int32_t reason = records::kNoReason;
  std::uint64_t fault = 0;
  bool operator==(Answer const& o) const {
    return records == o.records && reason == o.reason && (reason == records::kNoReason || fault == o.fault);
  }
};

std::ostream& operator<<(std::ostream& os, Answer const& a) {
  os << "{";
  for (auto const& r : a.records) os << "<" << r << ">";
  return os << " reason " << a.reason << " at " << a.fault << "}";
}

Answer Whole(std::string const& in, std::int32_t format) {
  std::vector<std::uint64_t> starts, lengths;
  records::CollectSink sink{&starts, &lengths};
  auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
  records::RangeResult r =
      records::RangeRecords(d, in.size(), 0, ~std::uint64_t{0}, true, format, records::InitialState(), sink);
  EXPECT_FALSE(r.needMore);
  Answer a;
  for (std::size_t i = 0; i < starts.size(); ++i) a.records.push_back(in.substr(starts[i], lengths[i]));
  a.reason = r.reason;
  a.fault = r.faultOffset;
  return a;
}

// A streaming reader: blocks of `block` bytes, keeping only the bytes from
// the resume offset.
Answer Streamed(std::string const& in, std::int32_t format, std::size_t block) {
  Answer a;
  RecordState state = records::InitialState();
  std::uint64_t have = 0;  // bytes of `in` made available so far
  for (;;) {
    have = std::min<std::uint64_t>(in.size(), have + block);
    bool final = have == in.size();
    std::vector<std::uint64_t> starts, lengths;
    records::CollectSink sink{&starts, &lengths};
    auto const* d = reinterpret_cast<std::uint8_t const*>(in.data()) + state.offset;
    records::RangeResult r =
        records::RangeRecords(d, have - state.offset, state.offset, ~std::uint64_t{0}, final, format, state, sink);
    for (std::size_t i = 0; i < starts.size(); ++i) a.records.push_back(in.substr(starts[i], lengths[i]));
    if (r.reason != records::kNoReason) {
      a.reason = r.reason;
      a.fault = r.faultOffset;
      return a;
    }
    if (!r.needMore) return a;
    EXPECT_FALSE(final);
    EXPECT_GE(r.resume.offset, state.offset);
    state = r.resume;
  }
}

struct Case {
  std::int32_t format;
  std::string input;
  std::vector<std::string> records;
  std::int32_t reason;
  std::uint64_t fault;
};

constexpr std::int32_t L = records::kLines, JL = records::kJsonLines, A = records::kArray, J = records::kJson;
constexpr std::int32_t OK = records::kNoReason, BAD = records::kUnexpectedByte, END = records::kEndOfInput,
                       LB = records::kLineBreakInValue, AFTER = records::kAfterArray;

std::vector<Case> const kCases = {
    // lines
    {L, "a\nbb\r\n\n c\r", {"a", "bb", " c"}, OK, 0},
    {L, "\xEF\xBB\xBFx\ny", {"x", "y"}, OK, 0},
    {L, "", {}, OK, 0},
    // JSON Lines
    {JL, "{\"a\":1}\n[1,2]\n\"s\"\n-1.5e3\ntrue\n", {"{\"a\":1}", "[1,2]", "\"s\"", "-1.5e3", "true"}, OK, 0},
    {JL, "\xEF\xBB\xBF {\"a\":1} \r\n\n 2", {"{\"a\":1}", "2"}, OK, 0},
    {JL, "{\"a\":1}\n{\"b\":2", {"{\"a\":1}"}, END, 14},
    {JL, "{\"a\":1}\n{\"a\":\n1}\n", {"{\"a\":1}"}, LB, 13},
    {JL, "{\"a\":1}}\n", {}, BAD, 7},
    {JL, "{\"a\":1} x\n", {}, BAD, 8},
    {JL, "{\"a\":1}\r\n{\"b\":2}}{\"c\":3}\r\n", {"{\"a\":1}"}, BAD, 16},
    {JL, "{\"a\":1}\n}\n", {"{\"a\":1}"}, BAD, 8},
    {JL, "1\n\\\n", {"1"}, BAD, 2},
    {JL, "1\n]\n", {"1"}, BAD, 2},
    {JL, "nul\n", {}, BAD, 3},
    {JL, "1 2\n", {}, BAD, 2},
    {JL, "\"abc\n", {}, LB, 4},
    {JL, "\t\xc3\xa9\n", {}, BAD, 1},
    {JL, "{\"a\":1}\nERROR: disk full]\n", {"{\"a\":1}"}, BAD, 8},
    {JL, "[tru]\n", {}, BAD, 4},
    {JL, "[[tru]]\n", {}, BAD, 5},
    {JL, "[{\"a\":tru}]\n", {}, BAD, 9},
    // arrays
    {A, "[1,2", {"1", "2"}, END, 4},
    {A, "[1,2,]", {"1", "2"}, BAD, 5},
    {A, "[", {}, END, 1},
    {A, "[1 2]", {"1"}, BAD, 3},
    {A, "[01]", {}, BAD, 2},
    {A, "[tru]", {}, BAD, 4},
    {A, "[[tru]]", {}, BAD, 5},
    {A, "[{\"a\":tru}]", {}, BAD, 9},
    {A, "[{\"a\":1]", {}, BAD, 7},
    {A, "[{\"a\":1}}]", {"{\"a\":1}"}, BAD, 8},
    {A, "[{\"a\":1},{\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}, END, 16},
    {A, "[{\"a\":[1}, 2]", {}, BAD, 8},
    {A, "[[1,2}]", {}, BAD, 5},
    {A, "[\\]", {}, BAD, 1},
    {A, "[{\"a\":1 \\ }]", {}, BAD, 8},
    {A, "[1,2,{]", {"1", "2"}, BAD, 6},
    {A, "[10,{}x]", {"10", "{}"}, BAD, 6},
    {A, "{\"a\":1}", {}, BAD, 0},
    {A, "  ", {}, END, 2},
    {A, "[1]\n x", {"1"}, AFTER, 5},
    {A, "[{\"a\":1}]]", {"{\"a\":1}"}, AFTER, 9},
    {A, "\xEF\xBB\xBF [ 1 , \"a\\\"]\" , [ ] , { } ]\n", {"1", "\"a\\\"]\"", "[ ]", "{ }"}, OK, 0},
    {A, "[]", {}, OK, 0},
    {A, "[{\"k\" 1}]", {}, BAD, 6},
    {A, "[{\"k\":1,}]", {}, BAD, 8},
    {A, "[{1:1}]", {}, BAD, 2},
    // streams of values
    {J, "{\"a\":\n 1}\n{\"b\":2}[3]\"s\"4 5", {"{\"a\":\n 1}", "{\"b\":2}", "[3]", "\"s\"", "4", "5"}, OK, 0},
    {J, "\xEF\xBB\xBF{}", {"{}"}, OK, 0},
    {J, "1\"a\"", {"1"}, BAD, 1},
    {J, "{\"a\":1}\nERROR: disk full]\n", {"{\"a\":1}"}, BAD, 8},
    {J, "[1,2]\n[3]\n{\"a\":1}\n", {"[1,2]", "[3]", "{\"a\":1}"}, OK, 0},
    {J, "{\"a\":1} x", {"{\"a\":1}"}, BAD, 8},
    {J, "\xEF\xBB", {}, BAD, 0},
    {J, "", {}, OK, 0},
    {J, "[1,", {}, END, 3},
    {J,
     "{\n  \"a\": 1\n}\n{\n  \"b\": [\n    2\n  ]\n}\n",
     {"{\n  \"a\": 1\n}", "{\n  \"b\": [\n    2\n  ]\n}"},
     OK,
     0},
    {JL, "{\n  \"a\": 1\n}\n", {}, LB, 1},
    // bytes that look like brackets to a bit test (Y _ y DEL) inside and after numbers and literals
    {A, "[1y]", {}, BAD, 2},
    {A, "[Y]", {}, BAD, 1},
    {A, "[-_1]", {}, BAD, 2},
    {J, "4290_{}", {}, BAD, 4},
    {J, "1e_", {}, BAD, 2},
    {J, "{\"a\":true\x7f}", {}, BAD, 9},
    {JL, "null_\n", {}, BAD, 4},
};

TEST(Records, TableWholeAndStreamedInEveryBlockSize) {
  for (Case const& c : kCases) {
    Answer expected{c.records, c.reason, c.fault};
    EXPECT_EQ(Whole(c.input, c.format), expected) << "format " << c.format << " input <" << c.input << ">";
    for (std::size_t block = 1; block <= c.input.size() + 1; ++block)
      ASSERT_EQ(Streamed(c.input, c.format, block), expected)
          << "format " << c.format << " input <" << c.input << "> block " << block;
  }
}

// The slow model, byte by byte, on the same input.
Answer Reference(std::string const& in, std::int32_t format) {
  std::vector<std::uint64_t> starts, lengths;
  reference_records::CollectSink sink{&starts, &lengths};
  auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
  reference_records::RangeResult r = reference_records::RangeRecords(d, in.size(), 0, ~std::uint64_t{0}, true, format,
                                                                     reference_records::InitialState(), sink);
  Answer a;
  for (std::size_t i = 0; i < starts.size(); ++i) a.records.push_back(in.substr(starts[i], lengths[i]));
  a.reason = r.reason;
  a.fault = r.faultOffset;
  return a;
}

TEST(Records, BlocksAgreeWithTheByteModelOnRandomAndDamagedInputs) {
  std::mt19937_64 rng(11);
  for (int seed = 0; seed < 300; ++seed) {
    newline_test::JsonGenerator::Style style;
    style.pretty = seed % 3 == 0;
    style.crlf = seed % 6 == 0;
    newline_test::JsonGenerator gen(static_cast<std::uint64_t>(seed), style);
    std::string values;
    for (int i = 0; i < 4; ++i) values += gen.Value() + (i % 2 ? "\n" : " ");
    std::vector<std::pair<std::int32_t, std::string>> inputs = {
        {A, gen.ArrayOf(5, true)}, {J, values}, {JL, values}, {L, values}};
    for (auto const& [format, text] : inputs) {
      std::vector<std::string> variants = {text, text.substr(0, rng() % (text.size() + 1))};
      for (char c : std::string("\"\\]}[{,: x\n")) {
        std::string t = text;
        t[rng() % t.size()] = c;
        variants.push_back(t);
        t.insert(rng() % t.size(), 1, c);
        variants.push_back(t);
      }
      for (std::string const& v : variants) {
        Answer expected = Reference(v, format);
        ASSERT_EQ(Whole(v, format), expected) << "format " << format << " <" << v << ">";
        ASSERT_EQ(Streamed(v, format, 1 + rng() % 70), expected) << "format " << format << " <" << v << ">";
      }
    }
  }
}

// The seam a selector uses: the array under "items" handed over just after
// its bracket, split in blocks of every size, up to its closing bracket.
TEST(Records, SelectedArrayStopsPastItsBracket) {
  std::string const doc = "{\"a\":{\"items\":[1, [2,\"]\"], {\"b\":3}]},\"z\":1}";
  std::uint64_t const first = doc.find('[') + 1, close = doc.rfind(']') + 1;
  for (std::size_t block = 1; block <= doc.size(); ++block) {
    RecordState state;
    state.offset = first;
    state.stack = {'{', '{', '['};
    state.hasPrev = true;
    state.prev = '[';
    state.bom = 3;
    std::vector<std::string> got;
    std::uint64_t have = first;
    for (;;) {
      have = std::min<std::uint64_t>(doc.size(), have + block);
      std::vector<std::uint64_t> starts, lengths;
      records::CollectSink sink{&starts, &lengths};
      auto const* d = reinterpret_cast<std::uint8_t const*>(doc.data()) + state.offset;
      records::RangeResult r = records::SelectedArrayRecords(d, have - state.offset, state.offset, ~std::uint64_t{0},
                                                             have == doc.size(), 3, state, sink);
      for (std::size_t i = 0; i < starts.size(); ++i) got.push_back(doc.substr(starts[i], lengths[i]));
      ASSERT_EQ(r.reason, OK);
      if (r.arrayClosed) {
        EXPECT_EQ(r.arrayEnd, close);
        break;
      }
      ASSERT_TRUE(r.needMore) << block;
      state = r.resume;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "[2,\"]\"]", "{\"b\":3}"})) << block;
  }
}

TEST(Records, DeepNestingNeedsNoRecursion) {
  std::size_t const depth = 1000000;
  std::string in = "[" + std::string(depth, '[') + std::string(depth, ']') + ",1]";
  Answer a = Whole(in, records::kArray);
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[1], "1");
  EXPECT_EQ(a.reason, OK);
}

TEST(Records, DetectFormat) {
  struct Detect {
    std::string input;
    std::int32_t format;
  };
  std::vector<Detect> const table = {
      {"[1,2]\n[3]\n{\"a\":1}\n", J},  // first line holds a value and another follows
      {"[1,2]", A},
      {"[\n  1,\n  2\n]\n", A},
      {"[1,2] x", A},
      {"{\"a\":1}\n{\"b\":2}\n", J},
      {"{\n \"a\": 1\n}\n", J},
      {"\xEF\xBB\xBF[1]", A},
      {"  \n", J},
      {"", J},
      {"[1,", A},
      {"1 2", J},
  };
  for (Detect const& d : table) {
    std::int32_t f = -1;
    auto const* p = reinterpret_cast<std::uint8_t const*>(d.input.data());
    ASSERT_TRUE(records::DetectFormat(p, d.input.size(), true, f)) << d.input;
    EXPECT_EQ(f, d.format) << d.input;
    // A prefix either decides the same or asks for more.
    for (std::size_t n = 0; n < d.input.size(); ++n) {
      std::int32_t g = -1;
      if (records::DetectFormat(p, n, false, g)) {
        EXPECT_EQ(g, d.format) << d.input << " prefix " << n;
      }
    }
  }
}

}  // namespace
