// libnewline_parallel: the C interface over the record rules (records.h) and
// the planner (parallel_plan.h). The whole-input functions cut the input into
// pieces, summarize them on every thread, fold the summaries into the exact
// state at each piece's start, find each piece's records once its state is
// known (pipeline.h) and join them in order up to the first fault.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "cpus.h"
#include "detect_parallel.h"
#include "newline_parallel.h"
#include "parallel_plan.h"
#include "pipeline.h"
#include "records.h"
#include "select_error.h"
#include "select_records.h"

// Finds, counts and cuts at the records of line, JSON and CSV input, either over a whole input in
// memory or range by range for callers who spread the work themselves. In the second case,
// summaries made independently are folded from left to right into start states, and a state must
// sit exactly at the offset of the range it is used with. A scan that runs out of bytes leaves its
// hand-over in the index. Handles are allocated here and released by the matching free function,
// and results come back as a status code with an optional nlp_error.
struct nlp_index {
  std::vector<std::uint64_t> starts, lengths;
  bool hasResume = false;
  std::int32_t format = records::kJson;
  records::RecordState resume;
  records::Dialect dialect;
};

// A range's effect on whatever state comes before it, computed without knowing that state. It
// carries its format, offset and size, so nlp_state_next and nlp_combine can check that it fits
// where it is folded.
struct nlp_summary {
  plan::Summary summary;
};

// The scan's position at one offset, exact or assumed. Format and dialect travel with it so that
// InRange and nlp_state_next can refuse options or summaries of another kind.
struct nlp_state {
  std::int32_t format = records::kJson;
  records::RecordState state;
  records::Dialect dialect;  // CSV
};

// Where the selector's matcher stands between selected arrays: at the
// input's start, past the closing bracket of one (`offset`), or at one
// (`atArray`: `offset` is its `[`).
struct nlp_selection {
  std::uint64_t offset = 0;
  bool atArray = false;
  bool started = false;         // past the input's start (a byte order mark is no longer looked for)
  std::uint64_t documents = 0;  // documents begun so far
  std::vector<char> levels;     // the document's open arrays and objects around the array, outermost first
};

namespace {

using records::RecordState;

// Pieces smaller than this are not worth a thread.
constexpr std::uint64_t kMinPiece = std::uint64_t{1} << 16;
constexpr std::uint64_t kMaxPiece = std::uint64_t{16} << 20;
constexpr std::uint64_t kDetectPiece = std::uint64_t{1} << 20;  // ScanFirstLineParallel's piece

std::int32_t Fail(nlp_error* error, std::int32_t status, std::int32_t reason, std::uint64_t offset) {
  if (error != nullptr) *error = nlp_error{status, reason, offset};
  return status;
}

std::int32_t Ok(nlp_error* error) { return Fail(error, NLP_OK, NLP_REASON_NONE, 0); }

std::int32_t Invalid(nlp_error* error) { return Fail(error, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, 0); }

std::int32_t NoMemory(nlp_error* error) { return Fail(error, NLP_NO_MEMORY, NLP_REASON_NONE, 0); }

// A CSV dialect: the delimiter, quote and escape (0: none) differ from each
// other and from the line breaks; only known flags.
bool ValidDialect(std::uint8_t d, std::uint8_t q, std::uint8_t e, std::uint8_t flags) {
  auto lineBreak = [](std::uint8_t c) { return c == '\n' || c == '\r'; };
  return (flags & ~NLP_CSV_RELAXED) == 0 && d != q && !lineBreak(d) && !lineBreak(q) &&
         (e == 0 || (e != d && e != q && !lineBreak(e)));
}

// The options in force, or false when they are not supported (a selected
// array only where `selectable`).
bool ReadOptions(nlp_options const* options, nlp_options& out, bool selectable = false) {
  // The defaults are written first, so null options give a complete struct. `out` is also changed
  // when a later check returns false.
  nlp_options_init(&out);
  if (options == nullptr) return true;
  // `size` is what the struct measured where the caller was built. With a smaller one the copy
  // below would read past its end; a larger one is accepted and its extra tail ignored.
  if (options->size < sizeof(nlp_options)) return false;
  out = *options;
  // The CSV dialect's bytes were one reserved field, 0, in callers built
  // before it: 0 stands for the default delimiter and quote.
  if (out.csv_delimiter == 0) out.csv_delimiter = ',';
  if (out.csv_quote == 0) out.csv_quote = '"';
  bool const selects = out.select != nullptr || out.key != nullptr || out.path != nullptr;
  if (!selectable && selects) return false;
  if (out.format < NLP_FORMAT_LINES || out.format > NLP_FORMAT_CSV) return false;
  if (out.format == NLP_FORMAT_CSV &&
      (selects || !ValidDialect(out.csv_delimiter, out.csv_quote, out.csv_escape, out.csv_flags)))
    return false;
  if (out.threads > kMaxThreads) return false;
  return true;
}

// The CSV dialect of options that ReadOptions accepted.
records::Dialect DialectOf(nlp_options const& o) {
  records::Dialect d;
  // Other formats keep the default dialect whatever the options hold, so comparing the dialects of
  // states, summaries and options cannot fail over bytes that do not apply.
  if (o.format != NLP_FORMAT_CSV) return d;
  d.delimiter = o.csv_delimiter;
  d.quote = o.csv_quote;
  d.escape = o.csv_escape;
  d.relaxed = (o.csv_flags & NLP_CSV_RELAXED) != 0;
  return d;
}

// The threads asked for, else every CPU this process may run on (both at
// most kMaxThreads).
unsigned Threads(nlp_options const& o) { return o.threads != 0 ? o.threads : AvailableCpus(); }

// Runs work(i) for i in [0, count) on up to `threads` threads. Returns false
// when a call threw (memory exhaustion).
template <class Work>
bool ForEach(unsigned threads, std::size_t count, Work const& work) {
  // The next index to hand out. Threads draw from it until it reaches `count`, so one slow item
  // does not hold up the rest, and `work` must cope with items running at the same time.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto body = [&]() {
    for (;;) {
      std::size_t i = next.fetch_add(1);
      if (i >= count || failed.load()) return;
      try {
        work(i);
      } catch (...) {
        // An exception that leaves a std::thread's function ends the process, so it is turned into
        // the flag here.
        failed.store(true);
      }
    }
  };
  // The calling thread runs the body too, hence the loop's start at 1. With 8 threads and 3 items,
  // 2 threads are started and the caller is the third; with no items none is started and the
  // result is true.
  std::size_t helpers = std::min<std::size_t>(threads, count);
  std::vector<std::thread> pool;
  try {
    for (std::size_t t = 1; t < helpers; ++t) pool.emplace_back(body);
  } catch (...) {
    // Failing to start a thread fails the whole run, yet those already started must still be
    // joined below, since destroying a joinable std::thread terminates the process.
    failed.store(true);
  }
  body();
  for (std::thread& t : pool) t.join();
  return !failed.load();
}

// What one piece contributed. The Mode decides what is filled: starts and lengths for kCollect,
// count for kCount, first and cuts for kCut. `result` is set in all three and carries the fault,
// if there is one.
struct PieceOutcome {
  records::RangeResult result;
  std::vector<std::uint64_t> starts, lengths;
  std::uint64_t count = 0;
  std::uint64_t first = ~std::uint64_t{0};  // cut mode: the first record's start
  std::vector<std::uint64_t> cuts;          // cut mode: per target of the piece, the first start at or after it
};

// For nlp_cut: the first record start at or after each target of a piece
// (the targets in increasing order), without keeping the records.
struct CutSink {
  std::uint64_t const* targets;
  std::size_t count;
  std::uint64_t* found;
  std::uint64_t* first;
  std::size_t next = 0;
  // Relies on starts arriving in increasing order. With targets 25, 50 and 75 and starts 10, 60
  // and 90, the 10 only sets `first`, the 60 settles two targets and the 90 the last. A target
  // with no start after it in the piece keeps its preset value, all bits set.
  void Add(std::uint64_t start, std::uint64_t) {
    if (*first == ~std::uint64_t{0}) *first = start;
    while (next < count && targets[next] <= start) found[next++] = start;
  }
};

