// CSV and TSV rows in the record module: a table of inputs with their exact
// records and first fault in each dialect, each also read in blocks of every
// size through the resume protocol; a slow model in the shape of Python's
// reader (reference_csv.h) against the fast reader on random inputs, from
// every state at every cut, and against the planner's fold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "parallel_plan.h"
#include "record_answer.h"
#include "records.h"
#include "reference_csv.h"

namespace {

using records::Dialect;
using records::RecordState;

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

reference_csv::Dialect ModelDialect(Dialect const& d) { return {d.delimiter, d.quote, d.escape, d.relaxed}; }

Answer Model(std::string const& in, Dialect const& d) {
  reference_csv::Result r = reference_csv::Read(in, ModelDialect(d));
  Answer a;
  for (auto const& row : r.rows) a.records.push_back(in.substr(row.start, row.length));
  a.reason = r.reason;
  a.fault = r.fault;
  return a;
}

std::vector<Dialect> const kDialects = {S, R, SE, RE, TSV, SEMI};

// Random CSV-ish bytes: the dialects' special bytes, line breaks, letters,
// sometimes after a byte order mark or part of one.
std::vector<std::string> RandomInputs(int count, std::size_t maxSize, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string const bytes = "\",\t\r\n\\ax';";
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    std::string t = k % 9 == 1 ? "\xEF\xBB\xBF" : k % 9 == 2 ? "\xEF\xBB" : "";
    std::size_t const size = rng() % (maxSize + 1);
    for (std::size_t i = 0; i < size; ++i) t += bytes[rng() % (k % 3 == 0 ? 5 : bytes.size())];
    out.push_back(t);
  }
  return out;
}

TEST(CsvRecords, AgreeWithTheModelOnRandomInputs) {
  for (Case const& c : kCases) {
    EXPECT_EQ(Model(c.input, c.dialect), (Answer{c.records, c.reason, c.fault}))
        << "model <" << Show(c.input) << "> relaxed " << c.dialect.relaxed;
  }
  std::mt19937_64 rng(3);
  for (Dialect const& d : kDialects) {
    for (std::string const& in : RandomInputs(2000, 40, d.delimiter + d.escape * 3 + d.relaxed)) {
      Answer expected = Model(in, d);
      ASSERT_EQ(Whole(in, d), expected) << "<" << Show(in) << "> relaxed " << d.relaxed;
      ASSERT_EQ(Streamed(in, d, 1 + rng() % 12), expected) << "<" << Show(in) << "> relaxed " << d.relaxed;
    }
  }
}

// The library's state at offset k from the model's: part of a byte order
// mark at the input's start, or the state before byte k.
RecordState StateFromModel(std::string const& in, reference_csv::Result const& m, std::uint64_t k) {
  if (k < 3 && in.compare(0, k, std::string("\xEF\xBB\xBF", k)) == 0) {
    RecordState s = records::InitialState();
    s.offset = k;
    s.bom = static_cast<std::uint8_t>(k);
    return s;
  }
  RecordState s = records::csv::StateAt(k, static_cast<std::uint8_t>(m.states[k] < 0 ? 0 : m.states[k]));
  s.broken = m.states[k] < 0;
  return s;
}

std::string Observed(RecordState const& s) {
  std::ostringstream os;
  os << "@" << s.offset;
  if (s.broken) return os.str() + " broken";
  if (records::csv::AtInputStart(s)) os << " at the input's start";
  return os.str() + " state " + std::to_string(s.prev);
}

// One call: records as offsets, the fault, the hand-over.
struct Call {
  std::vector<std::uint64_t> starts, lengths;
  std::int32_t reason = records::kNoReason;
  std::uint64_t fault = 0;
  std::string resume;
  bool operator==(Call const& o) const {
    return starts == o.starts && lengths == o.lengths && reason == o.reason && fault == o.fault && resume == o.resume;
  }
};

std::ostream& operator<<(std::ostream& os, Call const& c) {
  for (std::size_t i = 0; i < c.starts.size(); ++i) os << "[" << c.starts[i] << "+" << c.lengths[i] << "]";
  return os << " reason " << c.reason << " at " << c.fault << " resume {" << c.resume << "}";
}

Call FastCall(std::string const& in, Dialect const& d, std::uint64_t k, std::uint64_t c, std::uint64_t rangeEnd,
              RecordState const& state) {
  Call call;
  records::CollectSink sink{&call.starts, &call.lengths};
  records::RangeResult r =
      records::RangeRecords(Bytes(in) + k, c - k, k, rangeEnd, c == in.size(), records::kCsv, d, state, sink);
  call.reason = r.reason;
  call.fault = r.reason == records::kNoReason ? 0 : r.faultOffset;
  if (r.needMore) call.resume = Observed(r.resume);
  return call;
}

