// libnewline_parallel through its C interface: the parallel answers equal the
// sequential one (threads = 1) for every thread count, for every piece size of
// the planning steps (down to one byte) and for streamed blocks, on valid and
// damaged documents; serialized summaries and states round-trip; the library
// exports exactly its documented functions. The suite's name matches the
// Threads tests that also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json_gen.h"
#include "newline_parallel.h"
#include "sweep.h"

namespace {

using newline_test::kSweepStride;
using newline_test::SweepStart;

// Reason and fault keep their defaults unless a run ends in NLP_MALFORMED, so two runs that end
// well compare equal whatever their nlp_error holds. The records found before a fault are part of
// the comparison too.
struct Answer {
  std::vector<std::uint64_t> starts, lengths;
  std::int32_t status = NLP_OK;
  std::int32_t reason = NLP_REASON_NONE;
  std::uint64_t fault = 0;
  bool operator==(Answer const& o) const {
    return starts == o.starts && lengths == o.lengths && status == o.status && reason == o.reason && fault == o.fault;
  }
};

// GoogleTest prints both sides of a failed comparison through this. It stops after eight records,
// so a failure on an input with many records stays readable.
std::ostream& operator<<(std::ostream& os, Answer const& a) {
  os << a.starts.size() << " records, status " << a.status << " reason " << a.reason << " at " << a.fault;
  for (std::size_t i = 0; i < a.starts.size() && i < 8; ++i) os << " [" << a.starts[i] << "+" << a.lengths[i] << "]";
  return os;
}

// The pointer points into s and lives only as long as it. A temporary, as in Bytes("xyz"), lasts
// until the end of the full expression, which covers the library call it is passed to.
std::uint8_t const* Bytes(std::string const& s) { return reinterpret_cast<std::uint8_t const*>(s.data()); }

// nlp_options_init comes first, so that every field not set here holds the library's default.
// Setting a field before it would risk having it overwritten.
nlp_options Options(std::int32_t format, std::uint32_t threads) {
  nlp_options o;
  nlp_options_init(&o);
  o.format = format;
  o.threads = threads;
  return o;
}

// The options of a format, or of CSV in a dialect.
Answer Find(std::string const& in, nlp_options o, std::uint32_t threads) {
  // The options are a copy and the argument wins over their own thread count, so a caller can
  // reuse one set of options for every count.
  o.threads = threads;
  nlp_index* index = nullptr;
  nlp_error e{};
  Answer a;
  // An index is expected for a malformed input as well: it holds the records before the fault,
  // which are read below whatever the status.
  a.status = nlp_find_records(Bytes(in), in.size(), &o, &index, &e);
  EXPECT_NE(index, nullptr);
  std::uint64_t n = nlp_index_count(index);
  // The arrays belong to the index, so they are copied out before nlp_index_free.
  a.starts.assign(nlp_index_starts(index), nlp_index_starts(index) + n);
  a.lengths.assign(nlp_index_lengths(index), nlp_index_lengths(index) + n);
  nlp_index_free(index);
  if (a.status == NLP_MALFORMED) {
    a.reason = e.reason;
    a.fault = e.offset;
  }
  // The error carries the same status as the return value, also when the call succeeds.
  EXPECT_EQ(e.status, a.status);
  return a;
}

Answer Find(std::string const& in, std::int32_t format, std::uint32_t threads) {
  return Find(in, Options(format, threads), threads);
}

// Two calls: the first passes no buffer, is refused with NLP_INVALID_ARGUMENT and still reports
// the size needed; the second fills a string of exactly that size.
std::string Serialized(nlp_summary const* s) {
  std::uint64_t size = 0;
  EXPECT_EQ(nlp_summary_serialize(s, nullptr, 0, &size), NLP_INVALID_ARGUMENT);
  std::string out(size, '\0');
  EXPECT_EQ(nlp_summary_serialize(s, reinterpret_cast<std::uint8_t*>(out.data()), size, &size), NLP_OK);
  return out;
}
// The same two-call protocol for a state.
std::string Serialized(nlp_state const* s) {
  std::uint64_t size = 0;
  EXPECT_EQ(nlp_state_serialize(s, nullptr, 0, &size), NLP_INVALID_ARGUMENT);
  std::string out(size, '\0');
  EXPECT_EQ(nlp_state_serialize(s, reinterpret_cast<std::uint8_t*>(out.data()), size, &size), NLP_OK);
  return out;
}

// The planning steps with pieces of `piece` bytes; with `roundTrip` every
// summary and state travels through its serialized form, and the states come
// from the one-step fold instead of nlp_combine.
Answer Planned(std::string const& in, nlp_options o, std::uint64_t piece, bool roundTrip) {
  // One thread per call, so that the cuts tested are those made here and not any the library would
  // choose.
  o.threads = 1;
  std::vector<std::uint64_t> bounds;
  // Five bytes in pieces of 2 give the bounds 0, 2, 4 and then 5, so three pieces, the last one
  // shorter. The piece size must not be 0, or this loop would not advance.
  for (std::uint64_t b = 0; b < in.size(); b += piece) bounds.push_back(b);
  // An empty input still gets one piece, [0, 0), so that there is a state to start from and a
  // range to read.
  if (bounds.empty()) bounds.push_back(0);
  bounds.push_back(in.size());
  std::size_t pieces = bounds.size() - 1;
  std::vector<nlp_summary*> summaries(pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    // Each summary is made from its own bytes and their absolute offset alone, with nothing known
    // about the bytes before them. This is what lets pieces be summarized in any order.
    EXPECT_EQ(nlp_summarize(Bytes(in) + bounds[k], bounds[k + 1] - bounds[k], bounds[k], &o, &summaries[k], nullptr),
              NLP_OK);
    if (roundTrip) {
      std::string bytes = Serialized(summaries[k]);
      // The original is freed before its bytes are read back, and the copy takes its slot, so the
      // loop at the end frees exactly one summary for each piece.
      nlp_summary_free(summaries[k]);
      EXPECT_EQ(nlp_summary_deserialize(Bytes(bytes), bytes.size(), &summaries[k], nullptr), NLP_OK);
      // Serializing the copy again must give the same bytes, which shows a field lost on the way
      // even if no record depends on it.
      EXPECT_EQ(Serialized(summaries[k]), bytes);
    }
  }
  // states[k] is the state at bounds[k], after all pieces before k. The last piece's summary is
  // therefore not needed by the fold below: nothing starts after it.
  std::vector<nlp_state*> states(pieces);
  if (roundTrip) {
    EXPECT_EQ(nlp_state_initial(&o, &states[0], nullptr), NLP_OK);
    for (std::size_t k = 1; k < pieces; ++k) {
      nlp_state* next = nullptr;
      // The fold has to run in order, since each state is built from the one before it, which here
      // has itself been through its serialized form.
      EXPECT_EQ(nlp_state_next(states[k - 1], summaries[k - 1], &next, nullptr), NLP_OK);
      std::string bytes = Serialized(next);
      nlp_state_free(next);
      EXPECT_EQ(nlp_state_deserialize(Bytes(bytes), bytes.size(), &states[k], nullptr), NLP_OK);
      EXPECT_EQ(Serialized(states[k]), bytes);
    }
  } else {
    // Fills all the states in one call, one for each summary, the first being the state at the
    // start of the input.
    EXPECT_EQ(nlp_combine(summaries.data(), pieces, states.data(), nullptr), NLP_OK);
  }
  Answer a;
  for (std::size_t k = 0; k < pieces; ++k) {
    EXPECT_EQ(nlp_state_offset(states[k]), bounds[k]);
    nlp_index* index = nullptr;
    nlp_error e{};
    // The range [bounds[k], bounds[k + 1]) selects the records by where they start, but the bytes
    // given run to the end of the input, because a record may end many pieces later. The 1 says
    // that no bytes follow those given.
    std::int32_t status = nlp_records_in_range(Bytes(in) + bounds[k], in.size() - bounds[k], bounds[k], bounds[k + 1],
                                               1, states[k], &o, &index, &e);
    std::uint64_t n = nlp_index_count(index);
    // Appending in piece order gives the records in input order. A record reported by two ranges,
    // or by none, would show up here as a difference from the sequential answer.
    a.starts.insert(a.starts.end(), nlp_index_starts(index), nlp_index_starts(index) + n);
    a.lengths.insert(a.lengths.end(), nlp_index_lengths(index), nlp_index_lengths(index) + n);
    nlp_index_free(index);
    EXPECT_TRUE(status == NLP_OK || status == NLP_MALFORMED) << status;
    if (status == NLP_MALFORMED) {
      a.status = status;
      a.reason = e.reason;
      a.fault = e.offset;
      // The sequential reader stops at its first fault, so the pieces after it are not read. The
      // break still reaches the frees below, which also release the summaries and states of the
      // pieces left out.
      break;
    }
  }
  for (nlp_summary* s : summaries) nlp_summary_free(s);
  for (nlp_state* s : states) nlp_state_free(s);
  return a;
}

Answer Planned(std::string const& in, std::int32_t format, std::uint64_t piece, bool roundTrip) {
  return Planned(in, Options(format, 1), piece, roundTrip);
}

// One range over the whole input, read in blocks through the resume protocol.
Answer Streamed(std::string const& in, nlp_options o, std::uint64_t block) {
  o.threads = 1;
  nlp_state* state = nullptr;
  EXPECT_EQ(nlp_state_initial(&o, &state, nullptr), NLP_OK);
  Answer a;
  // from is the offset of the first byte handed to the next call and have is the end of the bytes
  // read so far. Only have grows by blocks; from moves when the library says where to resume.
  std::uint64_t from = 0, have = 0;
  for (;;) {
    // Ten bytes in blocks of 4 make have 4, 8 and 10, and the third call is the final one. An
    // empty input is final at once, with no bytes.
    have = std::min<std::uint64_t>(in.size(), have + block);
    bool final = have == in.size();
    nlp_index* index = nullptr;
    nlp_error e{};
    // The range end UINT64_MAX leaves the range open, so only the end of the input or a fault
    // finishes it. The bytes start at from, so those of an unfinished record are handed over again
    // together with the new block.
    std::int32_t status =
        nlp_records_in_range(Bytes(in) + from, have - from, from, UINT64_MAX, final, state, &o, &index, &e);
    std::uint64_t n = nlp_index_count(index);
    // The records of a call that needs more bytes are kept: the resumed call goes on after them
    // and does not report them again.
    a.starts.insert(a.starts.end(), nlp_index_starts(index), nlp_index_starts(index) + n);
    a.lengths.insert(a.lengths.end(), nlp_index_lengths(index), nlp_index_lengths(index) + n);
    if (status == NLP_NEED_MORE) {
      // Once every byte has been given, the reader has to come to an end and may not ask for more.
      EXPECT_FALSE(final);
      nlp_state* next = nullptr;
      // The resume point and its state are taken from the index, so the index is freed only
      // afterwards. The new state replaces the old one, which is freed here, so one state is alive
      // at a time.
      EXPECT_EQ(nlp_index_resume(index, &from, &next, nullptr), NLP_OK);
      nlp_state_free(state);
      state = next;
      nlp_index_free(index);
      continue;
    }
    nlp_index_free(index);
    if (status == NLP_MALFORMED) {
      a.status = status;
      a.reason = e.reason;
      a.fault = e.offset;
    }
    break;
  }
  nlp_state_free(state);
  return a;
}

Answer Streamed(std::string const& in, std::int32_t format, std::uint64_t block) {
  return Streamed(in, Options(format, 1), block);
}

// The same, counted by nlp_count_in_range: the number of records, and the
// status, reason and offset of the end, in an Answer without records.
Answer StreamedCount(std::string const& in, nlp_options o, std::uint64_t block, std::uint64_t& count) {
  o.threads = 1;
  nlp_state* state = nullptr;
  EXPECT_EQ(nlp_state_initial(&o, &state, nullptr), NLP_OK);
  Answer a;
  // The count is summed over the calls, so it has to start from zero whatever the caller passed
  // in.
  count = 0;
  std::uint64_t from = 0, have = 0;
  for (;;) {
    have = std::min<std::uint64_t>(in.size(), have + block);
    bool final = have == in.size();
    nlp_index* index = nullptr;
    nlp_error e{};
    std::uint64_t n = 0;
    std::int32_t status =
        nlp_count_in_range(Bytes(in) + from, have - from, from, UINT64_MAX, final, state, &o, &n, &index, &e);
    // The index of a counting call holds no records. It is still returned, because
    // nlp_index_resume needs it for the place to go on from.
    EXPECT_EQ(nlp_index_count(index), 0u);
    // n covers this call alone, not the calls before it.
    count += n;
    if (status == NLP_NEED_MORE) {
      EXPECT_FALSE(final);
      nlp_state* next = nullptr;
      EXPECT_EQ(nlp_index_resume(index, &from, &next, nullptr), NLP_OK);
      nlp_state_free(state);
      state = next;
      nlp_index_free(index);
      continue;
    }
    nlp_index_free(index);
    if (status == NLP_MALFORMED) {
      a.status = status;
      a.reason = e.reason;
      a.fault = e.offset;
    }
    break;
  }
  nlp_state_free(state);
  return a;
}

Answer StreamedCount(std::string const& in, std::int32_t format, std::uint64_t block, std::uint64_t& count) {
  return StreamedCount(in, Options(format, 1), block, count);
}

// Documents of every format: valid ones from the generator and real-looking
// files, then each damaged in a few ways.
struct Doc {
  std::int32_t format;
  std::string text;
};

// Gives five documents for each seed and eleven fixed ones: four files and seven literals.
// Documents(4) thus has 31 and Documents(6) has 41. Everything depends on the seed alone, so a
// failure can be repeated.
std::vector<Doc> Documents(int seeds) {
  std::vector<Doc> docs;
  for (int seed = 0; seed < seeds; ++seed) {
    newline_test::JsonGenerator::Style pretty;
    pretty.pretty = true;
    // Odd seeds use CRLF line ends, so both kinds are covered as soon as there are two seeds.
    pretty.crlf = seed % 2 == 1;
    newline_test::JsonGenerator gen(static_cast<std::uint64_t>(seed));
    newline_test::JsonGenerator prettyGen(static_cast<std::uint64_t>(seed) + 1000, pretty);
    docs.push_back({NLP_FORMAT_ARRAY, gen.ArrayOf(3 + seed % 4, seed % 3 == 0)});
    docs.push_back({NLP_FORMAT_ARRAY, prettyGen.ArrayOf(2 + seed % 3, true)});
    std::string lines, stream;
    for (int i = 0; i < 3; ++i) {
      // The middle one of the three lines ends with CRLF and the others with LF, so one document
      // mixes both. In the stream below, the middle value is followed by a space instead.
      lines += gen.Value() + (i % 2 ? "\r\n" : "\n");
      stream += prettyGen.Value() + (i % 2 ? " " : "\n");
    }
    docs.push_back({NLP_FORMAT_JSONL, lines});
    docs.push_back({NLP_FORMAT_JSON, stream});
    // The same text as the JSON Lines document, now read as plain lines.
    docs.push_back({NLP_FORMAT_LINES, lines});
  }
  for (char const* name : {"sample-array.json", "sample-doc.json", "sample.jsonl", "sample.txt"}) {
    // Binary mode keeps the bytes as they are in the file, so the offsets count the real line
    // ends.
    std::ifstream file(std::string(NEWLINE_SOURCE_DIR) + "/examples/data/" + name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty()) << name;
    std::int32_t format = NLP_FORMAT_LINES;
    // The search also matches "sample.jsonl", so the format of three files is detected and only
    // sample.txt keeps NLP_FORMAT_LINES.
    if (std::string(name).find(".json") != std::string::npos) {
      EXPECT_EQ(nlp_detect_format(Bytes(text), text.size(), 1, &format), NLP_OK);
    }
    docs.push_back({format, text});
  }
  // A byte order mark before the bracket, then strings that end in backslashes: the first holds an
  // escaped backslash and an escaped quote, the second only an escaped backslash, so the quote
  // after it closes the string.
  docs.push_back({NLP_FORMAT_ARRAY, "\xEF\xBB\xBF[\"\\\\\\\"\", \"\\\\\", [[[{\"a\":[]}]]], -0.5e+7]\n"});
  // The literal is split after the mark because a hex escape takes every hex digit that follows:
  // joined up, the 1 would become part of the escape. The values touch each other in places, so a
  // value's end has to be found without a separator.
  docs.push_back({NLP_FORMAT_JSON,
                  "\xEF\xBB\xBF"
                  "1 2 {\"a\":\"}\"}[\"\\\"\"]\"x\"true"});
  docs.push_back({NLP_FORMAT_JSONL, "\xEF\xBB\xBF{\"a\":\"\\\\\"}\n\n   [1]  \n"});
  // Bytes that would continue a byte order mark, where the input does not start with one.
  docs.push_back({NLP_FORMAT_LINES,
                  "\n\xBB\xBF"
                  "a\n\xBB\n"});
  docs.push_back({NLP_FORMAT_JSONL, "\n\xBB\xBF\n{}\n"});
  docs.push_back({NLP_FORMAT_JSON, " \xBB\xBF 1"});
  docs.push_back({NLP_FORMAT_ARRAY, "[\xBB]"});
  return docs;
}

// Six copies with one byte replaced, each by another character that matters to JSON structure, and
// one copy cut short. A replacement can hit a byte that already has that value, so a copy may
// equal the original.
std::vector<Doc> Damaged(Doc const& d, std::uint64_t seed) {
  std::vector<Doc> out;
  std::mt19937_64 rng(seed);
  // The positions are taken modulo the length, which must not be zero.
  if (d.text.empty()) return out;
  for (char c : std::string("\"\\]}[{")) {
    std::string t = d.text;
    t[rng() % t.size()] = c;
    out.push_back({d.format, t});
  }
  // The length is between 0 and one less than the original's, so at least the last byte is missing
  // and the copy can be empty.
  out.push_back({d.format, d.text.substr(0, rng() % d.text.size())});
  return out;
}

TEST(ParallelThreads, EveryThreadCountGivesTheSequentialAnswer) {
  // Counts the sweeps, so that SweepStart gets a new turn for each document and the values tried
  // can differ from one to the next.
  std::uint64_t turn = 0;
  for (Doc const& doc : Documents(4)) {
    // The length serves as the seed, so the damage is the same in every run.
    std::vector<Doc> all = Damaged(doc, doc.text.size());
    all.push_back(doc);
    for (Doc const& d : all) {
      Answer sequential = Find(d.text, d.format, 1);
      for (std::uint64_t t = SweepStart(2, turn++); t <= 16; t += kSweepStride)
        ASSERT_EQ(Find(d.text, d.format, static_cast<std::uint32_t>(t)), sequential) << d.text << " threads " << t;
      // Counting takes its own path through the interface, without an index. It has to give the
      // same status and, for a malformed input, the number of records before the fault.
      nlp_options o = Options(d.format, 7);
      std::uint64_t count = 0;
      nlp_error e{};
      EXPECT_EQ(nlp_count(Bytes(d.text), d.text.size(), &o, &count, &e), sequential.status);
      EXPECT_EQ(count, sequential.starts.size());
    }
  }
}

// A first line long enough to be planned as an array before its format is
// known: the format, the records and the fault of the detection on its own.
TEST(ParallelThreads, OneLineArraysOfMegabytesDecideTheirFormatFromThePlan) {
  newline_test::JsonGenerator gen(11);
  // The body is left open and grows past 3 MiB without a line break added between its elements.
  // Each input below then closes it, or fails to, in its own way.
  std::string body = "[";
  while (body.size() < (std::size_t{3} << 20)) body += (body.size() > 1 ? "," : "") + gen.ArrayOf(3, false);
  std::string const array = body + "]";
  // A comma in the second half of the array, far from both ends: the changes made there are
  // reached only after more than a megabyte.
  std::size_t const middle = array.find(',', array.size() / 2);
  std::vector<std::string> inputs = {
      array + "\n",
      "\xEF\xBB\xBF \t" + array,
      array + " [1] 2",                                              // a stream of values
      array.substr(0, middle) + "\n" + array.substr(middle) + " 1",  // a line break first: an array
      array + " x",
      array.substr(0, array.size() - 1),                                 // never closes
      array.substr(0, middle) + "}" + array.substr(middle + 1),          // a close of the wrong kind
      array.substr(0, middle) + "\\" + array.substr(middle + 1) + " 1",  // a backslash outside strings
      "[\"" + std::string(3 << 20, 'a') + "\"] [2]",                     // one string of megabytes
  };
  for (std::string const& in : inputs) {
    // The inputs are megabytes long, so a failure names them by their first 20 and last 10 bytes.
    std::string const what = in.substr(0, 20) + "..." + in.substr(in.size() - 10);
    std::int32_t expected = -1;
    // Detection on its own fixes the format expected. The runs with NLP_FORMAT_AUTO must then
    // agree with a sequential run that is told this format.
    ASSERT_EQ(nlp_detect_format(Bytes(in), in.size(), 1, &expected), NLP_OK);
    Answer const sequential = Find(in, expected, 1);
    for (std::uint32_t t : {2u, 5u, 16u})
      ASSERT_EQ(Find(in, NLP_FORMAT_AUTO, t), sequential) << what << " threads " << t;
    // The same from summaries made as an array, the last one cut short as recsplit makes it.
    nlp_options o = Options(NLP_FORMAT_ARRAY, 4);
    // 65536 is a power of two and 999999 is not, so the cuts fall at unrelated places. With 4 MiB,
    // the input made of one long string (3145736 bytes) has a single summary, and the swap below
    // is passed over.
    for (std::uint64_t piece : {std::uint64_t{65536}, std::uint64_t{999999}, std::uint64_t{4} << 20}) {
      std::vector<nlp_summary*> summaries;
      for (std::uint64_t b = 0; b < in.size(); b += piece) {
        // The last summary covers no bytes, only its offset. For 3145736 bytes in pieces of 999999
        // the ranges start at 0, 999999, 1999998 and 2999997; the last would reach the end, so its
        // size is 0 and the detection has to read those bytes itself.
        std::uint64_t const size = b + piece < in.size() ? piece : 0;
        // The slot is added first and then filled in place. Its address stays valid because
        // nothing is added to the vector during the call.
        summaries.push_back(nullptr);
        ASSERT_EQ(nlp_summarize(Bytes(in) + b, size, b, &o, &summaries.back(), nullptr), NLP_OK);
      }
      std::int32_t format = -1;
      EXPECT_EQ(nlp_detect_format_planned(Bytes(in), in.size(), summaries.data(), summaries.size(), &o, &format),
                NLP_OK);
      EXPECT_EQ(format, expected) << what << " piece " << piece;
      if (summaries.size() > 1) {  // ranges that do not follow each other
        // After the swap the first summary no longer starts where the input does. The loop below
        // frees them all, whatever their order.
        std::swap(summaries[0], summaries[1]);
        EXPECT_EQ(nlp_detect_format_planned(Bytes(in), in.size(), summaries.data(), summaries.size(), &o, &format),
                  NLP_INVALID_ARGUMENT);
      }
      for (nlp_summary* s : summaries) nlp_summary_free(s);
    }
  }
}

TEST(ParallelThreads, EveryPieceSizeAndBlockSizeGivesTheSequentialAnswer) {
  std::uint64_t turn = 0;
  for (Doc const& doc : Documents(6)) {
    std::vector<Doc> all = Damaged(doc, doc.text.size() + 1);
    all.push_back(doc);
    for (Doc const& d : all) {
      Answer sequential = Find(d.text, d.format, 1);
      // The same number serves as piece size for the planned run and as block size for the
      // streamed one. Small values put a cut inside strings, escapes and line ends.
      for (std::uint64_t piece = SweepStart(1, turn++); piece <= d.text.size(); piece += kSweepStride) {
        // Sizes 1, 6, 11 and so on go through the serialized forms and nlp_state_next, the others
        // through nlp_combine. Size 1 is among the former, so a state between any two bytes of the
        // document is serialized.
        ASSERT_EQ(Planned(d.text, d.format, piece, piece % 5 == 1), sequential) << d.text << " piece " << piece;
        ASSERT_EQ(Streamed(d.text, d.format, piece), sequential) << d.text << " block " << piece;
      }
    }
  }
}

TEST(ParallelThreads, CountsInRangeAreTheRecordsInEveryBlockSize) {
  std::uint64_t turn = 0;
  for (Doc const& doc : Documents(6)) {
    std::vector<Doc> all = Damaged(doc, doc.text.size() + 1);
    all.push_back(doc);
    for (Doc const& d : all) {
      Answer sequential = Find(d.text, d.format, 1);
      // The number is kept before the lists are emptied. StreamedCount returns an Answer without
      // records, so the rest of the sequential answer can then be compared as a whole.
      std::uint64_t const records = sequential.starts.size();
      sequential.starts.clear();
      sequential.lengths.clear();
      for (std::uint64_t block = SweepStart(1, turn++); block <= d.text.size(); block += kSweepStride) {
        std::uint64_t count = 0;
        ASSERT_EQ(StreamedCount(d.text, d.format, block, count), sequential) << d.text << " block " << block;
        ASSERT_EQ(count, records) << d.text << " block " << block;
      }
    }
  }
}

TEST(ParallelThreads, LongStringsBackslashRunsAndDeepNestingAcrossPieces) {
  // 301 backslashes are 150 pairs and one left over, which escapes the quote after the run. With
  // one more they are 151 pairs, and the quote closes the string.
  std::string run(301, '\\');
  // The run starts at offset 2 of the array, so with pieces of 100 bytes the piece [100, 200)
  // holds nothing but backslashes. Whether its first one is escaped depends on the pieces before
  // it. In the nested documents a piece can likewise hold only opening or only closing brackets.
  std::vector<Doc> docs = {
      {NLP_FORMAT_ARRAY, "[\"" + std::string(5000, 'x') + "\\\"]\",1]"},
      {NLP_FORMAT_ARRAY, "[\"" + run + "\"\", 2]"},  // an odd run: the quote after it is escaped
      {NLP_FORMAT_ARRAY, "[\"" + run + "\\\", 2]"},  // an even run
      {NLP_FORMAT_ARRAY, "[" + std::string(3000, '[') + std::string(3000, ']') + ",{}]"},
      {NLP_FORMAT_JSON, std::string(3000, '{') + std::string(3000, '}')},
      {NLP_FORMAT_JSON, std::string(3000, ' ') + "123456789" + std::string(3000, ' ') + "\"" + run + "\\\" 7"},
  };
  for (Doc const& d : docs) {
    Answer sequential = Find(d.text, d.format, 1);
    // From one byte, with thousands of summaries to combine, to 4096, where the long string and
    // the nested documents still span two pieces.
    for (std::uint64_t piece : {1, 2, 3, 7, 64, 100, 1000, 4096})
      ASSERT_EQ(Planned(d.text, d.format, piece, false), sequential) << d.text.substr(0, 40) << " piece " << piece;
    for (std::uint32_t t : {2, 3, 15, 16}) ASSERT_EQ(Find(d.text, d.format, t), sequential);
  }
}

TEST(ParallelThreads, AMillionLevelsDeepAndARecordLongerThanEveryPiece) {
  std::size_t const deep = 1000000;
  // The outer array has three elements: 1, the nest and 2. The nest starts at offset 3 and is
  // 2000005 bytes long, so every cut between threads falls inside that one record.
  std::string in = "[1,[" + std::string(deep, '[') + "\"x\"" + std::string(deep, ']') + "],2]";
  Answer sequential = Find(in, NLP_FORMAT_ARRAY, 1);
  ASSERT_EQ(sequential.starts.size(), 3u);
  EXPECT_EQ(sequential.status, NLP_OK);
  for (std::uint32_t t : {2, 15}) EXPECT_EQ(Find(in, NLP_FORMAT_ARRAY, t), sequential);
  // The text has 2000011 bytes, so this is offset 1000008. The string in the middle ends at
  // 1000006, which makes the changed byte the second closing bracket: a brace where an array has
  // to close.
  in[in.size() / 2 + 3] = '}';  // a mismatch deep inside
  sequential = Find(in, NLP_FORMAT_ARRAY, 1);
  EXPECT_EQ(sequential.status, NLP_MALFORMED);
  for (std::uint32_t t : {2, 15}) EXPECT_EQ(Find(in, NLP_FORMAT_ARRAY, t), sequential);
}

TEST(ParallelThreads, CutsAreRecordStarts) {
  newline_test::JsonGenerator gen(7);
  std::string valid = gen.ArrayOf(200);
  std::string damaged = valid;
  // The extra bracket, two thirds of the way in, gives a second input whose cuts may have to stop
  // at a fault instead of the input's end.
  damaged[damaged.size() * 2 / 3] = ']';
  for (std::string const& in : {valid, damaged}) {
    Answer all = Find(in, NLP_FORMAT_ARRAY, 1);
    // Where a cut goes when no record starts at or after its target: the end of the input, or the
    // fault if there is one.
    std::uint64_t end = all.status == NLP_OK ? in.size() : all.fault;
    for (std::uint32_t threads : {1, 4, 16}) {
      for (std::uint64_t parts : {1, 2, 3, 8, 1000}) {
        // n parts have n + 1 cuts, counting both ends. With 1000 parts, targets can be closer
        // together than records, and several cuts then fall on the same start.
        std::vector<std::uint64_t> cuts(parts + 1);
        // The format is left to be detected, while the records compared with were found as an
        // array.
        nlp_options o = Options(NLP_FORMAT_AUTO, threads);
        // The status is that of the full search. The cuts are checked below even when it reports a
        // fault, so they are written in that case as well.
        ASSERT_EQ(nlp_cut(Bytes(in), in.size(), &o, parts, cuts.data(), nullptr), all.status);
        EXPECT_EQ(cuts[0], 0u);
        // The last cut is the size of the input even after a fault; only the cuts between the ends
        // stop at the fault.
        EXPECT_EQ(cuts[parts], in.size());
        for (std::uint64_t i = 1; i < parts; ++i) {
          // For 1000 bytes in 3 parts the targets are 333 and 666. Each cut moves forward from its
          // target to the next record start, and a record that starts exactly there is taken.
          std::uint64_t target = in.size() * i / parts;
          auto it = std::lower_bound(all.starts.begin(), all.starts.end(), target);
          ASSERT_EQ(cuts[i], it == all.starts.end() ? end : *it) << threads << " threads, part " << i << "/" << parts;
        }
      }
    }
  }
}

// A range that runs to the end of the input from a state inside an element
// (a string, an object, a nested array, a number) reports the end-of-input
// fault the sequential reader gives, also with no bytes left: from every
// state of the input, each folded from one summary of the bytes before it.
// (A JSON Lines state holds no more than the last byte before it: a range
// that starts inside a line leaves that line to the range it starts in.)
TEST(ParallelThreads, RangesToTheEndFromEveryStateGiveTheSequentialFault) {
  struct Case {
    std::int32_t format;
    std::string text;
    std::int32_t status, reason;
    std::uint64_t offset;
  };
  // An end-of-input fault lies just after the last byte, so its offset is the length of the text:
  // 6 for the six bytes of [1,"ab. A number at the very end is complete in a stream of values, as
  // in {} 12, but not in [12, where the bracket is still open.
  std::vector<Case> const cases = {
      {NLP_FORMAT_ARRAY, "[{\"a\":1", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 7},
      {NLP_FORMAT_ARRAY, "[1,\"ab", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 6},
      {NLP_FORMAT_ARRAY, "[\"a\\", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 4},
      {NLP_FORMAT_ARRAY, "[[1,[]", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 6},
      {NLP_FORMAT_ARRAY, "[1,", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 3},
      {NLP_FORMAT_ARRAY, "[12", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 3},
      {NLP_FORMAT_ARRAY, "[1] ", NLP_OK, NLP_REASON_NONE, 0},
      {NLP_FORMAT_JSON, "{\"a\":[1", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 7},
      {NLP_FORMAT_JSON, "1 \"abc", NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 6},
      {NLP_FORMAT_JSON, "{} 12", NLP_OK, NLP_REASON_NONE, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    Answer sequential = Find(c.text, c.format, 1);
    EXPECT_EQ(sequential.status, c.status);
    EXPECT_EQ(sequential.reason, c.reason);
    EXPECT_EQ(sequential.fault, c.offset);
    nlp_options o = Options(c.format, 1);
    // k runs up to and including the length. In the last round the range has no bytes, so the
    // fault has to come from the state alone.
    for (std::uint64_t k = 0; k <= c.text.size(); ++k) {
      nlp_state* initial = nullptr;
      ASSERT_EQ(nlp_state_initial(&o, &initial, nullptr), NLP_OK);
      nlp_summary* before = nullptr;
      // For k = 0 this is the summary of an empty range, and the state after it is still at the
      // start of the input.
      ASSERT_EQ(nlp_summarize(Bytes(c.text), k, 0, &o, &before, nullptr), NLP_OK);
      nlp_state* state = nullptr;
      ASSERT_EQ(nlp_state_next(initial, before, &state, nullptr), NLP_OK);
      nlp_index* index = nullptr;
      nlp_error e{};
      std::int32_t status =
          nlp_records_in_range(Bytes(c.text) + k, c.text.size() - k, k, UINT64_MAX, 1, state, &o, &index, &e);
      EXPECT_EQ(status, c.status) << "from " << k;
      // The error is compared directly, also for the two texts without a fault: there it has to
      // hold NLP_REASON_NONE and offset 0.
      EXPECT_EQ(e.reason, c.reason) << "from " << k;
      // The offset counts from the start of the input, although the call sees only the bytes from
      // k on.
      EXPECT_EQ(e.offset, c.offset) << "from " << k;
      nlp_index_free(index);
      nlp_state_free(state);
      nlp_summary_free(before);
      nlp_state_free(initial);
    }
  }
}

TEST(ParallelThreads, OffsetsBeyondFourGiB) {
  nlp_options o = Options(NLP_FORMAT_JSONL, 1);
  nlp_state* initial = nullptr;
  ASSERT_EQ(nlp_state_initial(&o, &initial, nullptr), NLP_OK);
  // The bytes of a real state are the pattern to patch, so the format and the other fields are
  // already right.
  std::string bytes = Serialized(initial);
  nlp_state_free(initial);
  // A state just after a line break at 5 GiB: patch offset, prev and bom.
  std::uint64_t const far = std::uint64_t{5} << 30;
  std::string text = "{\"a\":1}\n[2]\n";
  nlp_summary* summary = nullptr;
  // The first 8 bytes are the object and its line break, placed so that they end exactly at 5 GiB.
  ASSERT_EQ(nlp_summarize(Bytes(text), 8, far - 8, &o, &summary, nullptr), NLP_OK);
  // The offset is stored low byte first in bytes 6 to 13. It is set to 8 below 5 GiB, where the
  // summary starts, so the two join and the state after them is at 5 GiB.
  for (int i = 0; i < 8; ++i) bytes[6 + i] = static_cast<char>((far - 8) >> (8 * i));
  bytes[5] = 3;  // the byte order mark question is settled
  nlp_state* before = nullptr;
  ASSERT_EQ(nlp_state_deserialize(Bytes(bytes), bytes.size(), &before, nullptr), NLP_OK);
  nlp_state* at = nullptr;
  ASSERT_EQ(nlp_state_next(before, summary, &at, nullptr), NLP_OK);
  EXPECT_EQ(nlp_state_offset(at), far);
  nlp_index* index = nullptr;
  // The four bytes left are [2] and its line break. The record has the absolute offset as its
  // start and length 3, without the line break.
  ASSERT_EQ(nlp_records_in_range(Bytes(text) + 8, 4, far, UINT64_MAX, 1, at, &o, &index, nullptr), NLP_OK);
  ASSERT_EQ(nlp_index_count(index), 1u);
  EXPECT_EQ(nlp_index_starts(index)[0], far);
  EXPECT_EQ(nlp_index_lengths(index)[0], 3u);
  nlp_index_free(index);
  nlp_state_free(at);
  nlp_state_free(before);
  nlp_summary_free(summary);
}

// CSV in a dialect.
nlp_options Csv(char delimiter, char escape, bool relaxed) {
  // The quote character keeps the default of nlp_options_init; CsvDocuments reads it from the
  // options. An escape of 0 means that the dialect has none.
  nlp_options o = Options(NLP_FORMAT_CSV, 1);
  o.csv_delimiter = static_cast<std::uint8_t>(delimiter);
  o.csv_escape = static_cast<std::uint8_t>(escape);
  o.csv_flags = relaxed ? NLP_CSV_RELAXED : 0;
  return o;
}

std::vector<nlp_options> Dialects() {
  // The comma with and without an escape, each strict and relaxed, and a strict tab dialect
  // without an escape.
  return {Csv(',', 0, false), Csv(',', 0, true), Csv(',', '\\', false), Csv(',', '\\', true), Csv('\t', 0, false)};
}

// Well-formed CSV of the dialect: rows of plain, empty and quoted fields
// (holding delimiters, doubled quotes and line breaks; escapes where the
// dialect has one), rows ended by LF, CRLF or CR, blank lines, sometimes a
// byte order mark or no line break at the end; then each damaged with the
// dialect's special bytes.
std::vector<std::string> CsvDocuments(nlp_options const& o, int seeds) {
  // Each seed adds eight documents: the well-formed text, six copies with one byte replaced and
  // one cut short. The well-formed ones are therefore at 0, 8, 16 and so on, which
  // CsvEveryThreadCountGivesTheSequentialAnswer relies on.
  std::vector<std::string> docs;
  char const d = static_cast<char>(o.csv_delimiter), q = static_cast<char>(o.csv_quote);
  for (int seed = 0; seed < seeds; ++seed) {
    // The dialect goes into the seed, so dialects do not simply repeat each other's rows.
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 7 + o.csv_delimiter + o.csv_escape + o.csv_flags);
    std::string text = seed % 4 == 1 ? "\xEF\xBB\xBF" : "";
    int rows = 1 + static_cast<int>(rng() % 6);
    for (int r = 0; r < rows; ++r) {
      int fields = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < fields; ++f) {
        if (f > 0) text += d;
        switch (rng() % 6) {
          case 0: break;  // empty
          // With a comma and a double quote this is "a,b""c, CR, LF, d": one field that holds a
          // delimiter, a doubled quote and a line break, none of which may end the field or the
          // row.
          case 1: text += std::string(1, q) + "a" + d + "b" + q + q + "c\r\nd" + q; break;
          case 2: text += std::string(1, q) + q; break;
          case 3:
            // An escaped delimiter, quote and line break outside quotes. Without an escape
            // character the backslashes would be ordinary bytes and the delimiter and line break
            // would split the field, so such dialects fall through to a plain word.
            if (o.csv_escape != 0) {
              text += std::string("x\\") + d + "\\" + q + "\\\n";
              break;
            }
            [[fallthrough]];
          default: text += "word" + std::to_string(rng() % 100); break;
        }
      }
      // Every row but the last gets a line end, and the last one gets it too unless the seed is a
      // multiple of 3. The doubled line ends make the blank lines.
      if (r + 1 < rows || seed % 3 != 0)
        text += std::vector<std::string>{"\n", "\r\n", "\r", "\n\n", "\r\n\r\n"}[rng() % 5];
    }
    docs.push_back(text);
    // The delimiter, the quote, both line-end bytes, an ordinary letter and a backslash. The
    // backslash is tried in every dialect, also where it has no special meaning.
    std::string specials = std::string(1, d) + q + "\n\rx\\";
    for (char c : specials) {
      std::string t = text;
      t[rng() % t.size()] = c;
      docs.push_back(t);
    }
    docs.push_back(text.substr(0, rng() % text.size()));
  }
  return docs;
}