enum class Mode { kCollect, kCount, kCut };

// The plan of a whole input: piece k is [bounds[k], bounds[k + 1]).
struct Plan {
  std::vector<std::uint64_t> bounds;
  std::vector<RecordState> states;
  std::vector<plan::Summary> summaries;  // of every piece but the last
};

// Pieces of a share of what remains, none above kMaxPiece nor below
// kMinPiece, so that a thread slowed by other work on the machine holds up
// little and the last pieces are small; a small input with the thread count
// given still gets one piece per thread (no more than there are bytes). With
// `head`, a first piece ends there (just past the first value's bracket, for
// the format's detection).
void PlanPieces(std::uint64_t size, unsigned threads, bool exact, Plan& plan, std::uint64_t head = 0) {
  plan.bounds = pipeline::GuidedBounds(size, threads, kMinPiece, kMaxPiece, exact);
  // Only a head inside the first piece splits it; one equal to bounds[1] would add an empty piece.
  // Bounds 0, 65536, 100000 with a head of 10 become 0, 10, 65536, 100000: three pieces, three
  // states and two summaries.
  if (head > 0 && head < plan.bounds[1]) plan.bounds.insert(plan.bounds.begin() + 1, head);
  std::size_t const pieces = plan.bounds.size() - 1;
  plan.summaries.assign(pieces - 1, plan::Summary{});  // the last piece's end state is not needed
  plan.states.assign(pieces, RecordState{});
  plan.states[0] = records::InitialState();
}

// The selector the options name (`selected` false when they name none).
// False, with the offset into the selector's text, when it does not parse or
// the options combine what cannot go together (select with key or path, a
// path without a key).
bool ReadSelector(nlp_options const& o, Selector& selector, bool& selected, std::uint64_t& offset) {
  selected = o.select != nullptr || o.key != nullptr || o.path != nullptr;
  offset = 0;
  if (!selected) return true;
  SelectParseError e;
  if (o.select != nullptr) {
    if (o.key != nullptr || o.path != nullptr) return false;
    e = ParseSelect(std::string_view(o.select, o.select_size), selector);
  } else if (o.key == nullptr) {
    return false;
  } else {
    std::string_view path = o.path == nullptr ? std::string_view() : std::string_view(o.path, o.path_size);
    e = KeySelect(std::string_view(o.key, o.key_size), path, selector);
  }
  offset = e.offset;
  return !e;
}

// The records of the selected arrays, to add(start, length) in order.
template <bool Collect, class Add>
std::int32_t Selected(std::uint8_t const* data, std::uint64_t size, nlp_options const& o, Selector const& selector,
                      nlp_error* error, Add&& add) {
  unsigned threads = Threads(o);
  // What `add` received stays with the caller whatever the status turns out to be, so a fault
  // still leaves the records delivered before it.
  SelectedOutcome r = SplitSelectedArrays<Collect>(
      data, size, selector, threads, o.threads != 0, kMinPiece,
      [&](std::size_t count, auto const& work) { return ForEach(threads, count, work); }, add);
  switch (r.status) {
    case SelectedOutcome::kDone: return Ok(error);
    case SelectedOutcome::kNotFound: return Fail(error, NLP_NOT_FOUND, NotFoundReason(selector, r.answer), r.offset);
    default: return Fail(error, NLP_MALFORMED, r.reason, r.offset);
  }
}

// Settles NLP_FORMAT_AUTO by looking at the data; another format is returned as it is without
// reading a byte. The data is the whole input, hence `true` for its being final.
std::int32_t Decide(std::uint8_t const* data, std::uint64_t size, nlp_options const& o) {
  std::int32_t format = o.format;
  if (format != NLP_FORMAT_AUTO) return format;
  unsigned threads = Threads(o);
  records::DetectFormatWith(data, size, true, format, [&](char const* b, std::uint64_t i, std::uint64_t n) {
    return records::ScanFirstLineParallel(
        b, i, n, threads, [&](std::size_t count, auto const& work) { return ForEach(threads, count, work); });
  });
  return format;
}

// Joins the pieces in order up to the first fault.
template <class Take>
std::int32_t Join(std::vector<PieceOutcome> const& outcomes, nlp_error* error, Take const& take) {
  for (PieceOutcome const& piece : outcomes) {
    // The piece is taken before its fault is tested, because the records it found ahead of the
    // fault count. If three pieces hold 3, 2 and 4 records and the second has a fault, 5 records
    // are kept and the third piece is ignored.
    take(piece);
    if (piece.result.reason != records::kNoReason)
      return Fail(error, NLP_MALFORMED, piece.result.reason, piece.result.faultOffset);
  }
  return Ok(error);
}

// The records of every piece, in `outcomes`; `targets` (cut mode) are
// sorted. Each piece's records are found as soon as the fold reaches it,
// while later pieces are still summarized (pipeline.h).
template <Mode M>
std::int32_t WholeInput(std::uint8_t const* data, std::uint64_t size, nlp_options const& o,
                        std::vector<PieceOutcome>& outcomes, std::vector<std::uint64_t> const* targets = nullptr) {
  unsigned const threads = Threads(o);
  Plan plan;
  std::int32_t format = o.format;
  // An array or a stream of values, which summarize alike: the pieces are
  // summarized as an array and the format decided from the summaries; the
  // records found meanwhile stand if it is an array.
  bool const planned = format == NLP_FORMAT_AUTO && records::FormatFromPlan(data, size, threads, kDetectPiece);
  std::int32_t decided = records::kArray;
  if (planned) {
    format = records::kArray;
    PlanPieces(size, threads, o.threads != 0, plan, records::FirstValueStart(data, size) + 1);
  } else {
    format = Decide(data, size, o);
    PlanPieces(size, threads, o.threads != 0, plan);
  }
  std::size_t const pieces = plan.states.size();
  outcomes.assign(pieces, PieceOutcome{});
  struct Steps {
    std::uint8_t const* data;
    std::uint64_t size;
    std::int32_t format;
    Plan& plan;
    std::vector<PieceOutcome>& outcomes;
    std::vector<std::uint64_t> const* targets;
    nlp_options const& o;
    unsigned threads;
    bool planned;
    std::int32_t& decided;
    records::Dialect dialect;
    // Needs no start state, which is what lets pieces be summarized in any order. It must not run
    // for the last piece, which has no entry in `summaries`.
    bool Summarize(std::size_t k) {
      std::uint64_t const begin = plan.bounds[k];
      plan::Summarize(data + begin, plan.bounds[k + 1] - begin, begin, format, dialect, plan.summaries[k]);
      return true;
    }
    bool Advance(std::size_t k) {
      // Turns the state at piece k's start into the one at the start of piece k + 1, so the pieces
      // have to be folded in order.
      plan::Next(plan.states[k], plan.summaries[k], plan.states[k + 1]);
      if (!planned) plan.summaries[k] = plan::Summary{};  // the decision alone reads it again
      return true;
    }
    // Releases a start state together with its bracket stack. Advance(k) and Find(k) both read
    // that state, so it can only go after the two.
    void Drop(std::size_t k) { plan.states[k] = RecordState{}; }
    // Runs the record rules over piece k from its exact start state. The buffer passed on reaches
    // to the end of the input, not of the piece, so that a record beginning before `end` can be
    // followed past it.
    bool Find(std::size_t k) {
      std::uint64_t const begin = plan.bounds[k], end = plan.bounds[k + 1];
      PieceOutcome& out = outcomes[k];
      RecordState const& start = plan.states[k];
      if constexpr (M == Mode::kCollect) {
        records::CollectSink sink{&out.starts, &out.lengths};
        out.result = records::RangeRecords(data + begin, size - begin, begin, end, true, format, dialect, start, sink);
      } else if constexpr (M == Mode::kCount) {
        records::CountSink sink;
        out.result = records::RangeRecords(data + begin, size - begin, begin, end, true, format, dialect, start, sink);
        out.count = sink.count;
      } else {
        auto lo = std::lower_bound(targets->begin(), targets->end(), begin);
        // Targets in [begin, end) belong to this piece, and the last piece takes all that remain.
        // An empty input needs this: its targets are all 0, and a range [0, 0) would hold none of
        // them.
        auto hi = k + 1 == plan.states.size() ? targets->end() : std::lower_bound(lo, targets->end(), end);
        out.cuts.assign(static_cast<std::size_t>(hi - lo), ~std::uint64_t{0});
        CutSink sink{targets->data() + (lo - targets->begin()), out.cuts.size(), out.cuts.data(), &out.first};
        out.result = records::RangeRecords(data + begin, size - begin, begin, end, true, format, dialect, start, sink);
      }
      return true;
    }
    // Decides from the summaries, with the file's own Decide handed over as a fallback; the `::`
    // is needed because this member hides it. The answer reaches WholeInput through the reference
    // `decided`, and false means the records found meanwhile do not stand.
    bool Decide() {
      decided = records::DetectFormatPlanned(
          data, size, plan.bounds.size() - 1, [&](std::size_t k) { return plan.bounds[k]; },
          [&](std::size_t k) -> plan::Summary const& { return plan.summaries[k]; }, threads,
          [&] { return ::Decide(data, size, o); }, kDetectPiece);
      return decided == records::kArray;
    }
  } steps{data, size, format, plan, outcomes, targets, o, threads, planned, decided, DialectOf(o)};
  pipeline::Pieces<Steps> run(steps, pieces, planned);
  pipeline::RunOn(std::min<std::uint64_t>(threads, pieces), run);
  // The only failure this function reports. Faults in the input stay in the outcomes, with NLP_OK
  // as the status, until Join reaches them.
  if (run.Failed()) return NLP_NO_MEMORY;
  if (run.Redone()) {  // a stream of values: planned again as one
    nlp_options again = o;
    // With a definite format `planned` is false, so the second pass cannot come back here. It
    // assigns `outcomes` anew, which discards the records found while the input was taken for an
    // array.
    again.format = decided;
    return WholeInput<M>(data, size, again, outcomes, targets);
  }
  return NLP_OK;
}

