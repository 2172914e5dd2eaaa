// CSV and TSV rows in the record module: a table of inputs with their exact
// records and first fault in each dialect, each also read in blocks of every
// size through the resume protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "parallel_plan.h"
#include "records.h"

namespace {

using records::Dialect;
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

std::string Show(std::string const& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
  return out;
}

std::uint8_t const* Bytes(std::string const& s) { return reinterpret_cast<std::uint8_t const*>(s.data()); }

Answer Whole(std::string const& in, Dialect const& dialect) {
  std::vector<std::uint64_t> starts, lengths;
  records::CollectSink sink{&starts, &lengths};
  records::RangeResult r = records::RangeRecords(Bytes(in), in.size(), 0, ~std::uint64_t{0}, true, records::kCsv,
                                                 dialect, records::InitialState(), sink);
  EXPECT_FALSE(r.needMore);
  Answer a;
  for (std::size_t i = 0; i < starts.size(); ++i) a.records.push_back(in.substr(starts[i], lengths[i]));
  a.reason = r.reason;
  a.fault = r.faultOffset;
  return a;
}

// A streaming reader: blocks of `block` bytes, keeping only the bytes from
// the resume offset.
Answer Streamed(std::string const& in, Dialect const& dialect, std::size_t block) {
  Answer a;
  RecordState state = records::InitialState();
  std::uint64_t have = 0;
  for (;;) {
    have = std::min<std::uint64_t>(in.size(), have + block);
    bool final = have == in.size();
    std::vector<std::uint64_t> starts, lengths;
    records::CollectSink sink{&starts, &lengths};
    records::RangeResult r = records::RangeRecords(Bytes(in) + state.offset, have - state.offset, state.offset,
                                                   ~std::uint64_t{0}, final, records::kCsv, dialect, state, sink);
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

Dialect Make(char delimiter, char quote, char escape, bool relaxed) {
  Dialect d;
  d.delimiter = static_cast<std::uint8_t>(delimiter);
  d.quote = static_cast<std::uint8_t>(quote);
  d.escape = static_cast<std::uint8_t>(escape);
  d.relaxed = relaxed;
  return d;
}

Dialect const S = Make(',', '"', 0, false), R = Make(',', '"', 0, true), SE = Make(',', '"', '\\', false),
              RE = Make(',', '"', '\\', true), TSV = Make('\t', '"', 0, false), SEMI = Make(';', '\'', 0, false);

struct Case {
  Dialect dialect;
  std::string input;
  std::vector<std::string> records;
  std::int32_t reason;
  std::uint64_t fault;
};

constexpr std::int32_t OK = records::kNoReason, END = records::kEndOfInput, QIF = records::kQuoteInField,
                       AQ = records::kAfterQuote;

// The relaxed rows are those of Python's csv.reader(io.StringIO(text,
// newline=''), escapechar=...) less its empty rows.
std::vector<Case> const kCases = {
    // rows, line breaks, blank lines, byte order mark
    {S, "a,b\nc,d", {"a,b", "c,d"}, OK, 0},
    {S, "\"a\nb\",c\r\nd\re\n\nf", {"\"a\nb\",c", "d", "e", "f"}, OK, 0},
    {R, "\"a\nb\",c\r\nd\re\n\nf", {"\"a\nb\",c", "d", "e", "f"}, OK, 0},
    {S, "", {}, OK, 0},
    {S, "\r\n\n\r\r\n", {}, OK, 0},
    {S, "\xEF\xBB\xBFx,y\n", {"x,y"}, OK, 0},
    {S, "\xEF\xBB\xBF\n\na", {"a"}, OK, 0},
    {S, "\xEF\xBB\xBF", {}, OK, 0},
    {S, "\xEF\xBBx\n", {"\xEF\xBBx"}, OK, 0},
    {S, "\xEF", {"\xEF"}, OK, 0},
    {S, "x,\n,\n,,", {"x,", ",", ",,"}, OK, 0},
    {S, "\"x\"\r", {"\"x\""}, OK, 0},
    {S, "\"a\r\nb\"\r\n", {"\"a\r\nb\""}, OK, 0},
    // quotes at every position
    {S, "\"a\"\"b\"\n\"\"\n", {"\"a\"\"b\"", "\"\""}, OK, 0},
    {S, "\"\"\"\"\n", {"\"\"\"\""}, OK, 0},
    {S, "\"\"\"\n", {}, END, 4},
    {R, "\"\"\"\n", {"\"\"\"\n"}, OK, 0},
    {S, "a,\"b\",\"\"\n", {"a,\"b\",\"\""}, OK, 0},
    {S, "a\"b,c\n", {}, QIF, 1},
    {R, "a\"b,c\n", {"a\"b,c"}, OK, 0},
    {S, "1\nab\"", {"1"}, QIF, 4},
    {S, "\"a\"b,c\n", {}, AQ, 3},
    {R, "\"a\"b,c\n", {"\"a\"b,c"}, OK, 0},
    {S, "\"a\" ,b", {}, AQ, 3},
    {S, "\"a\", \"b\"\n", {}, QIF, 5},
    {R, "\"a\"x\"y\",z\n1", {"\"a\"x\"y\",z", "1"}, OK, 0},
    // unclosed at the end
    {S, "x\n\"abc", {"x"}, END, 6},
    {R, "x\n\"abc", {"x", "\"abc"}, OK, 0},
    {S, "a,\"", {}, END, 3},
    {R, "a,\"", {"a,\""}, OK, 0},
    // escape
    {SE, "a\\,b\\\nc\n", {"a\\,b\\\nc"}, OK, 0},
    {S, "a\\,b\\\nc\n", {"a\\,b\\", "c"}, OK, 0},
    {SE, "a\\", {}, END, 2},
    {RE, "a\\", {"a\\"}, OK, 0},
    {SE, "a\\\n", {"a\\\n"}, OK, 0},
    {SE, "a\\\r\nb\n", {"a\\\r", "b"}, OK, 0},
    {SE, "\"a\\\"b\"\n", {"\"a\\\"b\""}, OK, 0},
    {S, "\"a\\\"b\"\n", {}, AQ, 4},
    {R, "\"a\\\"b\"\n", {"\"a\\\"b\""}, OK, 0},
    {SE, "\"a\"\\b\n", {}, AQ, 3},
    {RE, "\"a\"\\b\n", {"\"a\"\\b"}, OK, 0},
    {SE, "\\\"a\n", {"\\\"a"}, OK, 0},
    {SE, "\\\"a\"\n", {}, QIF, 3},
    {SE, "\"a\\", {}, END, 3},
    // other dialects
    {TSV, "a\tb\t\"c\td\"\n\"e\"\tf", {"a\tb\t\"c\td\"", "\"e\"\tf"}, OK, 0},
    {S, "a\tb\t\"c\td\"\n", {}, QIF, 4},
    {SEMI, "'a;b';c\n\"a;b\n", {"'a;b';c", "\"a;b"}, OK, 0},
    {SEMI, "'a''b'x\n", {}, AQ, 6},
};

TEST(CsvRecords, TableWholeAndStreamedInEveryBlockSize) {
  for (Case const& c : kCases) {
    Answer expected{c.records, c.reason, c.fault};
    EXPECT_EQ(Whole(c.input, c.dialect), expected) << "<" << Show(c.input) << "> relaxed " << c.dialect.relaxed;
    for (std::size_t block = 1; block <= c.input.size() + 1; ++block)
      ASSERT_EQ(Streamed(c.input, c.dialect, block), expected)
          << "<" << Show(c.input) << "> relaxed " << c.dialect.relaxed << " block " << block;
  }
}

}  // namespace