// The records of [b, e) from a state at b, with every byte to the input's end.
Answer FromState(std::string const& in, nlp_options const& o, std::uint64_t b, std::uint64_t e, nlp_state const* s) {
  // Like Find, but for one range read from a given state. The state stays the caller's, so several
  // calls can start from the same one.
  Answer a;
  nlp_index* index = nullptr;
  nlp_error err{};
  a.status = nlp_records_in_range(Bytes(in) + b, in.size() - b, b, e, 1, s, &o, &index, &err);
  std::uint64_t n = nlp_index_count(index);
  a.starts.assign(nlp_index_starts(index), nlp_index_starts(index) + n);
  a.lengths.assign(nlp_index_lengths(index), nlp_index_lengths(index) + n);
  nlp_index_free(index);
  if (a.status == NLP_MALFORMED) {
    a.reason = err.reason;
    a.fault = err.offset;
  }
  return a;
}

// A reader that reads each range once finds its records from an assumed
// state and keeps them when the exact one agrees: agreeing states give the
// same records (and faults) from every cut, with every lookback and range
// end; lines and JSON Lines are assumed exactly; a state agrees with itself
// unless it is broken.
TEST(ParallelThreads, AssumedStatesThatAgreeGiveTheExactRecords) {
  std::vector<std::pair<nlp_options, std::string>> inputs;
  // Each document goes in together with its damaged copies, so states after a fault are among
  // those compared.
  for (Doc const& d : Documents(6)) {
    inputs.push_back({Options(d.format, 1), d.text});
    for (Doc const& bad : Damaged(d, d.text.size())) inputs.push_back({Options(bad.format, 1), bad.text});
  }
  for (nlp_options const& o : Dialects())
    for (std::string const& text : CsvDocuments(o, 2)) inputs.push_back({o, text});
  // Both string states read without a fault; brackets inside strings.
  inputs.push_back({Options(NLP_FORMAT_ARRAY, 1), "[\", 1, \", \", 2, \", \", 3, \"]"});
  inputs.push_back({Options(NLP_FORMAT_ARRAY, 1), "[{\"a\": \"]}[{\"}, {\"b\": [\"\\\\\", \"\\\"\"]}]"});
  inputs.push_back({Options(NLP_FORMAT_JSON, 1), "{\"a\": \"}{\"} \"x\\\"\" [1, [2]] 3"});
  std::uint64_t agreed = 0, cuts = 0;
  for (auto const& [o, in] : inputs) {
    SCOPED_TRACE(in);
    nlp_state* initial = nullptr;
    ASSERT_EQ(nlp_state_initial(&o, &initial, nullptr), NLP_OK);
    // Every offset is a cut, including the end of the input, where nothing is left to read.
    for (std::uint64_t b = 0; b <= in.size(); ++b) {
      nlp_summary* before = nullptr;
      // One summary of everything before the cut, folded onto the initial state, gives the exact
      // state that the assumptions are measured against.
      ASSERT_EQ(nlp_summarize(Bytes(in), b, 0, &o, &before, nullptr), NLP_OK);
      nlp_state* exact = nullptr;
      ASSERT_EQ(nlp_state_next(initial, before, &exact, nullptr), NLP_OK);
      // A broken state agrees with nothing, not even itself, so a reader never keeps records that
      // were found from one.
      EXPECT_EQ(nlp_state_agrees(exact, exact), nlp_state_broken(exact) ? 0 : 1);
      // From no bytes before the cut up to all of them; the last entry, b, reaches back to the
      // start of the input.
      for (std::uint64_t lookback : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}, b}) {
        // A lookback longer than what lies before the cut is shortened: at cut 2 a lookback of 4
        // starts at 0.
        std::uint64_t const from = b - std::min(b, lookback);
        for (std::uint64_t piece : {std::uint64_t{3}, std::uint64_t{17}, std::uint64_t{1} << 20}) {
          std::uint64_t const e = std::min<std::uint64_t>(in.size(), b + piece);
          nlp_state* assumed = nullptr;
          // The assumption may use the bytes on both sides of the cut, from the lookback's start
          // to the range's end. It is told that the input ends only when the range reaches that
          // end.
          ASSERT_EQ(
              nlp_state_assume(Bytes(in) + from, e - from, from, b, e == in.size() ? 1 : 0, &o, &assumed, nullptr),
              NLP_OK);
          EXPECT_EQ(nlp_state_offset(assumed), b);
          // The rate is taken from one setting: four full bytes of lookback, a piece longer than
          // the input and an exact state that is not broken. The other settings must give right
          // records when they agree, but do not count towards how often they do.
          bool const counted = lookback == 4 && piece > in.size() && b >= 4 && !nlp_state_broken(exact);
          cuts += counted ? 1 : 0;
          // Disagreeing is allowed, since a reader would then read the range again from the exact
          // state. An agreement that led to other records or another fault would be an error
          // nobody notices.
          if (nlp_state_agrees(exact, assumed)) {
            agreed += counted ? 1 : 0;
            EXPECT_EQ(FromState(in, o, b, e, assumed), FromState(in, o, b, e, exact))
                << "cut " << b << " lookback " << lookback << " piece " << piece;
          } else if ((o.format == NLP_FORMAT_LINES || o.format == NLP_FORMAT_JSONL) && lookback == b &&
                     !nlp_state_broken(exact)) {
            // With lookback equal to b the function saw the input from its first byte, so for line
            // formats there was nothing left to guess and a disagreement is a failure.
            ADD_FAILURE() << "lines assumed wrong at " << b;
          }
          nlp_state_free(assumed);
        }
      }
      nlp_state_free(exact);
      nlp_summary_free(before);
    }
    nlp_state_free(initial);
  }
  // Most assumptions from a few bytes before the cut hold (the cost of
  // reading each range once).
  EXPECT_GT(agreed * 2, cuts) << agreed << " of " << cuts;
}