// Writes the lowest byte first whatever the machine's own byte order, so the bytes can move
// between machines: 0x0102 becomes 02 01 and six zero bytes.
void WriteU64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes the count and then one bit per bracket, lowest bit first, with 1 for a curly one. The
// kinds `[`, `{`, `{` give a count of 3 and the byte 6 (binary 110).
void WriteBrackets(std::vector<std::uint8_t>& out, std::vector<char> const& kinds) {
  WriteU64(out, kinds.size());
  std::uint8_t byte = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    char c = kinds[i];
    if (c == '{' || c == '}') byte = static_cast<std::uint8_t>(byte | (1u << (i & 7)));
    if ((i & 7) == 7) {
      out.push_back(byte);
      byte = 0;
    }
  }
  // A byte that is only partly filled still has to go out: 8 kinds take one byte, 9 take two, and
  // an empty list adds nothing after its count.
  if ((kinds.size() & 7) != 0) out.push_back(byte);
}

// Reads the serialized forms back, checking each read against the bytes that remain. It borrows
// the buffer. Several reads may have succeeded before one returns false, so callers drop
// everything at the first false.
class Reader {
 public:
  Reader(std::uint8_t const* p, std::uint64_t n) : p_(p), n_(n) {}
  bool U8(std::uint8_t& v) {
    if (n_ < 1) return false;
    v = *p_++;
    --n_;
    return true;
  }
  bool U64(std::uint64_t& v) {
    if (n_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p_[i]} << (8 * i);
    p_ += 8;
    n_ -= 8;
    return true;
  }
  // Kinds as opening (open) or closing brackets.
  bool Brackets(std::vector<char>& kinds, bool open) {
    std::uint64_t count;
    if (!U64(count)) return false;
    // Has to come before the rounding up: a count of 2^64 - 1 plus 7 wraps to 6, which gives 0
    // bytes and would pass the next test. Together the two tests also bound the resize below to
    // eight kinds per byte present.
    if (count / 8 > n_) return false;
    std::uint64_t bytes = (count + 7) / 8;
    if (bytes > n_) return false;
    kinds.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      bool curly = (p_[i / 8] >> (i & 7)) & 1;
      kinds[i] = open ? (curly ? '{' : '[') : (curly ? '}' : ']');
    }
    p_ += bytes;
    n_ -= bytes;
    return true;
  }
  bool Dialect(records::Dialect& d) {
    std::uint8_t flags;
    // In options a zero delimiter or quote means the default, but here it is refused: ReadOptions
    // fills the defaults in before a dialect reaches a state or a summary.
    if (!U8(d.delimiter) || !U8(d.quote) || !U8(d.escape) || !U8(flags) || d.delimiter == 0 || d.quote == 0 ||
        !ValidDialect(d.delimiter, d.quote, d.escape, flags))
      return false;
    d.relaxed = flags != 0;
    return true;
  }
  bool AtEnd() const { return n_ == 0; }

 private:
  std::uint8_t const* p_;
  std::uint64_t n_;
};

// Each kind of handle has its own first byte, so that a serialized state is not read as a summary
// or a selection. The readers accept this one version, so a changed layout needs a new number.
constexpr std::uint8_t kStateMagic = 0xA5, kSummaryMagic = 0x5A, kSelectionMagic = 0x3C, kVersion = 1;

// Three single bytes, two numbers and the levels: 27 bytes when nothing is open around the array,
// 28 with one to eight levels. nlp_selection_deserialize reads the same order.
void SerializeSelection(nlp_selection const& s, std::vector<std::uint8_t>& out) {
  out.push_back(kSelectionMagic);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(s.atArray | s.started << 1));
  WriteU64(out, s.offset);
  WriteU64(out, s.documents);
  WriteBrackets(out, s.levels);
}

// The selector of options that must name one.
bool ReadSelection(nlp_options const* options, Selector& selector, nlp_error* error, std::int32_t& status) {
  nlp_options o;
  bool selected = false;
  std::uint64_t at = 0;
  status = NLP_OK;
  if (!ReadOptions(options, o, true)) {
    status = Invalid(error);
  } else if (!ReadSelector(o, selector, selected, at)) {
    status = Fail(error, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, at);
  } else if (!selected) {
    status = Invalid(error);
  }
  return status == NLP_OK;
}

void WriteDialect(std::vector<std::uint8_t>& out, records::Dialect const& d) {
  out.push_back(d.delimiter);
  out.push_back(d.quote);
  out.push_back(d.escape);
  out.push_back(d.relaxed ? NLP_CSV_RELAXED : 0);
}

// Writes six single bytes, the offset, the bracket stack and, for CSV alone, the dialect. With an
// empty stack that is 22 bytes, or 26 for CSV. nlp_state_deserialize reads the fields in this
// order, so the two must change together.
void SerializeState(std::int32_t format, RecordState const& s, records::Dialect const& dialect,
                    std::vector<std::uint8_t>& out) {
  out.push_back(kStateMagic);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(format));
  // Five flags in bits 0 to 4. A state inside a string that has a previous byte gives 1 + 8 = 9,
  // and the largest possible value is 31.
  out.push_back(
      static_cast<std::uint8_t>(s.insideString | s.escaped << 1 | s.broken << 2 | s.hasPrev << 3 | s.adjacent << 4));
  out.push_back(s.prev);
  out.push_back(s.bom);
  WriteU64(out, s.offset);
  WriteBrackets(out, s.stack);
  if (format == records::kCsv) WriteDialect(out, dialect);
}

// The offset and size are written for every format. After them CSV stores its dialect and end
// states, and the others store their branches, whose bracket lists make the length vary.
void SerializeSummary(plan::Summary const& s, std::vector<std::uint8_t>& out) {
  out.push_back(kSummaryMagic);
  out.push_back(kVersion);
  out.push_back(static_cast<std::uint8_t>(s.format));
  out.push_back(s.bomMatched);
  WriteU64(out, s.offset);
  WriteU64(out, s.size);
  if (s.format == records::kCsv) {
    WriteDialect(out, s.dialect);
    for (std::uint8_t e : s.csv.end) out.push_back(e);
    return;
  }
  for (plan::Branch const& b : s.branch) {
    out.push_back(static_cast<std::uint8_t>(b.dead | b.endInString << 1 | b.endEscaped << 2 | b.hasPrev << 3 |
                                            b.prevAdjacent << 4));
    out.push_back(b.prev);
    WriteBrackets(out, b.closes);
    WriteBrackets(out, b.opens);
  }
}