// What a range [k, rangeEnd) given the bytes [k, c) must answer, from the
// model's whole answer: the rows that start in the range, each once the byte
// that ends it is there (or at the input's end); a fault in such a row once
// its byte is there; else more bytes are asked for at the first row not yet
// ended, or where the bytes end when the range goes on past them.
Call ExpectedCall(std::string const& in, reference_csv::Result const& m, std::uint64_t k, std::uint64_t c,
                  std::uint64_t rangeEnd) {
  Call call;
  bool const final = c == in.size();
  RecordState const atK = StateFromModel(in, m, k);
  if (!final && records::csv::AtInputStart(atK) &&
      in.compare(k, c - k, std::string("\xEF\xBB\xBF").substr(k, c - k)) == 0 && c < 3) {
    call.resume = Observed(atK);  // the byte order mark is not decided yet
    return call;
  }
  for (auto const& row : m.rows) {
    if (row.start < k || row.start >= rangeEnd) continue;
    if (!final && row.start >= c) break;  // not seen yet
    std::uint64_t const end = row.start + row.length;
    if (!final && end >= c) {
      call.resume = Observed(records::csv::StateAt(row.start, records::csv::kRecordStart));
      return call;
    }
    call.starts.push_back(row.start);
    call.lengths.push_back(row.length);
  }
  if (m.reason != records::kNoReason && m.faultRowStart < k && (m.fault < c || final))
    return call;  // the range that owns the row reports its fault
  if (m.reason != records::kNoReason && m.faultRowStart >= k && m.faultRowStart < rangeEnd &&
      (final || m.faultRowStart < c)) {
    if (m.fault < c || final) {
      call.reason = m.reason;
      call.fault = m.fault;
    } else {
      call.resume = Observed(records::csv::StateAt(m.faultRowStart, records::csv::kRecordStart));
    }
    return call;
  }
  if (!final && c < rangeEnd) {
    // An open row of the range asks for more from its start (above); else from c.
    bool owned = false;
    std::uint64_t open = 0;
    if (m.states[c] > 0) {
      // The row open at c started at the last row start before it.
      for (std::uint64_t j = c; j > k; --j) {
        if (m.states[j - 1] == 0 && m.states[j] != 0) {
          open = j - 1;
          owned = true;
          break;
        }
      }
    }
    if (owned && open < rangeEnd) {
      call.resume = Observed(records::csv::StateAt(open, records::csv::kRecordStart));
    } else {
      call.resume = Observed(StateFromModel(in, m, c));
    }
  }
  return call;
}

TEST(CsvRecords, HandOverAgreesWithTheModelFromEveryStateAtEveryCut) {
  std::mt19937_64 rng(29);
  for (Dialect const& d : kDialects) {
    std::vector<std::string> inputs = RandomInputs(60, 24, d.delimiter * 5 + d.escape + d.relaxed);
    for (Case const& c : kCases)
      if (c.dialect == d) inputs.push_back(c.input);
    for (std::string const& in : inputs) {
      reference_csv::Result const m = reference_csv::Read(in, ModelDialect(d));
      std::uint64_t const firstFault = m.reason == records::kNoReason ? in.size() : m.fault;
      for (std::uint64_t k = 0; k <= firstFault; ++k) {
        RecordState const state = StateFromModel(in, m, k);
        for (std::uint64_t rangeEnd : {~std::uint64_t{0}, k + 1 + rng() % 6}) {
          for (std::uint64_t c = k; c <= in.size(); ++c) {
            ASSERT_EQ(FastCall(in, d, k, c, rangeEnd, state), ExpectedCall(in, m, k, c, rangeEnd))
                << "<" << Show(in) << "> relaxed " << d.relaxed << " from " << k << " {" << Observed(state) << "} cut "
                << c << " range end " << rangeEnd;
          }
        }
      }
    }
  }
}

// The model's states are the planner's: at every offset, summarized in
// pieces of every size and folded.
TEST(CsvRecords, ModelStatesAreThePlannersStates) {
  for (Dialect const& d : kDialects) {
    for (std::string const& in : RandomInputs(80, 30, d.delimiter + d.relaxed * 7 + d.escape)) {
      reference_csv::Result const m = reference_csv::Read(in, ModelDialect(d));
      for (std::uint64_t piece = 1; piece <= in.size(); ++piece) {
        RecordState planned = records::InitialState();
        for (std::uint64_t k = 0; k < in.size(); k += piece) {
          std::uint64_t const size = std::min<std::uint64_t>(piece, in.size() - k);
          plan::Summary summary;
          plan::Summarize(Bytes(in) + k, size, k, records::kCsv, d, summary);
          RecordState next;
          plan::Next(planned, summary, next);
          planned = next;
          ASSERT_EQ(Observed(planned), Observed(StateFromModel(in, m, k + size)))
              << "<" << Show(in) << "> relaxed " << d.relaxed << " piece " << piece;
        }
      }
    }
  }
}