// Arguments of the speculation functions.
TEST(ParallelThreads, AssumeChecksItsArguments) {
  nlp_options o = Options(NLP_FORMAT_ARRAY, 1);
  std::string const in = "[1, 2]";
  nlp_state* s = nullptr;
  // The bytes given start at offset 2, so they cannot contain a position at 1. In the next call
  // they are [0, 2) and the position asked for is 3.
  EXPECT_EQ(nlp_state_assume(Bytes(in), in.size(), 2, 1, 1, &o, &s, nullptr), NLP_INVALID_ARGUMENT);  // begin < offset
  EXPECT_EQ(nlp_state_assume(Bytes(in), 2, 0, 3, 1, &o, &s, nullptr), NLP_INVALID_ARGUMENT);  // begin past the bytes
  // Neither refused call has left a state behind, so there is nothing to free.
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(nlp_state_assume(Bytes(in), in.size(), 0, 0, 1, &o, nullptr, nullptr), NLP_INVALID_ARGUMENT);
  // Null states are answered with 0, the same as any other pair that does not agree.
  EXPECT_EQ(nlp_state_agrees(nullptr, nullptr), 0);
  nlp_options j = Options(NLP_FORMAT_JSON, 1);
  nlp_state* a = nullptr;
  nlp_state* b = nullptr;
  // Both states come from the same bytes and the same position, so the format is the only thing in
  // which they can differ.
  ASSERT_EQ(nlp_state_assume(Bytes(in), in.size(), 0, 3, 1, &o, &a, nullptr), NLP_OK);
  ASSERT_EQ(nlp_state_assume(Bytes(in), in.size(), 0, 3, 1, &j, &b, nullptr), NLP_OK);
  EXPECT_EQ(nlp_state_agrees(a, a), 1);
  EXPECT_EQ(nlp_state_agrees(a, b), 0);  // another format
  nlp_state_free(a);
  nlp_state_free(b);
}