std::int32_t CopyOut(std::vector<std::uint8_t> const& bytes, std::uint8_t* buffer, std::uint64_t capacity,
                     std::uint64_t* size) {
  // Set before the capacity is tested, so that a call with a null buffer learns how much to
  // allocate. If 22 bytes are needed and 10 offered, *size becomes 22, the status is
  // NLP_INVALID_ARGUMENT and the buffer is left as it was.
  if (size != nullptr) *size = bytes.size();
  if (buffer == nullptr || capacity < bytes.size()) return NLP_INVALID_ARGUMENT;
  std::memcpy(buffer, bytes.data(), bytes.size());
  return NLP_OK;
}

// Stricter than the range test in ReadOptions, which also lets values between NLP_FORMAT_JSON and
// NLP_FORMAT_CSV through. Summaries and states need one definite format.
bool ValidFormat(std::int32_t f) { return (f >= NLP_FORMAT_LINES && f <= NLP_FORMAT_JSON) || f == NLP_FORMAT_CSV; }

// Serialized bytes come from anywhere (a pickle, a message): what they
// describe must be something the library itself could have made, its fields
// agreeing with each other, before any function reads through them. Each
// format's own fields are checked in its case.

// The last significant byte and its flags.
bool ValidPrev(std::int32_t format, bool hasPrev, std::uint8_t prev, bool adjacent) {
  if (!hasPrev) return prev == 0 && !adjacent;
  return records::Significant(format, prev);
}

// One branch of a summary of `size` bytes.
bool ValidBranch(std::int32_t format, plan::Branch const& b, std::uint64_t size) {
  if (b.dead)
    return !b.endInString && !b.endEscaped && !b.hasPrev && b.prev == 0 && !b.prevAdjacent && b.closes.empty() &&
           b.opens.empty();
  if (b.endEscaped && !b.endInString) return false;
  if (b.hasPrev && size == 0) return false;
  // Every unmatched bracket is a byte of the range.
  if (b.closes.size() > size || b.opens.size() > size - b.closes.size()) return false;
  return ValidPrev(format, b.hasPrev, b.prev, b.prevAdjacent);
}

bool ValidSummary(plan::Summary const& s) {
  if (s.size > ~std::uint64_t{0} - s.offset) return false;  // the range would wrap past 2^64
  // The leading bytes that continue the byte order mark lie inside its three
  // bytes and inside the range.
  if (s.bomMatched > s.size || (s.bomMatched > 0 && (s.offset >= 3 || s.bomMatched > 3 - s.offset))) return false;
  switch (s.format) {
    case NLP_FORMAT_LINES:
    case NLP_FORMAT_JSONL: {
      // One branch, with no strings or brackets: the others stay empty.
      plan::Branch const& b = s.branch[plan::kOutside];
      if (b.dead || b.endInString || b.endEscaped || !b.closes.empty() || !b.opens.empty()) return false;
      for (int k : {plan::kInside, plan::kInsideEscaped}) {
        plan::Branch const& o = s.branch[k];
        if (o.dead || o.endInString || o.endEscaped || o.hasPrev || o.prev != 0 || o.prevAdjacent ||
            !o.closes.empty() || !o.opens.empty())
          return false;
      }
      return ValidBranch(s.format, b, s.size);
    }
    case NLP_FORMAT_ARRAY:
    case NLP_FORMAT_JSON:
      for (plan::Branch const& b : s.branch)
        if (!ValidBranch(s.format, b, s.size)) return false;
      return true;
    // CSV ends up here as well: nlp_summary_deserialize checks a CSV summary by itself and returns
    // before it would call this function.
    default: return false;
  }
}

// Checks the fields against the offset and each other. A bom of 1 at offset 0 is refused, for
// instance, as no byte has been read that could have matched.
bool ValidState(std::int32_t format, RecordState const& s) {
  // The byte order mark: settled (3), or matched by the bytes before offset.
  if (s.bom > 3 || (s.bom != 3 && s.bom > s.offset)) return false;
  if (s.escaped && !s.insideString) return false;
  if (s.stack.size() > s.offset) return false;  // every open bracket is a byte before offset
  if (!ValidPrev(format, s.hasPrev, s.prev, s.adjacent)) return false;
  switch (format) {
    case NLP_FORMAT_LINES:
    case NLP_FORMAT_JSONL: return !s.insideString && s.stack.empty();
    case NLP_FORMAT_ARRAY:
    case NLP_FORMAT_JSON: return true;
    default: return false;
  }
}

bool ValidSelection(nlp_selection const& s) {
  if (s.atArray && !s.started) return false;
  if (!s.started) return s.offset == 0 && s.documents == 0 && s.levels.empty();
  // Once started, at least one document has begun, and each open level took a byte before the
  // offset, so an offset of 2 allows at most two levels.
  if (s.documents == 0 || s.levels.size() > s.offset) return false;
  // An array's `[` has its `]` after it.
  return !s.atArray || s.offset < ~std::uint64_t{0} - 1;
}

// One range from its exact start state, for nlp_records_in_range and
// nlp_count_in_range: `find(index, format, dialect)` runs the record rules
// into the index or a count; the index then holds the hand-over.
template <class Find>
std::int32_t InRange(std::uint8_t const* bytes, std::uint64_t size, std::uint64_t offset, nlp_state const* start,
                     nlp_options const* options, nlp_index** out, nlp_error* error, Find const& find) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  nlp_options o;
  // The state describes the point just before bytes[0]; from any other offset the scan would take
  // strings and brackets wrongly, so the two must be equal. The size test keeps offset + size from
  // passing 2^64 - 1. Format and dialect must be those the state was made with.
  if ((bytes == nullptr && size != 0) || size > ~std::uint64_t{0} - offset || start == nullptr ||
      !ReadOptions(options, o) || !ValidFormat(o.format) || o.format != start->format ||
      start->state.offset != offset || !(DialectOf(o) == start->dialect))
    return Invalid(error);
  try {
    auto* index = new nlp_index;
    records::RangeResult r;
    try {
      r = find(*index, o.format, start->dialect);
    } catch (...) {
      // The index is not in *out yet, so nobody else could release it once the exception leaves
      // this block.
      delete index;
      throw;
    }
    *out = index;
    // From here on the caller owns the index, also when the status is NLP_MALFORMED or
    // NLP_NEED_MORE. In nlp_records_in_range it then holds the records found before the stop.
    if (r.reason != records::kNoReason) return Fail(error, NLP_MALFORMED, r.reason, r.faultOffset);
    // The bytes ran out before the scan could finish. The state to go on from is kept for
    // nlp_index_resume, while the error's offset is simply the end of the bytes given.
    if (r.needMore) {
      index->hasResume = true;
      index->format = o.format;
      index->dialect = start->dialect;
      index->resume = std::move(r.resume);
      return Fail(error, NLP_NEED_MORE, NLP_REASON_NONE, offset + size);
    }
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

}  // namespace

