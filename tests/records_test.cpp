// The record rules alone: a table of inputs with their exact records and
// first fault, each also read in pieces through the resume protocol (every
// piece size from one byte), and the format detection rule.
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "detect_parallel.h"
#include "json_gen.h"
#include "parallel_plan.h"
#include "record_answer.h"
#include "reference_records.h"

namespace {

using records::RecordState;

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
    {A, "[1,2", {"1"}, END, 4},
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
    // A number or literal inside an array or object is complete only when a
    // delimiter follows it; at the top level the end of the input ends it.
    {A, "[9235", {}, END, 5},
    {A, "[1,null", {"1"}, END, 7},
    {A, "[1,2 ", {"1", "2"}, END, 5},
    {A, "[{\"a\":1}", {"{\"a\":1}"}, END, 8},
    {A, "[\"a\"", {"\"a\""}, END, 4},
    {A, "[[1]", {"[1]"}, END, 4},
    {A, "[01", {}, BAD, 2},
    {A, "[1.", {}, END, 3},
    {A, "[-", {}, END, 2},
    {J, "{\"a\":[1", {}, END, 7},
    {J, "[1,2", {}, END, 4},
    {J, "{\"a\":tru", {}, END, 8},
    {J, "1 2", {"1", "2"}, OK, 0},
    {J, "5", {"5"}, OK, 0},
    {J, "\"s\" false", {"\"s\"", "false"}, OK, 0},
    {JL, "1\n5", {"1", "5"}, OK, 0},
    {JL, "{\"a\":[1", {}, END, 7},
    {JL, "[1,2", {}, END, 4},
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

// Cut anywhere, read from the exact state anywhere: the fast reader and the
// model ask for more bytes at the same point with the same state there.

// The model's state as the library's.
RecordState FromModel(reference_records::RecordState const& m) {
  RecordState s;
  s.offset = m.offset;
  s.insideString = m.insideString;
  s.escaped = m.escaped;
  s.broken = m.broken;
  s.hasPrev = m.hasPrev;
  s.prev = m.prev;
  s.adjacent = m.adjacent;
  s.bom = m.bom;
  s.stack = m.stack;
  return s;
}

// What a reader can tell apart in a state. Past a fault only that it is
// broken. The byte order mark only as whether nothing but (part of) it stands
// before. Inside a value (a string, or brackets deeper than the records) the
// last byte before is not looked at until the value has ended, when its
// closing byte is the last one: `prev` counts there only with `insideValues`.
// Lines and JSON Lines never ask whether whitespace stands between.
std::string Observed(RecordState const& s, std::int32_t format, bool insideValues) {
  std::ostringstream os;
  os << "@" << s.offset;
  if (s.broken) return os.str() + " broken";
  if (!s.hasPrev && s.bom == s.offset && s.offset < 3) os << " at the input's start";
  os << " stack " << std::string(s.stack.begin(), s.stack.end());
  if (s.insideString) os << (s.escaped ? " in a string, escaped" : " in a string");
  bool const inValue = s.insideString || s.stack.size() > records::RecordDepth(format);
  if (s.hasPrev && (insideValues || !inValue)) {
    os << " after byte " << static_cast<int>(s.prev);
    if (format == records::kJson || format == records::kArray)
      os << (s.adjacent ? " adjacent" : " with whitespace between");
  }
  return os.str();
}

// One call: the records as offsets, the fault, and the hand-over.
struct Call {
  std::vector<std::uint64_t> starts, lengths;
  std::int32_t reason = records::kNoReason;
  std::uint64_t fault = 0;
  std::uint64_t resumeAt = 0;
  std::string resume;  // "" unless more bytes are asked for
  bool operator==(Call const& o) const {
    return starts == o.starts && lengths == o.lengths && reason == o.reason && fault == o.fault &&
           resumeAt == o.resumeAt && resume == o.resume;
  }
  // What a range reads past the input's first fault (at `fault`) is not
  // defined: a range that starts inside a record skips that record's grammar.
  Call Before(std::uint64_t first) const {
    Call c = *this;
    while (!c.starts.empty() && c.starts.back() >= first) {
      c.starts.pop_back();
      c.lengths.pop_back();
    }
    if (c.reason != records::kNoReason && c.fault > first) c.reason = records::kNoReason, c.fault = 0;
    if (!c.resume.empty() && c.resumeAt > first) c.resume.clear(), c.resumeAt = 0;
    return c;
  }
};

std::ostream& operator<<(std::ostream& os, Call const& c) {
  for (std::size_t i = 0; i < c.starts.size(); ++i) os << "[" << c.starts[i] << "+" << c.lengths[i] << "]";
  return os << " reason " << c.reason << " at " << c.fault << " resume {" << c.resume << "}";
}

// The bytes [k, c) of `in` from `state`, the state at k, for the range [k, rangeEnd).
Call FastCall(std::string const& in, std::int32_t format, std::uint64_t k, std::uint64_t c, std::uint64_t rangeEnd,
              RecordState const& state) {
  Call call;
  records::CollectSink sink{&call.starts, &call.lengths};
  records::RangeResult r = records::RangeRecords(reinterpret_cast<std::uint8_t const*>(in.data()) + k, c - k, k,
                                                 rangeEnd, c == in.size(), format, state, sink);
  call.reason = r.reason;
  call.fault = r.reason == records::kNoReason ? 0 : r.faultOffset;
  if (r.needMore) call.resume = Observed(r.resume, format, false), call.resumeAt = r.resume.offset;
  EXPECT_TRUE(r.reason == records::kNoReason || !r.needMore);
  return call;
}

Call ModelCall(std::string const& in, std::int32_t format, std::uint64_t k, std::uint64_t c, std::uint64_t rangeEnd,
               reference_records::RecordState const& state) {
  Call call;
  reference_records::CollectSink sink{&call.starts, &call.lengths};
  reference_records::RangeResult r = reference_records::RangeRecords(
      reinterpret_cast<std::uint8_t const*>(in.data()) + k, c - k, k, rangeEnd, c == in.size(), format, state, sink);
  call.reason = r.reason;
  call.fault = r.reason == records::kNoReason ? 0 : r.faultOffset;
  if (r.needMore) call.resume = Observed(FromModel(r.resume), format, false), call.resumeAt = r.resume.offset;
  return call;
}

// Small documents of every format, valid and damaged, some after a byte
// order mark or part of one.
std::vector<std::pair<std::int32_t, std::string>> SmallDocuments(int seeds) {
  std::vector<std::pair<std::int32_t, std::string>> docs;
  for (std::int32_t format : {L, JL, A, J}) {
    for (char const* text : {"", "  \r\n", "\xEF\xBB\xBF", "\xEF\xBB", "\xEF\xBB\xBF[1, 2]", "[\"\\\\\\\"]\", 1]",
                             "[\"\\\\\", tru", "{\"a\":[-0.5e+7,{}]}\n{}", "12 \"x\"null[]", "[[],[[]],{\"\":\"\"}] "})
      docs.push_back({format, text});
  }
  std::mt19937_64 rng(5);
  for (int seed = 0; seed < seeds; ++seed) {
    newline_test::JsonGenerator::Style style;
    style.pretty = seed % 4 == 1;
    style.crlf = seed % 8 == 1;
    style.maxDepth = 3;
    style.maxMembers = 3;
    newline_test::JsonGenerator gen(static_cast<std::uint64_t>(seed) + 500, style);
    std::string values;
    for (int i = 0; i < 3; ++i) values += gen.Value() + (i % 2 ? "\n" : " ");
    std::vector<std::pair<std::int32_t, std::string>> valid = {
        {A, gen.ArrayOf(3, true)}, {J, values}, {JL, values}, {L, values}};
    for (auto [format, text] : valid) {
      if (seed % 5 == 2) text = "\xEF\xBB\xBF" + text;
      if (seed % 7 == 3) text = std::string("\xEF\xBB\xBF", 1 + seed % 2) + text;
      docs.push_back({format, text});
      std::string t = text;
      t[rng() % t.size()] = "\"\\]}[{,: x\n1"[rng() % 12];
      docs.push_back({format, t});
      t = text;
      t.insert(rng() % t.size(), 1, "\"\\]}[{,: x\n1"[rng() % 12]);
      docs.push_back({format, t});
    }
  }
  return docs;
}

// The fast reader and the model from the exact state at every offset k (the
// model's fold of the bytes before it), with the bytes cut at every c >= k,
// for the range to the end and for a range that ends soon after k: the same
// records, fault and hand-over.
TEST(Records, HandOverAgreesWithTheModelFromEveryStateAtEveryCut) {
  std::mt19937_64 rng(23);
  for (auto const& [format, in] : SmallDocuments(80)) {
    if (in.size() > 150) continue;  // every start times every cut
    auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
    Answer whole = Reference(in, format);
    // Past the first fault a state is some state, and what a range reads from
    // it is not defined.
    std::uint64_t const firstFault = whole.reason == records::kNoReason ? in.size() : whole.fault;
    reference_records::RecordState state = reference_records::InitialState();
    for (std::uint64_t k = 0; k <= firstFault; ++k) {
      if (k > 0) reference_records::Step(state, format, d[k - 1]);
      RecordState const fast = FromModel(state);
      for (std::uint64_t rangeEnd : {~std::uint64_t{0}, k + 1 + rng() % 8}) {
        for (std::uint64_t c = k; c <= in.size(); ++c) {
          Call expected = ModelCall(in, format, k, c, rangeEnd, state).Before(firstFault);
          ASSERT_EQ(FastCall(in, format, k, c, rangeEnd, fast).Before(firstFault), expected)
              << "format " << format << " <" << in << "> from " << k << " {" << Observed(fast, format, true) << "} cut "
              << c << " range end " << rangeEnd;
        }
      }
    }
  }
}

// A counting sink takes the lines rule's block count (record starts from the
// line break masks, 64 bytes at a time): from the model's state at every
// offset, cut everywhere, for the range to the end and for ranges that end
// inside and beyond a block, it gives the model's number of records and the
// same hand-over. The lines are short and long (past a block), the breaks
// runs of LF and CR that cross the blocks' edges.
TEST(Records, CountedLinesAgreeWithTheModelFromEveryStateAtEveryCut) {
  std::mt19937_64 rng(41);
  std::vector<std::string> docs = {"",
                                   "\r\n",
                                   "a",
                                   "\xEF\xBB\xBFx\n\ny",
                                   "\xEF\xBBz\r",
                                   std::string(64, 'a'),
                                   std::string(63, 'a') + "\n" + std::string(64, 'b') + "\r\r"};
  for (int d = 0; d < 8; ++d) {
    std::string text;
    std::size_t const size = 100 + rng() % 60;
    while (text.size() < size) {
      text.append(rng() % 4 == 0 ? 60 + rng() % 40 : rng() % 6, "ab "[rng() % 3]);
      for (std::uint64_t n = rng() % 4; n > 0; --n) text += "\n\r"[rng() % 2];
    }
    docs.push_back(text);
  }
  for (std::string const& in : docs) {
    auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
    reference_records::RecordState state = reference_records::InitialState();
    for (std::uint64_t k = 0; k <= in.size(); ++k) {
      if (k > 0) reference_records::Step(state, L, d[k - 1]);
      RecordState const fast = FromModel(state);
      for (std::uint64_t rangeEnd : {~std::uint64_t{0}, k + rng() % 140}) {
        for (std::uint64_t c = k; c <= in.size(); ++c) {
          Call const expected = ModelCall(in, L, k, c, rangeEnd, state);
          records::CountSink sink;
          records::RangeResult r = records::RangeRecords(d + k, c - k, k, rangeEnd, c == in.size(), L, fast, sink);
          std::string const resume = r.needMore ? Observed(r.resume, L, false) : "";
          ASSERT_TRUE(sink.count == expected.starts.size() && r.reason == records::kNoReason &&
                      resume == expected.resume && (!r.needMore || r.resume.offset == expected.resumeAt))
              << "<" << in << "> from " << k << " cut " << c << " range end " << rangeEnd << ": counted " << sink.count
              << " resume {" << resume << "}, model " << expected;
        }
      }
    }
  }
}

// The model's fold is the planner's state: at every offset, summarized in one
// piece or in pieces of every size.
TEST(Records, ModelStatesAreThePlannersStates) {
  for (auto const& [format, in] : SmallDocuments(30)) {
    auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
    for (std::uint64_t piece = 1; piece <= in.size(); ++piece) {
      RecordState planned = records::InitialState();
      reference_records::RecordState model = reference_records::InitialState();
      for (std::uint64_t k = 0; k < in.size(); k += piece) {
        std::uint64_t size = std::min<std::uint64_t>(piece, in.size() - k);
        plan::Summary summary;
        plan::Summarize(d + k, size, k, format, summary);
        RecordState next;
        plan::Next(planned, summary, next);
        planned = next;
        model = reference_records::StateAfter(model, format, d + k, size);
        ASSERT_EQ(Observed(planned, format, true), Observed(FromModel(model), format, true))
            << "format " << format << " <" << in << "> at " << k + size << " piece " << piece;
      }
    }
  }
}

// The model read in blocks through its own hand-over gives its whole answer.
TEST(Records, ModelStreamedIsModelWhole) {
  for (auto const& [format, in] : SmallDocuments(30)) {
    Answer whole = Reference(in, format);
    for (std::size_t block = 1; block <= in.size(); ++block) {
      Answer a;
      reference_records::RecordState state = reference_records::InitialState();
      std::uint64_t have = 0;
      for (;;) {
        have = std::min<std::uint64_t>(in.size(), have + block);
        std::vector<std::uint64_t> starts, lengths;
        reference_records::CollectSink sink{&starts, &lengths};
        reference_records::RangeResult r = reference_records::RangeRecords(
            reinterpret_cast<std::uint8_t const*>(in.data()) + state.offset, have - state.offset, state.offset,
            ~std::uint64_t{0}, have == in.size(), format, state, sink);
        for (std::size_t i = 0; i < starts.size(); ++i) a.records.push_back(in.substr(starts[i], lengths[i]));
        a.reason = r.reason;
        a.fault = r.faultOffset;
        if (r.reason != records::kNoReason || !r.needMore) break;
        ASSERT_GE(r.resume.offset, state.offset);
        state = r.resume;
      }
      ASSERT_EQ(a, whole) << "format " << format << " <" << in << "> block " << block;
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

// Bracketed first values on one line: closing anywhere or never, followed by
// whitespace, values or junk, with line breaks, mismatches, escapes and a
// byte order mark; then generated arrays, some damaged.
std::vector<std::string> FirstLineInputs() {
  std::vector<std::string> inputs = {
      "[1,2,3,4,5,6,7,8,9]",       // closes at the end
      "[1,2,3,4,5,6,7,8,9] [10]",  // closes, another value follows
      "[1,2,3,4,5,6,7,8,9]  \n",   // closes, only whitespace
      "[1,2,3,4,5,6,7,8,9] x",     // closes, a byte that starts no value
      "[1,[2,[3,[4,[5]]]],6,7,8,9,10,11,12]\n[]",
      "[[1,2],[3,4]] {\"a\":[5,6]} [7]",
      "[1,2,3,4,5,6,7,8,9,10,11,12,13,14",  // never closes
      "[1,2,3,4,5,6,\n7,8,9,10]",           // a line break first
      "[1,2,3,4,5,6,\r\n7,8,9,10]",
      "[\"a\nb\",2,3,4,5,6,7,8,9,10]",  // a raw line break inside a string
      "[1,2,3,4,5,6,7,8}9,10,11]",      // a close of the wrong kind
      "[1,2,[3,4,5,6,7,8,9}]",          // ... of a bracket opened later
      "[{\"a\":[1,2,3,4,5,6]]},7]",
      "[1,2,3,\\4,5,6,7,8,9,10]",  // a backslash outside strings, passed at depth
      "[\"]]]]\",\"[[[[\",\"}}}\",\"{{{\"] [1]",
      R"(["a\"]\\","\\\\\"]]","\\"] 1)",           // escapes and runs of backslashes
      R"(["\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"],1)",  // an odd run: the quote is escaped
      R"(["\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\"],1)",   // an even run: it is not
      "[1,2,3,4,5,6,7,8,9,10]]",                   // one close too many
      "[\"unclosed string, 1, 2, 3, 4, 5, 6, 7]",
      "\xEF\xBB\xBF  [1,2,3,4,5,6,7,8,9,10] [11]",
  };
  newline_test::JsonGenerator::Style style;
  newline_test::JsonGenerator gen(7, style);
  std::mt19937_64 rng(13);
  for (int k = 0; k < 60; ++k) {
    std::string text = gen.ArrayOf(6, false);
    if (k % 3 == 0) text += " " + gen.Value();
    if (k % 2 == 1) text[rng() % text.size()] = "\"\\]}[{\n "[rng() % 8];
    if (k % 4 == 1) text.insert(rng() % text.size(), 1, "\"\\]}[{\r"[rng() % 7]);
    inputs.push_back(text);
  }
  return inputs;
}

// A long first line in pieces: the line's end and the value machine's result
// over it, and so the format, are those of the one pass, for every piece
// size, thread count and order in which the pieces are done.
TEST(Records, FirstLineInPiecesIsTheOnePassAnswer) {
  std::vector<std::string> const inputs = FirstLineInputs();
  using Work = std::function<void(std::size_t)>;
  auto forward = [](std::size_t count, Work const& work) {
    for (std::size_t k = 0; k < count; ++k) work(k);
    return true;
  };
  auto backward = [](std::size_t count, Work const& work) {
    for (std::size_t k = count; k-- > 0;) work(k);
    return true;
  };
  for (std::string const& in : inputs) {
    auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
    char const* b = in.data();
    std::uint64_t const i = in.find('[');
    ASSERT_NE(i, std::string::npos);
    records::FirstLine const one = records::ScanFirstLine(b, i, in.size());
    std::int32_t expected = -1;
    ASSERT_TRUE(records::DetectFormat(d, in.size(), true, expected));
    for (std::uint64_t piece = 1; piece <= 9; ++piece) {
      for (unsigned threads : {2u, 3u, 1000u}) {
        for (int order = 0; order < 2; ++order) {
          auto scan = [&](char const* bb, std::uint64_t ii, std::uint64_t nn) {
            return order == 0 ? records::ScanFirstLineParallel(bb, ii, nn, threads, forward, piece)
                              : records::ScanFirstLineParallel(bb, ii, nn, threads, backward, piece);
          };
          records::FirstLine const got = scan(b, i, in.size());
          std::string const where = "<" + in + "> piece " + std::to_string(piece) + " threads " +
                                    std::to_string(threads) + " order " + std::to_string(order);
          ASSERT_EQ(got.end - b, one.end - b) << where;
          ASSERT_EQ(got.value.code, one.value.code) << where;
          if (one.value.code != EndOfBuffer) {
            ASSERT_EQ(got.value.position - b, one.value.position - b) << where;
          }
          std::int32_t f = -1;
          ASSERT_TRUE(records::DetectFormatWith(d, in.size(), true, f, scan)) << where;
          ASSERT_EQ(f, expected) << where;
        }
      }
    }
  }
}

// The format from the summaries that plan the input as an array: the answer
// of the detection on its own, for ranges cut every way (two cuts anywhere,
// and pieces of every size) and every line length that counts as long; the
// detection on its own is needed only where a value follows the first one.
TEST(Records, FormatFromPlannedSummariesIsTheDetectionsAnswer) {
  std::vector<std::string> inputs = FirstLineInputs();
  inputs.push_back("  [\"\\\\\\\\\\\\\",1,2,3,4,5,6,7,8,9,10]");  // a backslash run up to a cut inside a string
  inputs.push_back("\xEF\xBB\xBF\n [[[[[[[[[[1]]]]]]]]]]\t");
  std::size_t planned = 0, calls = 0;
  for (std::string const& in : inputs) {
    auto const* d = reinterpret_cast<std::uint8_t const*>(in.data());
    std::uint64_t const n = in.size();
    std::int32_t expected = -1;
    ASSERT_TRUE(records::DetectFormat(d, n, true, expected));
    auto check = [&](std::vector<std::uint64_t> const& bounds, std::uint64_t minPiece, std::string const& cuts) {
      std::vector<plan::Summary> summaries(bounds.size());
      for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        std::uint64_t const end = k + 2 < bounds.size() ? bounds[k + 1] : n;
        plan::Summarize(d + bounds[k], end - bounds[k], bounds[k], records::kArray, summaries[k]);
      }
      bool fellBack = false;
      std::int32_t const got = records::DetectFormatPlanned(
          d, n, bounds.size() - 1, [&](std::size_t k) { return bounds[k]; },
          [&](std::size_t k) -> plan::Summary const& { return summaries[k]; }, 2,
          [&] {
            fellBack = true;
            std::int32_t f = -1;
            records::DetectFormat(d, n, true, f);
            return f;
          },
          minPiece);
      ASSERT_EQ(got, expected) << "<" << in << "> cuts " << cuts << " piece " << minPiece;
      ++calls;
      if (!fellBack) ++planned;
    };
    for (std::uint64_t minPiece = 1; minPiece <= 3; ++minPiece) {
      std::uint64_t const step = n <= 48 ? 1 : n / 24;  // every pair of cuts in a short input
      for (std::uint64_t a = 0; a <= n; a += a < 4 || n - a < 4 ? 1 : step) {
        for (std::uint64_t b = a; b <= n; b += b - a < 4 || n - b < 4 ? 1 : step)
          check({0, a, b, n}, minPiece, std::to_string(a) + "," + std::to_string(b));
      }
      for (std::uint64_t piece = 1; piece <= 9; ++piece) {
        std::vector<std::uint64_t> bounds;
        for (std::uint64_t at = 0; at < n; at += piece) bounds.push_back(at);
        bounds.push_back(n);
        check(bounds, minPiece, "every " + std::to_string(piece));
      }
    }
  }
  EXPECT_GT(planned, calls / 3);  // many answers came from the summaries alone
}

}  // namespace