TEST(ParallelThreads, CsvEveryThreadCountGivesTheSequentialAnswer) {
  std::uint64_t turn = 0;
  for (nlp_options const& o : Dialects()) {
    std::vector<std::string> docs = CsvDocuments(o, 3);
    for (std::size_t k = 0; k < docs.size(); ++k) {
      std::string const& d = docs[k];
      Answer sequential = Find(d, o, 1);
      // CsvDocuments puts a well-formed text first in every group of eight. Only these must be
      // without a fault; for the damaged ones, agreeing with the sequential run is enough.
      if (k % 8 == 0) {
        EXPECT_EQ(sequential.status, NLP_OK) << d;  // well formed
      }
      for (std::uint64_t t = SweepStart(2, turn++); t <= 16; t += kSweepStride)
        ASSERT_EQ(Find(d, o, static_cast<std::uint32_t>(t)), sequential) << d << " threads " << t;
      nlp_options many = o;
      many.threads = 7;
      std::uint64_t count = 0;
      nlp_error e{};
      EXPECT_EQ(nlp_count(Bytes(d), d.size(), &many, &count, &e), sequential.status);
      EXPECT_EQ(count, sequential.starts.size());
      // Each cut: the first record start at or after its target, or the
      // end (the input's, or the fault's).
      std::uint64_t cuts[6];
      EXPECT_EQ(nlp_cut(Bytes(d), d.size(), &many, 5, cuts, &e), sequential.status);
      std::uint64_t const end = sequential.status == NLP_OK ? d.size() : sequential.fault;
      for (std::uint64_t i = 1; i < 5; ++i) {
        // For 100 bytes the targets are 20, 40, 60 and 80. The plain search below takes the first
        // start that is not before the target, and want keeps the end if there is none.
        std::uint64_t target = d.size() * i / 5, want = end;
        for (std::uint64_t start : sequential.starts) {
          if (start >= target) {
            want = start;
            break;
          }
        }
        EXPECT_EQ(cuts[i], want) << d << " cut " << i;
      }
    }
  }
}