extern "C" {

NLP_API const char* nlp_reason_text(int32_t reason) {
  // These reasons carry further detail in the rest of the number, which NLP_REASON_KIND drops so
  // that the switch can match them. Others pass unchanged, and an unknown one still gets a text.
  // The strings are constants and must not be freed.
  if (NLP_REASON_KIND(reason) >= NLP_REASON_NO_MEMBER && NLP_REASON_KIND(reason) <= NLP_REASON_PATH_DIFFERS)
    reason = NLP_REASON_KIND(reason);
  switch (reason) {
    case NLP_REASON_NONE: return "no fault";
    case NLP_REASON_UNEXPECTED_BYTE: return "unexpected byte";
    case NLP_REASON_END_OF_INPUT: return "end of input";
    case NLP_REASON_LINE_BREAK_IN_VALUE:
      return "line break inside a value (one value per line; a value spread over lines needs the json format)";
    case NLP_REASON_AFTER_ARRAY: return "unexpected byte after the array";
    case NLP_REASON_NOT_FOUND: return "the selected array is not there";
    case NLP_REASON_INVALID: return "invalid argument";
    case NLP_REASON_QUOTE_IN_FIELD: return "quote inside a field that does not begin with one";
    case NLP_REASON_AFTER_QUOTE: return "unexpected byte after a closing quote";
    case NLP_REASON_NO_MEMBER: return "the object has no such member";
    case NLP_REASON_NO_ELEMENT: return "the array has no such element";
    case NLP_REASON_NOT_AN_OBJECT: return "the value is not an object";
    case NLP_REASON_NOT_AN_ARRAY: return "the value is not an array";
    case NLP_REASON_NO_DOCUMENT: return "the input holds no JSON document";
    case NLP_REASON_PATH_DIFFERS: return "the document's structure differs from the path";
    default: return "unknown reason";
  }
}

// Builds a message for NLP_NOT_FOUND alone and refuses other statuses. The options must be those
// of the failed call, because the selector and its text are read from them again.
NLP_API int32_t nlp_error_message(const nlp_options* options, const nlp_error* error, char* buffer, uint64_t capacity,
                                  uint64_t* length) {
  if (error == nullptr || length == nullptr || error->status != NLP_NOT_FOUND) return NLP_INVALID_ARGUMENT;
  Selector selector;
  std::int32_t status;
  if (!ReadSelection(options, selector, nullptr, status)) return status;
  try {
    std::string_view const text = options->select != nullptr ? std::string_view(options->select, options->select_size)
                                                             : std::string_view(options->key, options->key_size);
    std::string const message = NotFoundErrorMessage(selector, text, *error);
    *length = message.size();
    // *length leaves out the terminating zero, hence `<=`: a 40-byte message needs a capacity of
    // 41. It is already set at this point, so a call with a null buffer serves to measure.
    if (buffer == nullptr || capacity <= message.size()) return NLP_INVALID_ARGUMENT;
    std::memcpy(buffer, message.c_str(), message.size() + 1);
    return NLP_OK;
  } catch (...) {
    return NLP_NO_MEMORY;
  }
}

NLP_API void nlp_options_init(nlp_options* options) {
  if (options == nullptr) return;
  // Zeroing leaves the selector pointers null and `threads` at 0, which Threads reads as every
  // available CPU. `size` must be set afterwards, since ReadOptions refuses a struct that is too
  // small.
  std::memset(options, 0, sizeof *options);
  options->size = sizeof *options;
  options->format = NLP_FORMAT_AUTO;
  options->csv_delimiter = ',';
  options->csv_quote = '"';
}

NLP_API uint64_t nlp_index_count(const nlp_index* index) { return index == nullptr ? 0 : index->starts.size(); }
NLP_API const uint64_t* nlp_index_starts(const nlp_index* index) {
  return index == nullptr ? nullptr : index->starts.data();
}
NLP_API const uint64_t* nlp_index_lengths(const nlp_index* index) {
  return index == nullptr ? nullptr : index->lengths.data();
}
NLP_API void nlp_index_free(nlp_index* index) { delete index; }

// With `final` zero the bytes may be just a beginning, and NLP_NEED_MORE asks for a longer one.
// *format is written only on success.
NLP_API int32_t nlp_detect_format(const uint8_t* data, uint64_t size, int final, int32_t* format) {
  if ((data == nullptr && size != 0) || format == nullptr) return NLP_INVALID_ARGUMENT;
  try {
    std::int32_t f = NLP_FORMAT_JSON;
    if (!records::DetectFormat(data, size, final != 0, f)) return NLP_NEED_MORE;
    *format = f;
    return NLP_OK;
  } catch (...) {
    return NLP_NO_MEMORY;
  }
}

NLP_API int32_t nlp_detect_format_planned(const uint8_t* data, uint64_t size, const nlp_summary* const* summaries,
                                          uint64_t count, const nlp_options* options, int32_t* format) {
  nlp_options o;
  if ((data == nullptr && size != 0) || (summaries == nullptr && count != 0) || format == nullptr ||
      !ReadOptions(options, o))
    return NLP_INVALID_ARGUMENT;
  for (uint64_t k = 0; k < count; ++k) {
    if (summaries[k] == nullptr) return NLP_INVALID_ARGUMENT;
    plan::Summary const& s = summaries[k]->summary;
    // The first range starts at 0 and each later one where its predecessor ends: sizes 100 and 50
    // require offsets 0 and 100. All but the last must also end within `size`.
    std::uint64_t expected = k == 0 ? 0 : summaries[k - 1]->summary.offset + summaries[k - 1]->summary.size;
    if ((s.format != NLP_FORMAT_ARRAY && s.format != NLP_FORMAT_JSON) || s.offset != expected || s.offset > size ||
        (k + 1 < count && s.offset + s.size > size))
      return NLP_INVALID_ARGUMENT;
  }
  try {
    // The options may name a format, and the fallback Decide would then return it at once without
    // looking at the data.
    o.format = NLP_FORMAT_AUTO;
    *format = records::DetectFormatPlanned(
        data, size, static_cast<std::size_t>(count), [&](std::size_t k) { return summaries[k]->summary.offset; },
        [&](std::size_t k) -> plan::Summary const& { return summaries[k]->summary; }, Threads(o),
        [&] { return Decide(data, size, o); }, kDetectPiece);
    return NLP_OK;
  } catch (...) {
    return NLP_NO_MEMORY;
  }
}

// A fault, or a selected array that is not there, still yields an index with the records delivered
// up to that point, so *out has to be freed in those cases too. It stays null after bad arguments
// or when memory runs out.
NLP_API int32_t nlp_find_records(const uint8_t* data, uint64_t size, const nlp_options* options, nlp_index** out,
                                 nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  nlp_options o;
  Selector selector;
  bool selected = false;
  std::uint64_t at = 0;
  if ((data == nullptr && size != 0) || !ReadOptions(options, o, true)) return Invalid(error);
  if (!ReadSelector(o, selector, selected, at)) return Fail(error, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, at);
  try {
    if (selected) {
      auto* index = new nlp_index;
      std::int32_t status = NLP_OK;
      try {
        status = Selected<true>(data, size, o, selector, error, [&](std::uint64_t start, std::uint64_t length) {
          index->starts.push_back(start);
          index->lengths.push_back(length);
        });
      } catch (...) {
        delete index;
        throw;
      }
      *out = index;
      return status;
    }
    std::vector<PieceOutcome> outcomes;
    if (WholeInput<Mode::kCollect>(data, size, o, outcomes) != NLP_OK) return NoMemory(error);
    auto* index = new nlp_index;
    std::size_t total = 0;
    for (PieceOutcome const& p : outcomes) total += p.starts.size();
    try {
      // Reserving for all pieces means the inserts in Join cannot allocate, and so cannot throw
      // while the index is still a bare pointer. Pieces after a fault are part of the sum but are
      // not copied.
      index->starts.reserve(total);
      index->lengths.reserve(total);
    } catch (...) {
      delete index;
      throw;
    }
    std::int32_t status = Join(outcomes, error, [&](PieceOutcome const& p) {
      index->starts.insert(index->starts.end(), p.starts.begin(), p.starts.end());
      index->lengths.insert(index->lengths.end(), p.lengths.begin(), p.lengths.end());
    });
    *out = index;
    return status;
  } catch (...) {
    return NoMemory(error);
  }
}

// Takes the same path as nlp_find_records without keeping the records. After a fault *count still
// tells how many came before it.
NLP_API int32_t nlp_count(const uint8_t* data, uint64_t size, const nlp_options* options, uint64_t* count,
                          nlp_error* error) {
  if (count == nullptr) return Invalid(error);
  *count = 0;
  nlp_options o;
  Selector selector;
  bool selected = false;
  std::uint64_t at = 0;
  if ((data == nullptr && size != 0) || !ReadOptions(options, o, true)) return Invalid(error);
  if (!ReadSelector(o, selector, selected, at)) return Fail(error, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, at);
  try {
    if (selected) {
      std::uint64_t total = 0;
      std::int32_t status =
          Selected<false>(data, size, o, selector, error, [&](std::uint64_t, std::uint64_t) { ++total; });
      *count = total;
      return status;
    }
    std::vector<PieceOutcome> outcomes;
    if (WholeInput<Mode::kCount>(data, size, o, outcomes) != NLP_OK) return NoMemory(error);
    std::uint64_t total = 0;
    std::int32_t status = Join(outcomes, error, [&](PieceOutcome const& p) { total += p.count; });
    *count = total;
    return status;
  } catch (...) {
    return NoMemory(error);
  }
}

// Splits the input into `parts` spans whose inner bounds are record starts or the end; `cuts`
// needs room for parts + 1 entries. With 100 bytes, 4 parts and records at 0, 40 and 90, the
// targets are 25, 50 and 75 and the cuts 0, 40, 90, 90, 100, so a span can be empty.
NLP_API int32_t nlp_cut(const uint8_t* data, uint64_t size, const nlp_options* options, uint64_t parts, uint64_t* cuts,
                        nlp_error* error) {
  if (cuts == nullptr || parts == 0) return Invalid(error);
  nlp_options o;
  Selector selector;
  bool selected = false;
  std::uint64_t at = 0;
  if ((data == nullptr && size != 0) || !ReadOptions(options, o, true)) return Invalid(error);
  if (!ReadSelector(o, selector, selected, at)) return Fail(error, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, at);
  try {
    std::vector<std::uint64_t> targets(parts - 1);
    // The product needs 128 bits, as size times i can pass 2^64. Dividing last spreads the
    // remainder: 10 bytes in 4 parts give 2, 5 and 7. The targets never decrease, which
    // lower_bound and CutSink rely on.
    for (std::uint64_t i = 1; i < parts; ++i)
      targets[i - 1] = static_cast<std::uint64_t>((static_cast<unsigned __int128>(size) * i) / parts);
    std::vector<std::uint64_t> found;
    found.reserve(targets.size());
    std::int32_t status = NLP_OK;
    if (selected) {
      // Each target takes the first record at or after it, or the end (the
      // input's, or where the selected run stopped).
      std::vector<std::uint64_t> starts;
      // A local error, because the offset where the run stopped is needed even if the caller
      // passed no error.
      nlp_error e{};
      status = Selected<true>(data, size, o, selector, &e,
                              [&](std::uint64_t start, std::uint64_t) { starts.push_back(start); });
      if (error != nullptr) *error = e;
      std::uint64_t const end = status == NLP_OK ? size : e.offset;
      for (std::uint64_t t : targets) {
        auto it = std::lower_bound(starts.begin(), starts.end(), t);
        found.push_back(it == starts.end() ? end : *it);
      }
    } else {
      std::vector<PieceOutcome> outcomes;
      if (WholeInput<Mode::kCut>(data, size, o, outcomes, &targets) != NLP_OK) return NoMemory(error);
      // Targets a piece could not settle take the first record of a later piece,
      // or the end (the input's, or the first fault's).
      std::uint64_t end = size;
      // Becomes the first piece with a fault. Without one it stays at the number of pieces, so `k
      // > stop` below never holds.
      std::size_t stop = outcomes.size();
      for (std::size_t k = 0; k < outcomes.size(); ++k) {
        if (outcomes[k].result.reason != records::kNoReason) {
          end = outcomes[k].result.faultOffset;
          stop = k;
          break;
        }
      }
      for (std::size_t k = 0; k < outcomes.size(); ++k) {
        std::uint64_t later = end;
        // Looks no further than the faulty piece, since records after the fault do not count. If
        // piece 0 leaves a target open, piece 1 has no record and piece 2 begins with one at 500,
        // the target takes 500.
        for (std::size_t j = k + 1; j <= stop && j < outcomes.size(); ++j) {
          if (outcomes[j].first != ~std::uint64_t{0}) {
            later = outcomes[j].first;
            break;
          }
        }
        // Targets in a piece after the fault get `end`, settled ones keep their start and open
        // ones take `later`. Pieces and targets both follow the input's order, so `found` lines up
        // with `targets`.
        for (std::uint64_t c : outcomes[k].cuts) found.push_back(k > stop ? end : c != ~std::uint64_t{0} ? c : later);
      }
      status = Join(outcomes, error, [](PieceOutcome const&) {});
    }
    cuts[0] = 0;
    cuts[parts] = size;
    for (std::uint64_t i = 1; i < parts; ++i) cuts[i] = found[i - 1];
    return status;
  } catch (...) {
    return NoMemory(error);
  }
}

// Asks for no state, so ranges can be summarized at the same time and in any order. `offset` is
// the position of bytes[0] in the whole input, and an empty range is allowed.
NLP_API int32_t nlp_summarize(const uint8_t* bytes, uint64_t size, uint64_t offset, const nlp_options* options,
                              nlp_summary** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  nlp_options o;
  if ((bytes == nullptr && size != 0) || size > ~std::uint64_t{0} - offset || !ReadOptions(options, o) ||
      !ValidFormat(o.format))
    return Invalid(error);
  try {
    auto* s = new nlp_summary;
    plan::Summarize(bytes, size, offset, o.format, DialectOf(o), s->summary);
    *out = s;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API int32_t nlp_state_initial(const nlp_options* options, nlp_state** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  nlp_options o;
  if (!ReadOptions(options, o) || !ValidFormat(o.format)) return Invalid(error);
  try {
    auto* s = new nlp_state;
    s->format = o.format;
    s->dialect = DialectOf(o);
    *out = s;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

// One step of the fold: the state at a range's start and the range's summary give a new state at
// its end. The inputs are left as they are, so one state can serve several calls.
NLP_API int32_t nlp_state_next(const nlp_state* at_start, const nlp_summary* summary, nlp_state** at_end,
                               nlp_error* error) {
  if (at_end == nullptr) return Invalid(error);
  *at_end = nullptr;
  if (at_start == nullptr || summary == nullptr || at_start->state.offset != summary->summary.offset ||
      at_start->format != summary->summary.format || !(at_start->dialect == summary->summary.dialect))
    return Invalid(error);
  try {
    auto* s = new nlp_state;
    s->format = at_start->format;
    s->dialect = at_start->dialect;
    plan::Next(at_start->state, summary->summary, s->state);
    *at_end = s;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

// Folds the summaries of consecutive ranges in one call. states[i] is the state at the start of
// range i, so three summaries give the states before the first, second and third range; the one
// after the last is left to nlp_state_next.
NLP_API int32_t nlp_combine(const nlp_summary* const* summaries, uint64_t count, nlp_state** states, nlp_error* error) {
  if ((summaries == nullptr || states == nullptr) && count != 0) return Invalid(error);
  // Cleared up front so that the cleanup below can delete entries that were never reached;
  // deleting null does nothing.
  for (uint64_t i = 0; i < count; ++i) states[i] = nullptr;
  if (count == 0) return Ok(error);
  for (uint64_t i = 0; i < count; ++i) {
    if (summaries[i] == nullptr || summaries[i]->summary.format != summaries[0]->summary.format ||
        !(summaries[i]->summary.dialect == summaries[0]->summary.dialect))
      return Invalid(error);
    std::uint64_t expected = i == 0 ? 0 : summaries[i - 1]->summary.offset + summaries[i - 1]->summary.size;
    if (summaries[i]->summary.offset != expected) return Invalid(error);
  }
  try {
    for (uint64_t i = 0; i < count; ++i) {
      states[i] = new nlp_state;
      states[i]->format = summaries[0]->summary.format;
      states[i]->dialect = summaries[0]->summary.dialect;
      if (i > 0) plan::Next(states[i - 1]->state, summaries[i - 1]->summary, states[i]->state);
    }
    return Ok(error);
  } catch (...) {
    for (uint64_t i = 0; i < count; ++i) {
      delete states[i];
      states[i] = nullptr;
    }
    return NoMemory(error);
  }
}

NLP_API uint64_t nlp_state_offset(const nlp_state* state) { return state == nullptr ? 0 : state->state.offset; }

NLP_API int32_t nlp_state_broken(const nlp_state* state) { return state != nullptr && state->state.broken ? 1 : 0; }

// Derives a state at `begin` from the given bytes alone, for a caller who does not yet know what
// comes before them. It is an assumption, to be compared with the exact state through
// nlp_state_agrees before its records count.
NLP_API int32_t nlp_state_assume(const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t begin, int final,
                                 const nlp_options* options, nlp_state** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  nlp_options o;
  // `begin < offset` is tested first, so that begin - offset cannot wrap. With offset 100 and size
  // 50, begin may be 100 to 150.
  if ((bytes == nullptr && size != 0) || size > ~std::uint64_t{0} - offset || begin < offset || begin - offset > size ||
      !ReadOptions(options, o) || !ValidFormat(o.format))
    return Invalid(error);
  try {
    auto* s = new nlp_state;
    s->format = o.format;
    s->dialect = DialectOf(o);
    plan::Assume(bytes, size, offset, begin, final != 0, o.format, s->dialect, s->state);
    *out = s;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API int32_t nlp_state_agrees(const nlp_state* exact, const nlp_state* assumed) {
  // Rests on plan::SameRecords and not on equality of all fields. States of different format or
  // dialect never agree, and a null gives 0.
  return exact != nullptr && assumed != nullptr && exact->format == assumed->format &&
                 exact->dialect == assumed->dialect && plan::SameRecords(exact->state, assumed->state, exact->format)
             ? 1
             : 0;
}

// Tells how many of the brackets open at the range's start stay open all through it. For the stack
// `[{[` and the closes `]}`, the `]` meets the top and the `}` the next one, so the depth is 3 - 2
// = 1. When the range cannot be followed the answer is 0 with NLP_OK.
NLP_API int32_t nlp_state_lowest_depth(const nlp_state* at_start, const nlp_summary* summary, uint64_t* depth,
                                       nlp_error* error) {
  if (depth == nullptr) return Invalid(error);
  *depth = 0;
  if (at_start == nullptr || summary == nullptr || at_start->state.offset != summary->summary.offset ||
      at_start->format != summary->summary.format)
    return Invalid(error);
  RecordState const& at = at_start->state;
  plan::Summary const& s = summary->summary;
  if (at.broken) return Ok(error);
  // The summary has a branch for each way of entering the range, and the start state picks the one
  // that applies. Formats without strings use only kOutside.
  plan::Branch const& b = !plan::TracksStrings(s.format) ? s.branch[plan::kOutside]
                          : !at.insideString             ? s.branch[plan::kOutside]
                          : at.escaped                   ? s.branch[plan::kInsideEscaped]
                                                         : s.branch[plan::kInside];
  // A fault the summary saw, or closes that do not match: the fold cannot
  // follow the range.
  if (b.dead || b.closes.size() > at.stack.size()) return Ok(error);
  // closes[0] is the first bracket the range closes, so it meets the top of the stack, and
  // closes[1] the one below. The size test above keeps the index within the stack.
  for (std::size_t i = 0; i < b.closes.size(); ++i) {
    char want = b.closes[i] == '}' ? '{' : '[';
    if (at.stack[at.stack.size() - 1 - i] != want) return Ok(error);
  }
  *depth = at.stack.size() - b.closes.size();
  return Ok(error);
}

// Finds the records of [offset, range_end). `bytes` may reach past range_end, which leaves room to
// complete the last record. On NLP_NEED_MORE, nlp_index_resume tells where to go on.
NLP_API int32_t nlp_records_in_range(const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t range_end,
                                     int final, const nlp_state* start, const nlp_options* options, nlp_index** out,
                                     nlp_error* error) {
  return InRange(bytes, size, offset, start, options, out, error,
                 [&](nlp_index& index, std::int32_t format, records::Dialect const& dialect) {
                   records::CollectSink sink{&index.starts, &index.lengths};
                   // Room for a record per 64 bytes of the range, up to a million: the
                   // lists then rarely move as they grow (each move faults in fresh
                   // pages). Lists that used little of it give it back.
                   std::uint64_t const span = range_end > offset ? std::min(range_end - offset, size) : 0;
                   std::size_t const room =
                       static_cast<std::size_t>(std::min<std::uint64_t>(span / 32, std::uint64_t{1} << 20));
                   index.starts.reserve(room);
                   index.lengths.reserve(room);
                   records::RangeResult r = records::RangeRecords(bytes, size, offset, range_end, final != 0, format,
                                                                  dialect, start->state, sink);
                   // With a capacity of 4096, 1000 records are fewer than a quarter (1024) and the
                   // lists shrink, while 1100 leave them alone. Both lists grow together, so one
                   // test serves both.
                   if (index.starts.size() < index.starts.capacity() / 4) {
                     index.starts.shrink_to_fit();
                     index.lengths.shrink_to_fit();
                   }
                   return r;
                 });
}

// Works like nlp_records_in_range, but the index stays empty and only carries the hand-over. It
// has to be freed all the same.
NLP_API int32_t nlp_count_in_range(const uint8_t* bytes, uint64_t size, uint64_t offset, uint64_t range_end, int final,
                                   const nlp_state* start, const nlp_options* options, uint64_t* count, nlp_index** out,
                                   nlp_error* error) {
  if (count == nullptr) return Invalid(error);
  *count = 0;
  return InRange(bytes, size, offset, start, options, out, error,
                 [&](nlp_index&, std::int32_t format, records::Dialect const& dialect) {
                   records::CountSink sink;
                   records::RangeResult r = records::RangeRecords(bytes, size, offset, range_end, final != 0, format,
                                                                  dialect, start->state, sink);
                   *count = sink.count;
                   return r;
                 });
}

// Gives the point to go on from after NLP_NEED_MORE; an index without a hand-over is refused. The
// next call must pass bytes that begin at *resume_offset, since InRange demands that the state's
// offset equal the one given.
NLP_API int32_t nlp_index_resume(const nlp_index* index, uint64_t* resume_offset, nlp_state** resume_state,
                                 nlp_error* error) {
  if (index == nullptr || !index->hasResume || resume_offset == nullptr || resume_state == nullptr)
    return Invalid(error);
  try {
    auto* s = new nlp_state;
    // Copied, not moved, so the index can be asked again and may be freed before the state.
    s->state = index->resume;
    s->format = index->format;
    s->dialect = index->dialect;
    *resume_offset = index->resume.offset;
    *resume_state = s;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API int32_t nlp_summary_serialize(const nlp_summary* summary, uint8_t* buffer, uint64_t capacity, uint64_t* size) {
  if (summary == nullptr) return NLP_INVALID_ARGUMENT;
  try {
    std::vector<std::uint8_t> bytes;
    SerializeSummary(summary->summary, bytes);
    return CopyOut(bytes, buffer, capacity, size);
  } catch (...) {
    return NLP_NO_MEMORY;
  }
}

NLP_API int32_t nlp_summary_deserialize(const uint8_t* buffer, uint64_t size, nlp_summary** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  if (buffer == nullptr && size != 0) return Invalid(error);
  try {
    Reader r(buffer, size);
    std::uint8_t magic, version, format, bom;
    plan::Summary s;
    if (!r.U8(magic) || !r.U8(version) || !r.U8(format) || !r.U8(bom) || magic != kSummaryMagic ||
        version != kVersion || !ValidFormat(format) || bom > 3 || !r.U64(s.offset) || !r.U64(s.size))
      return Invalid(error);
    s.format = format;
    s.bomMatched = bom;
    if (format == records::kCsv) {
      // The end states: each a state or kDead; from the input's start only
      // for a range that starts there.
      if (!r.Dialect(s.dialect) || s.size > ~std::uint64_t{0} - s.offset) return Invalid(error);
      for (std::uint8_t& e : s.csv.end)
        if (!r.U8(e) || e > records::csv::kDead) return Invalid(error);
      if (s.offset >= 3 && s.csv.end[records::csv::kStates] != records::csv::kDead) return Invalid(error);
      // The mark has three bytes, so a range at offset 1 can match at most two of them and one at
      // offset 3 or later none. A range of one byte cannot match more than one.
      if (!r.AtEnd() || bom > s.size || (s.offset < 3 && bom > 3 - s.offset) || (s.offset >= 3 && bom != 0))
        return Invalid(error);
      *out = new nlp_summary{std::move(s)};
      return Ok(error);
    }
    for (plan::Branch& b : s.branch) {
      std::uint8_t flags;
      if (!r.U8(flags) || !r.U8(b.prev) || flags > 31 || !r.Brackets(b.closes, false) || !r.Brackets(b.opens, true))
        return Invalid(error);
      b.dead = flags & 1;
      b.endInString = flags & 2;
      b.endEscaped = flags & 4;
      b.hasPrev = flags & 8;
      b.prevAdjacent = flags & 16;
    }
    if (!r.AtEnd() || !ValidSummary(s)) return Invalid(error);
    auto* result = new nlp_summary;
    result->summary = std::move(s);
    *out = result;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API void nlp_summary_free(nlp_summary* summary) { delete summary; }

NLP_API int32_t nlp_state_serialize(const nlp_state* state, uint8_t* buffer, uint64_t capacity, uint64_t* size) {
  if (state == nullptr) return NLP_INVALID_ARGUMENT;
  try {
    std::vector<std::uint8_t> bytes;
    SerializeState(state->format, state->state, state->dialect, bytes);
    return CopyOut(bytes, buffer, capacity, size);
  } catch (...) {
    return NLP_NO_MEMORY;
  }
}

NLP_API int32_t nlp_state_deserialize(const uint8_t* buffer, uint64_t size, nlp_state** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  if (buffer == nullptr && size != 0) return Invalid(error);
  try {
    Reader r(buffer, size);
    std::uint8_t magic, version, format, flags;
    RecordState s;
    if (!r.U8(magic) || !r.U8(version) || !r.U8(format) || !r.U8(flags) || magic != kStateMagic ||
        version != kVersion || !ValidFormat(format) || flags > 31 || !r.U8(s.prev) || !r.U8(s.bom) || s.bom > 3 ||
        !r.U64(s.offset) || !r.Brackets(s.stack, true))
      return Invalid(error);
    s.insideString = flags & 1;
    s.escaped = flags & 2;
    s.broken = flags & 4;
    s.hasPrev = flags & 8;
    s.adjacent = flags & 16;
    records::Dialect dialect;
    if (format == records::kCsv) {
      // A CSV state: one of the automaton's states, with the flags it
      // implies, no brackets, and a byte order mark pending only at the
      // input's start.
      namespace csv = records::csv;
      // For CSV `prev` holds the automaton's state and not an input byte, so the string flags must
      // repeat what InQuotes and Escaped derive from it. While the byte order mark is pending, bom
      // counts the bytes so far: a bom of 2 requires offset 2.
      if (!r.Dialect(dialect) || s.prev >= csv::kStates || !s.stack.empty() || s.hasPrev || s.adjacent ||
          s.insideString != csv::InQuotes(s.prev) || s.escaped != csv::Escaped(s.prev) ||
          (s.bom < 3 && (s.bom != s.offset || s.prev != csv::kRecordStart)))
        return Invalid(error);
    }
    if (!r.AtEnd() || (format != records::kCsv && !ValidState(format, s))) return Invalid(error);
    auto* result = new nlp_state;
    result->format = format;
    // Outside CSV this is the default dialect, the same as DialectOf gives, so the state still
    // matches its options after a round trip.
    result->dialect = dialect;
    result->state = std::move(s);
    *out = result;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API void nlp_state_free(nlp_state* state) { delete state; }

// Checks the options but does not keep the selector, so the same options have to be given to
// nlp_selection_find each time.
NLP_API int32_t nlp_selection_initial(const nlp_options* options, nlp_selection** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  Selector selector;
  std::int32_t status;
  if (!ReadSelection(options, selector, error, status)) return status;
  try {
    *out = new nlp_selection;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

// Looks for the next selected array in bytes that begin at from->offset. NLP_OK with *found set
// means there is one, NLP_OK with null that there are no more. NLP_NEED_MORE keeps nothing of the
// search, so the caller repeats it from the same selection with a longer buffer.
NLP_API int32_t nlp_selection_find(const uint8_t* bytes, uint64_t size, int final, const nlp_selection* from,
                                   const nlp_options* options, nlp_selection** found, nlp_error* error) {
  if (found == nullptr) return Invalid(error);
  *found = nullptr;
  if ((bytes == nullptr && size != 0) || from == nullptr || from->atArray || size > ~std::uint64_t{0} - from->offset)
    return Invalid(error);
  Selector selector;
  std::int32_t status;
  if (!ReadSelection(options, selector, error, status)) return status;
  try {
    SelectMatcher m(std::move(selector));
    // The matcher is made anew for each call, so the open levels and the document count are what
    // put it back where the last array ended.
    if (from->started) m.ResumeAfterArray(from->levels, from->documents);
    auto const* p = reinterpret_cast<char const*>(bytes);
    SelectMatcher::Answer a = m.Feed(p, p + size, from->offset);
    if (a.event == SelectMatcher::Event::More) {
      if (final == 0) return Fail(error, NLP_NEED_MORE, NLP_REASON_NONE, from->offset + size);
      a = m.Finish(from->offset + size);
    }
    switch (a.event) {
      case SelectMatcher::Event::ArrayFound: {
        auto* s = new nlp_selection;
        // The matcher answers with the offset just past the `[`, while a selection stores that of
        // the bracket itself.
        s->offset = a.offset - 1;
        s->atArray = true;
        s->started = true;
        s->documents = m.documents();
        s->levels = m.OpenBrackets();
        // The last open bracket is the found array's own; without it the list holds the levels
        // that remain open once the array is passed.
        s->levels.pop_back();
        *found = s;
        return Ok(error);
      }
      case SelectMatcher::Event::Done: return Ok(error);
      case SelectMatcher::Event::NotFound: return Fail(error, NLP_NOT_FOUND, NotFoundReason(m.selector(), a), a.offset);
      default:
        // Input that stops in the middle gets its own reason, which lets a caller tell a truncated
        // document from a wrong byte.
        return Fail(error, NLP_MALFORMED,
                    a.why == SelectMatcher::Why::Cut ? NLP_REASON_END_OF_INPUT : NLP_REASON_UNEXPECTED_BYTE, a.offset);
    }
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API int32_t nlp_selection_past(const nlp_selection* found, uint64_t resume_offset, nlp_selection** out,
                                   nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  // The shortest array is `[]`, so one at offset 10 ends at 12 at the earliest, and 11 is refused.
  if (found == nullptr || !found->atArray || resume_offset <= found->offset + 1) return Invalid(error);
  try {
    // The levels and the document count carry over as they are, since the array's own bracket was
    // not among them. `found` itself is not changed.
    auto* s = new nlp_selection(*found);
    s->atArray = false;
    s->offset = resume_offset;
    *out = s;
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API uint64_t nlp_selection_offset(const nlp_selection* selection) {
  return selection == nullptr ? 0 : selection->offset;
}

NLP_API int32_t nlp_selection_serialize(const nlp_selection* selection, uint8_t* buffer, uint64_t capacity,
                                        uint64_t* size) {
  if (selection == nullptr) return NLP_INVALID_ARGUMENT;
  try {
    std::vector<std::uint8_t> bytes;
    SerializeSelection(*selection, bytes);
    return CopyOut(bytes, buffer, capacity, size);
  } catch (...) {
    return NLP_NO_MEMORY;
  }
}

NLP_API int32_t nlp_selection_deserialize(const uint8_t* buffer, uint64_t size, nlp_selection** out, nlp_error* error) {
  if (out == nullptr) return Invalid(error);
  *out = nullptr;
  if (buffer == nullptr && size != 0) return Invalid(error);
  try {
    Reader r(buffer, size);
    std::uint8_t magic, version, flags;
    nlp_selection s;
    if (!r.U8(magic) || !r.U8(version) || !r.U8(flags) || magic != kSelectionMagic || version != kVersion ||
        flags > 3 || !r.U64(s.offset) || !r.U64(s.documents) || !r.Brackets(s.levels, true) || !r.AtEnd())
      return Invalid(error);
    s.atArray = flags & 1;
    s.started = flags & 2;
    // The flags had to be set first, as they are compared with the other fields; atArray without
    // started, for example, is refused.
    if (!ValidSelection(s)) return Invalid(error);
    *out = new nlp_selection(std::move(s));
    return Ok(error);
  } catch (...) {
    return NoMemory(error);
  }
}

NLP_API void nlp_selection_free(nlp_selection* selection) { delete selection; }

}  // extern "C"