namespace fast {

// CSV of the dialect over many 64-byte blocks: rows of plain, empty and
// quoted fields (some long, holding delimiters, doubled quotes and line
// breaks; escapes where the dialect has one), ended by LF, CRLF or CR, with
// blank lines; then `damage` bytes replaced by the dialect's special bytes.
std::string LongCsv(Dialect const& d, std::mt19937_64& rng, std::size_t size, int damage) {
  std::string const q(1, static_cast<char>(d.quote)), sep(1, static_cast<char>(d.delimiter));
  std::string t = rng() % 5 == 0 ? "\xEF\xBB\xBF" : "";
  while (t.size() < size) {
    int const fields = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) t += sep;
      switch (rng() % 7) {
        case 0: break;
        case 1: t += q + "a" + sep + "b" + q + q + "c\r\nd\n" + q; break;
        case 2: t += q + std::string(rng() % 150, 'z') + q + q + sep + "\n" + q; break;
        case 3: t += q + q; break;
        case 4:
          if (d.escape != 0) {
            t += "x" + std::string(1, static_cast<char>(d.escape)) + sep;
            break;
          }
          [[fallthrough]];
        default: t += std::string(rng() % 40, 'w'); break;
      }
    }
    t += std::vector<std::string>{"\n", "\r\n", "\r", "\n\n", "\r\n\r\n", "\n"}[rng() % 6];
  }
  std::string const specials = q + sep + "\n\r\\x";
  for (int k = 0; k < damage; ++k) t[rng() % t.size()] = specials[rng() % specials.size()];
  return t;
}

// The automaton's run over 64 bytes from s: begins, ends, the state after
// them (kDead at a fault).
records::csv::Block AutomatonRun(std::uint8_t const* p, std::uint8_t s, Dialect const& d) {
  using namespace records::csv;
  Classes const classes(d);
  Automaton const& a = AutomatonOf(d);
  Block b{true, 0, 0, s};
  for (int k = 0; k < 64 && b.end != kDead; ++k) {
    std::uint8_t const m = a.move[b.end][classes.of[p[k]]];
    if ((m & ~kStateBits) == kBegins) b.begins |= std::uint64_t{1} << k;
    if ((m & ~kStateBits) == kEnds) b.ends |= std::uint64_t{1} << k;
    b.end = m & kStateBits;
  }
  return b;
}

std::vector<Dialect> const kDialects = {S, R, SE, RE, TSV, SEMI};

// Where the fast path takes a block, it gives the automaton's run; and on
// well-formed CSV with no escape byte, from the exact state, it takes every
// block.
TEST(CsvFastPath, AgreesWithTheAutomatonAndTakesWellFormedBlocks) {
  using namespace records::csv;
  std::mt19937_64 rng(11);
  for (Dialect const& d : kDialects) {
    CsvPatterns const patterns(d.quote, d.delimiter, d.escape);
    int taken = 0, blocks = 0;
    for (int damage : {0, 0, 1, 3, 20, 200}) {
      std::string const in = LongCsv(d, rng, 3000, damage);
      // The exact state at every offset.
      Classes const classes(d);
      std::vector<std::uint8_t> exact(in.size() + 1, kDead);
      std::uint8_t s = kRecordStart;
      for (std::size_t i = 0; i < in.size(); ++i) {
        exact[i] = s;
        if (s != kDead) s = AutomatonOf(d).move[s][classes.of[Bytes(in)[i]]] & kStateBits;
      }
      for (std::size_t at = 0; at + 64 <= in.size(); ++at) {
        for (std::uint8_t from = 0; from <= kQuoteInQuoted; ++from) {
          Block const fast = FastBlock(Bytes(in) + at, from, patterns);
          Block const slow = AutomatonRun(Bytes(in) + at, from, d);
          if (fast.regular) {
            ASSERT_TRUE(slow.end != kDead && fast.begins == slow.begins && fast.ends == slow.ends &&
                        fast.end == slow.end)
                << "<" << Show(in.substr(at, 64)) << "> from " << int(from) << ": fast " << fast.begins << " "
                << fast.ends << " " << int(fast.end) << ", automaton " << slow.begins << " " << slow.ends << " "
                << int(slow.end);
          }
          if (from == exact[at] && damage == 0 && d.escape == 0) {
            ++blocks;
            taken += fast.regular;
          }
        }
      }
    }
    EXPECT_EQ(taken, blocks) << "relaxed " << d.relaxed << " delimiter " << int(d.delimiter);
  }
}