TEST(ParallelThreads, CsvEveryPieceSizeAndBlockSizeGivesTheSequentialAnswer) {
  std::uint64_t turn = 0;
  for (nlp_options const& o : Dialects()) {
    for (std::string const& d : CsvDocuments(o, 8)) {
      Answer sequential = Find(d, o, 1);
      for (std::uint64_t piece = SweepStart(1, turn++); piece <= d.size(); piece += kSweepStride) {
        // Sizes 1, 4, 7 and so on go through the serialized forms.
        ASSERT_EQ(Planned(d, o, piece, piece % 3 == 1), sequential) << d << " piece " << piece;
        ASSERT_EQ(Streamed(d, o, piece), sequential) << d << " block " << piece;
      }
      std::uint64_t const records = sequential.starts.size();
      // Emptied after both kinds of runs with records are done, because the counting runs below
      // are compared by status, reason and offset only.
      sequential.starts.clear();
      sequential.lengths.clear();
      for (std::uint64_t block = SweepStart(1, turn++); block <= d.size(); block += kSweepStride) {
        std::uint64_t count = 0;
        ASSERT_EQ(StreamedCount(d, o, block, count), sequential) << d << " block " << block;
        ASSERT_EQ(count, records) << d << " block " << block;
      }
    }
  }
}

// A quoted field of 100 MB (delimiters, doubled quotes and line breaks in
// it) that every piece but the first starts inside: the rows around it at
// every thread count, well formed and with a byte after its closing quote
// (relaxed, where a piece's run from outside quotes lives on, over 4 MB).
TEST(ParallelThreads, CsvAHundredMegabyteField) {
  // The header has 8 bytes and its CRLF two, so the next row starts at 10.
  std::uint64_t const at = 10;  // the long row's start
  for (nlp_options const& o : {Csv(',', 0, false), Csv(',', 0, true)}) {
    // The field is 100 MiB in the strict dialect and 4 MiB in the relaxed one.
    std::uint64_t const size = o.csv_flags == 0 ? 100 << 20 : 4 << 20;
    std::string in = "h1,h2,h3\r\na,\"";
    // The last chunk passes the size by fewer than 16 bytes and the endings add 8 more, so 64
    // spare bytes keep the string from being copied to a larger buffer. Every quote in a chunk is
    // doubled, so none of them closes the field.
    in.reserve(size + 64);
    while (in.size() < size) in += "xy, \"\"z\n\r\n,\"\"\"\" ";
    in += "\",b";
    // Taken before the line break is appended, so it is the row's length without its end. The row
    // after it then starts at at + length + 1.
    std::uint64_t const length = in.size() - at;
    in += "\nc,d\n";
    for (std::uint32_t t : {1u, 3u, 16u}) {
      Answer const a = Find(in, o, t);
      EXPECT_EQ(a.status, NLP_OK) << "threads " << t;
      // Three rows only: the many line breaks inside the quoted field must not start any, even for
      // a thread whose piece begins in the middle of it.
      EXPECT_EQ(a.starts, (std::vector<std::uint64_t>{0, at, at + length + 1})) << "threads " << t;
      EXPECT_EQ(a.lengths, (std::vector<std::uint64_t>{8, length, 3})) << "threads " << t;
      nlp_options counting = o;
      counting.threads = t;
      std::uint64_t count = 0;
      EXPECT_EQ(nlp_count(Bytes(in), in.size(), &counting, &count, nullptr), NLP_OK);
      EXPECT_EQ(count, 3u) << "threads " << t;
    }
    // The part with the fault runs for the strict dialect only.
    if (o.csv_flags != 0) continue;
    // The row ends with a quote, a comma and b, so two bytes before its end is the comma. Once it
    // is an x, the closing quote is followed by neither a delimiter nor a line end.
    in[at + length - 2] = 'x';  // ...""""x,b: a byte after the closing quote
    for (std::uint32_t t : {1u, 16u}) {
      Answer const a = Find(in, o, t);
      EXPECT_EQ(a.status, NLP_MALFORMED);
      EXPECT_EQ(a.reason, NLP_REASON_AFTER_QUOTE);
      EXPECT_EQ(a.fault, at + length - 2);
      // Only the header is left. The row with the fault is not reported, although it starts long
      // before the fault.
      EXPECT_EQ(a.starts, (std::vector<std::uint64_t>{0}));
    }
  }
}