// Inputs over many blocks, whole and streamed in blocks of random sizes,
// against the model; the planner's fold over pieces of random sizes against
// the model's states; ranges from random offsets in the model's state, given
// bytes to random cuts, against what the model says they must answer.
TEST(CsvFastPath, LongInputsAgreeWithTheModel) {
  std::mt19937_64 rng(5);
  for (Dialect const& d : kDialects) {
    for (int damage : {0, 0, 1, 2, 5, 40}) {
      std::string const in = LongCsv(d, rng, 100 + rng() % 2000, damage);
      reference_csv::Result const m = reference_csv::Read(in, ModelDialect(d));
      Answer const expected = Model(in, d);
      ASSERT_EQ(Whole(in, d), expected) << "<" << Show(in) << "> relaxed " << d.relaxed;
      records::CountSink counted;
      records::RangeResult const r = records::RangeRecords(Bytes(in), in.size(), 0, ~std::uint64_t{0}, true,
                                                           records::kCsv, d, records::InitialState(), counted);
      ASSERT_EQ(counted.count, expected.records.size()) << "<" << Show(in) << "> relaxed " << d.relaxed;
      ASSERT_EQ(r.reason, expected.reason);
      for (int k = 0; k < 4; ++k) {
        std::size_t const block = 1 + rng() % 300;
        ASSERT_EQ(Streamed(in, d, block), expected)
            << "<" << Show(in) << "> relaxed " << d.relaxed << " block " << block;
      }
      for (std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{63}, std::uint64_t{64}, std::uint64_t{65},
                                  std::uint64_t{1} + rng() % 400}) {
        RecordState planned = records::InitialState();
        for (std::uint64_t k = 0; k < in.size(); k += piece) {
          std::uint64_t const size = std::min<std::uint64_t>(piece, in.size() - k);
          plan::Summary summary;
          plan::Summarize(Bytes(in) + k, size, k, records::kCsv, d, summary);
          RecordState next;
          plan::Next(planned, summary, next);
          planned = next;
          ASSERT_EQ(Observed(planned), Observed(StateFromModel(in, m, k + size)))
              << "<" << Show(in) << "> relaxed " << d.relaxed << " piece " << piece;
        }
      }
      std::uint64_t const firstFault = m.reason == records::kNoReason ? in.size() : m.fault;
      for (int t = 0; t < 300; ++t) {
        std::uint64_t const k = rng() % (firstFault + 1);
        std::uint64_t const c = k + rng() % (in.size() - k + 1);
        std::uint64_t const rangeEnd = t % 3 == 0 ? ~std::uint64_t{0} : k + 1 + rng() % 500;
        RecordState const state = StateFromModel(in, m, k);
        ASSERT_EQ(FastCall(in, d, k, c, rangeEnd, state), ExpectedCall(in, m, k, c, rangeEnd))
            << "<" << Show(in) << "> relaxed " << d.relaxed << " from " << k << " {" << Observed(state) << "} cut " << c
            << " range end " << rangeEnd;
      }
    }
  }
}

// A summary of a piece, from each state at its start, gives the state the
// automaton leaves byte by byte (kDead past a fault): pieces of long inputs
// at random offsets and sizes, where runs die, meet and go on alone.
TEST(CsvFastPath, SummariesAgreeWithTheAutomatonFromEveryState) {
  using namespace records::csv;
  std::mt19937_64 rng(17);
  for (Dialect const& d : kDialects) {
    Classes const classes(d);
    for (int damage : {0, 0, 2, 30}) {
      std::string const in = LongCsv(d, rng, 4000, damage);
      for (int t = 0; t < 40; ++t) {
        std::uint64_t const at = 3 + rng() % (in.size() - 3);
        std::uint64_t const size = rng() % std::min<std::uint64_t>(in.size() - at + 1, t % 2 == 0 ? 130 : 3000);
        Summary summary;
        Summarize(Bytes(in) + at, size, at, d, summary);
        for (std::uint8_t from = 0; from < kStates; ++from) {
          std::uint8_t s = from;
          for (std::uint64_t k = 0; k < size && s != kDead; ++k)
            s = AutomatonOf(d).move[s][classes.of[Bytes(in)[at + k]]] & kStateBits;
          ASSERT_EQ(int(summary.end[from]), int(s))
              << "<" << Show(in.substr(at, size)) << "> from " << int(from) << " relaxed " << d.relaxed;
        }
      }
    }
  }
}

}  // namespace fast

}  // namespace