TEST(ParallelThreads, ArgumentsAndSerializedBytesAreChecked) {
  nlp_options o = Options(NLP_FORMAT_JSON, 1);
  nlp_state* s = nullptr;
  nlp_error e{};
  // Three bytes are fewer than the fixed fields of a state, so this has to be refused without
  // reading past them.
  EXPECT_EQ(nlp_state_deserialize(Bytes("xyz"), 3, &s, &e), NLP_INVALID_ARGUMENT);
  EXPECT_EQ(e.status, NLP_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  nlp_summary* m = nullptr;
  EXPECT_EQ(nlp_summary_deserialize(Bytes(""), 0, &m, nullptr), NLP_INVALID_ARGUMENT);
  nlp_options auto_ = Options(NLP_FORMAT_AUTO, 1);
  // A state belongs to one definite format, so automatic detection has to be settled before the
  // planning steps begin.
  EXPECT_EQ(nlp_state_initial(&auto_, &s, nullptr), NLP_INVALID_ARGUMENT);
  nlp_options keyed = o;
  keyed.key = "items";
  keyed.key_size = 5;
  std::uint64_t count = 0;
  EXPECT_EQ(nlp_count(Bytes("{}"), 2, &keyed, &count, &e), NLP_NOT_FOUND);  // the selected arrays: select_parallel_test
  // The offset is that of the closing brace of {}, where it is certain that the object has no such
  // key.
  EXPECT_EQ(e.offset, 1u);
  EXPECT_EQ(nlp_state_initial(&keyed, &s, nullptr), NLP_INVALID_ARGUMENT);  // not for the planning steps yet
  ASSERT_EQ(nlp_state_initial(&o, &s, nullptr), NLP_OK);
  nlp_index* index = nullptr;
  // The state is at offset 0 but the range is said to start at 5.
  EXPECT_EQ(nlp_records_in_range(Bytes("1"), 1, 5, 6, 1, s, &o, &index, nullptr), NLP_INVALID_ARGUMENT);
  nlp_state_free(s);
  // A reason without a text of its own would get this fallback.
  EXPECT_STRNE(nlp_reason_text(NLP_REASON_LINE_BREAK_IN_VALUE), "unknown reason");
}

// Both range functions refuse a start state that does not fit the range: its
// offset elsewhere, a CSV dialect other than the options', or a range that
// would run past 2^64 bytes.
TEST(ParallelThreads, RangeFunctionsRefuseAStateThatDoesNotFit) {
  nlp_options const comma = Csv(',', 0, false), tab = Csv('\t', 0, false), lines = Options(NLP_FORMAT_LINES, 1);
  nlp_state *csv = nullptr, *high = nullptr;
  ASSERT_EQ(nlp_state_initial(&comma, &csv, nullptr), NLP_OK);
  {
    nlp_state* initial = nullptr;
    ASSERT_EQ(nlp_state_initial(&lines, &initial, nullptr), NLP_OK);
    std::string bytes = Serialized(initial);
    nlp_state_free(initial);
    // The offset becomes 2^64 - 3, which leaves room for very few bytes: two end at 2^64 - 1,
    // while four would pass 2^64.
    for (int i = 0; i < 8; ++i) bytes[6 + i] = static_cast<char>((~std::uint64_t{0} - 2) >> (8 * i));  // the offset
    ASSERT_EQ(nlp_state_deserialize(Bytes(bytes), bytes.size(), &high, nullptr), NLP_OK);
  }
  std::string const in = "a,b\nc\n";
  struct Case {
    char const* what;
    // Only borrowed: the two states are shared by several cases and freed once after the loop.
    nlp_state const* start;
    nlp_options options;
    std::uint64_t size, offset;
    std::int32_t status;
    std::uint64_t records;
  };
  // The first case and the one up to 2^64 are valid uses of the same two states, so the refusals
  // come from the field changed beside them and not from the states. Two bytes of the text hold
  // one unfinished line, hence one record.
  Case const cases[] = {
      {"the state's dialect", csv, comma, in.size(), 0, NLP_OK, 2},
      {"another delimiter", csv, tab, in.size(), 0, NLP_INVALID_ARGUMENT, 0},
      {"another offset", csv, comma, in.size(), 1, NLP_INVALID_ARGUMENT, 0},
      {"up to 2^64", high, lines, 2, ~std::uint64_t{0} - 2, NLP_OK, 1},
      {"past 2^64", high, lines, 4, ~std::uint64_t{0} - 2, NLP_INVALID_ARGUMENT, 0},
  };
  for (Case const& c : cases) {
    nlp_index* index = nullptr;
    nlp_error e{};
    EXPECT_EQ(nlp_records_in_range(Bytes(in), c.size, c.offset, UINT64_MAX, 1, c.start, &c.options, &index, &e),
              c.status)
        << c.what;
    EXPECT_EQ(nlp_index_count(index), c.records) << c.what;
    // An index is returned exactly when the arguments were accepted, so a refused call leaves
    // nothing to free.
    EXPECT_EQ(index == nullptr, c.status == NLP_INVALID_ARGUMENT) << c.what;
    nlp_index_free(index);
    // Starts at 7 so that a refused call is seen to set the count to 0 and not merely to leave it
    // alone.
    std::uint64_t count = 7;
    // The index variable is used again; the one from the search was freed just above.
    EXPECT_EQ(nlp_count_in_range(Bytes(in), c.size, c.offset, UINT64_MAX, 1, c.start, &c.options, &count, &index, &e),
              c.status)
        << c.what;
    EXPECT_EQ(index == nullptr, c.status == NLP_INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(count, c.records) << c.what;
    nlp_index_free(index);
  }
  nlp_state_free(csv);
  nlp_state_free(high);
}

// Threads are capped as recsplit --jobs caps them: a larger count is refused
// (UINT32_MAX planned a piece per byte of a large input and started a thread
// for each) by every function that takes options.
TEST(ParallelThreads, ThreadCountsAboveTheCapAreRefused) {
  std::string const in = "[1,2,3]";
  Answer const one = Find(in, NLP_FORMAT_ARRAY, 1);
  // 1024 is the largest count accepted, far more threads than this input has bytes, and it still
  // gives the same records.
  EXPECT_EQ(Find(in, NLP_FORMAT_ARRAY, 1024), one);
  // The first value above the cap and the largest one the field can hold.
  for (std::uint32_t threads : {1025u, UINT32_MAX}) {
    nlp_options o = Options(NLP_FORMAT_ARRAY, threads);
    std::uint64_t count = 0;
    nlp_error e{};
    EXPECT_EQ(nlp_count(Bytes(in), in.size(), &o, &count, &e), NLP_INVALID_ARGUMENT) << threads;
    EXPECT_EQ(e.reason, NLP_REASON_INVALID);
    nlp_index* index = nullptr;
    EXPECT_EQ(nlp_find_records(Bytes(in), in.size(), &o, &index, nullptr), NLP_INVALID_ARGUMENT) << threads;
    EXPECT_EQ(index, nullptr);
    nlp_summary* s = nullptr;
    EXPECT_EQ(nlp_summarize(Bytes(in), in.size(), 0, &o, &s, nullptr), NLP_INVALID_ARGUMENT) << threads;
  }
}

// Serialized bytes whose fields disagree with each other are refused, so that
// nothing later reads through them (a byte order mark count past the mark's
// three bytes, a range wrapping past 2^64, more brackets than bytes, ...).
TEST(ParallelThreads, SerializedBytesThatDisagreeAreRefused) {
  // Writes a number low byte first, the order in which both serialized forms store their 8-byte
  // fields.
  auto put64 = [](std::string& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  // Gives the bytes of a real summary, so that each case below starts from a form the library made
  // itself.
  auto summary = [](std::string const& text, std::uint64_t offset, std::int32_t format) {
    nlp_options o = Options(format, 1);
    nlp_summary* s = nullptr;
    EXPECT_EQ(nlp_summarize(Bytes(text), text.size(), offset, &o, &s, nullptr), NLP_OK);
    std::string bytes = Serialized(s);
    nlp_summary_free(s);
    return bytes;
  };
  // Summary: magic, version, format, bom, offset (8), size (8), then per
  // branch: flags (dead 1, in string 2, escaped 4, prev 8, adjacent 16), prev,
  // closes (count (8), bits), opens (count (8), bits).
  std::size_t const branch0 = 20;
  // Four single bytes and two 8-byte numbers come before the first branch: 4 + 16 = 20. The
  // range's offset is therefore at byte 4 and its size at byte 12.
  struct Case {
    char const* what;
    std::string text;
    std::uint64_t offset;
    std::int32_t format;
    std::size_t at;  // the byte changed, or ~0 for the patch below
    std::uint8_t value;
  };
  std::uint64_t const far = std::uint64_t{1} << 40;
  // Each case changes one byte so that it contradicts another field. For the nine brackets, byte
  // 12 lowers the size from 9 to 8 while the count stays 9. The second branch is 18 bytes after
  // the first because a branch without brackets is flags, prev and two 8-byte counts of zero.
  Case const cases[] = {
      {"bom far from the input's start", "  ", far, NLP_FORMAT_JSON, 3, 3},
      {"bom past the mark's end", "\xBB\xBF", 1, NLP_FORMAT_JSON, 3, 3},
      {"bom longer than the range", "x", 0, NLP_FORMAT_LINES, 3, 2},
      {"dead branch with a prev", "\\", 0, NLP_FORMAT_JSON, branch0, 1 | 8},
      {"escaped outside a string", "1", 0, NLP_FORMAT_JSON, branch0, 4 | 8},
      {"adjacent without a prev", " ", 0, NLP_FORMAT_JSON, branch0, 16},
      {"prev that is whitespace", "1", 0, NLP_FORMAT_JSON, branch0 + 1, ' '},
      {"no prev but a prev byte", " ", 0, NLP_FORMAT_ARRAY, branch0 + 1, '1'},
      {"a string in lines", "a", 0, NLP_FORMAT_LINES, branch0, 2 | 8 | 16},
      {"a second branch in JSON Lines", "a", 0, NLP_FORMAT_JSONL, branch0 + 18, 2},
      {"more brackets than bytes", "[[[[[[[[[", 0, NLP_FORMAT_JSON, 12, 8},
      {"an unknown format", "1", 0, NLP_FORMAT_JSON, 2, 9},
  };
  for (Case const& c : cases) {
    std::string bytes = summary(c.text, c.offset, c.format);
    nlp_summary* back = nullptr;
    // The bytes are accepted before the change, so the refusal afterwards is due to the changed
    // byte alone.
    ASSERT_EQ(nlp_summary_deserialize(Bytes(bytes), bytes.size(), &back, nullptr), NLP_OK) << c.what;
    nlp_summary_free(back);
    bytes[c.at] = static_cast<char>(c.value);
    nlp_error e{};
    EXPECT_EQ(nlp_summary_deserialize(Bytes(bytes), bytes.size(), &back, &e), NLP_INVALID_ARGUMENT) << c.what;
    // back still held the address of the summary freed above, so a null here shows that the
    // refused call clears its output.
    EXPECT_EQ(back, nullptr) << c.what;
    EXPECT_EQ(e.reason, NLP_REASON_INVALID) << c.what;
  }
  {
    std::string bytes = summary("[1]", 0, NLP_FORMAT_JSON);
    // The three bytes of the range would end at 2^64 + 1, which wraps round to 1.
    put64(bytes, 4, ~std::uint64_t{0} - 1);  // [2^64 - 2, 2^64 + 1)
    nlp_summary* back = nullptr;
    EXPECT_EQ(nlp_summary_deserialize(Bytes(bytes), bytes.size(), &back, nullptr), NLP_INVALID_ARGUMENT);
  }

  // State: magic, version, format, flags (in string 1, escaped 2, broken 4,
  // prev 8, adjacent 16), prev, bom, offset (8), stack (count (8), bits).
  auto state = [&](std::string const& text, std::int32_t format) {
    nlp_options o = Options(format, 1);
    nlp_summary* s = nullptr;
    nlp_state *initial = nullptr, *next = nullptr;
    EXPECT_EQ(nlp_summarize(Bytes(text), text.size(), 0, &o, &s, nullptr), NLP_OK);
    EXPECT_EQ(nlp_state_initial(&o, &initial, nullptr), NLP_OK);
    EXPECT_EQ(nlp_state_next(initial, s, &next, nullptr), NLP_OK);
    std::string bytes = Serialized(next);
    nlp_state_free(next);
    nlp_state_free(initial);
    nlp_summary_free(s);
    return bytes;
  };
  struct StateCase {
    char const* what;
    std::string text;
    std::int32_t format;
    std::size_t at;
    std::uint8_t value;
  };
  // By the layout above, flags are at byte 3, prev at 4, the byte order mark count at 5 and the
  // offset from 6. In the last case the offset drops from 4 to 3 while four brackets stay open,
  // more than three bytes can hold.
  StateCase const states[] = {
      {"bom ahead of the offset", "\xEF", NLP_FORMAT_JSON, 5, 2},
      {"escaped outside a string", "[1", NLP_FORMAT_JSON, 3, 2 | 8 | 16},
      {"no prev but a prev byte", " ", NLP_FORMAT_JSON, 4, '1'},
      {"a string in JSON Lines", "{", NLP_FORMAT_JSONL, 3, 1 | 8 | 16},
      {"more open brackets than bytes", "[[[[", NLP_FORMAT_ARRAY, 6, 3},
  };
  for (StateCase const& c : states) {
    std::string bytes = state(c.text, c.format);
    nlp_state* back = nullptr;
    // As for the summaries, the unchanged bytes have to be accepted first.
    ASSERT_EQ(nlp_state_deserialize(Bytes(bytes), bytes.size(), &back, nullptr), NLP_OK) << c.what;
    nlp_state_free(back);
    bytes[c.at] = static_cast<char>(c.value);
    EXPECT_EQ(nlp_state_deserialize(Bytes(bytes), bytes.size(), &back, nullptr), NLP_INVALID_ARGUMENT) << c.what;
    EXPECT_EQ(back, nullptr) << c.what;
  }
}

// The dynamic symbols the library defines: exactly the documented functions.
TEST(ParallelExports, ExactlyTheDocumentedFunctions) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer build can define further symbols in the library, which would not match the list.
  GTEST_SKIP() << "sanitizer build";
#endif
  // The command goes through a shell, so the path is quoted to keep spaces in it together.
  std::string command = std::string("nm -D --defined-only '") + NEWLINE_PARALLEL_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    // A line with fewer than three fields names no defined symbol and is passed over.
    if (name.empty()) continue;
    // T marks a global symbol in the code section. An exported variable or a weak symbol has
    // another letter and fails here, even before the names are compared.
    EXPECT_EQ(type, "T") << name;
    // Cuts off a symbol version after the @. Without one, find gives npos and the whole name is
    // kept.
    exported.insert(name.substr(0, name.find('@')));
  }
  // The status is that of nm, known only once the pipe is closed. If the command failed, the test
  // ends here instead of comparing a partial list.
  ASSERT_EQ(pclose(pipe), 0);
  std::set<std::string> const documented = {"nlp_reason_text",
                                            "nlp_options_init",
                                            "nlp_error_message",
                                            "nlp_index_count",
                                            "nlp_index_starts",
                                            "nlp_index_lengths",
                                            "nlp_index_free",
                                            "nlp_detect_format",
                                            "nlp_find_records",
                                            "nlp_count",
                                            "nlp_cut",
                                            "nlp_summarize",
                                            "nlp_state_initial",
                                            "nlp_state_next",
                                            "nlp_combine",
                                            "nlp_detect_format_planned",
                                            "nlp_state_offset",
                                            "nlp_state_broken",
                                            "nlp_state_lowest_depth",
                                            "nlp_state_assume",
                                            "nlp_state_agrees",
                                            "nlp_records_in_range",
                                            "nlp_count_in_range",
                                            "nlp_index_resume",
                                            "nlp_summary_serialize",
                                            "nlp_summary_deserialize",
                                            "nlp_summary_free",
                                            "nlp_state_serialize",
                                            "nlp_state_deserialize",
                                            "nlp_state_free",
                                            "nlp_selection_initial",
                                            "nlp_selection_find",
                                            "nlp_selection_past",
                                            "nlp_selection_offset",
                                            "nlp_selection_serialize",
                                            "nlp_selection_deserialize",
                                            "nlp_selection_free"};
  // Equality works in both directions: a function missing from the library fails just as an
  // additional export does, so a new function has to be added to this list too.
  EXPECT_EQ(exported, documented);
}

}  // namespace
