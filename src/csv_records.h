// CSV and TSV rows: where the records of a delimited file start and end, and
// where such a file stops being well formed. Part of the record module
// (records.h dispatches the format kCsv here); the planner's summaries of a
// CSV range (parallel_plan.h) run the same automaton.
//
// A record is a row without its line break. A row ends at LF, CR or CRLF
// outside quotes; a line break with no byte before it on its line is a blank
// line and no record (so the LF of a CRLF is one). A field that begins with
// the quote runs to its closing quote, a doubled quote inside it standing for
// one; with an escape byte, the byte after it is data, inside quotes and out.
// That is how Python's csv module reads a file opened with newline='', with
// empty rows dropped.
//
// Strict (the default), the first byte where the file stops being well
// formed is a fault: a quote inside a field that does not begin with one
// (kQuoteInField), a byte other than a quote, the delimiter or a line break
// after a closing quote (kAfterQuote), a quoted field or an escape still open
// at the end (kEndOfInput at the input's size). Relaxed, those read as
// Python's reader reads them by default: the quote is data, the byte after a
// closing quote is data and the field goes on unquoted, and an open field
// ends the last record at the input's end.
//
// The state at a byte is one of seven (kRecordStart...); a range read from the exact
// state at its first byte, as the planner gives it, finds the records that
// start in it. RecordState holds it in `prev`, with `insideString` and
// `escaped` telling the quoted and escaped states; `bom` is the number of
// bytes of a byte order mark matched while the state is at the input's start
// (bom == offset < 3), else 3.
#ifndef NEWLINE_SRC_CSV_RECORDS_H
#define NEWLINE_SRC_CSV_RECORDS_H

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "records.h"

namespace {
namespace records {
namespace csv {

// The state before a byte.
constexpr std::uint8_t kRecordStart = 0;    // between records (line breaks here are blank lines)
constexpr std::uint8_t kFieldStart = 1;     // after a delimiter
constexpr std::uint8_t kUnquoted = 2;       // inside an unquoted field
constexpr std::uint8_t kQuoted = 3;         // inside a quoted field
constexpr std::uint8_t kQuoteInQuoted = 4;  // after a quote inside a quoted field: a closing one, or half a doubled one
constexpr std::uint8_t kEscaped = 5;        // after an escape outside quotes
constexpr std::uint8_t kEscapedQuoted = 6;  // after an escape inside quotes
constexpr std::uint8_t kStates = 7;
constexpr std::uint8_t kDead = kStates;  // past a fault (summaries only)

inline bool InQuotes(std::uint8_t s) { return s == kQuoted || s == kEscapedQuoted; }
inline bool Escaped(std::uint8_t s) { return s == kEscaped || s == kEscapedQuoted; }
// Whether a record is open in the state (a line break there is data or ends it).
inline bool InRecord(std::uint8_t s) { return s != kRecordStart; }

// Byte classes.
constexpr std::uint8_t kOther = 0, kDelimiter = 1, kQuote = 2, kEscape = 3, kBreak = 4, kClasses = 5;

// What a byte does: the next state in the low bits, an event above them.
constexpr std::uint8_t kNoEvent = 0, kBegins = 1 << 3, kEnds = 2 << 3, kQuoteFault = 3 << 3, kAfterFault = 4 << 3;
constexpr std::uint8_t kStateBits = 7;

struct Automaton {
  std::uint8_t move[kStates][kClasses] = {};
  constexpr explicit Automaton(bool relaxed) {
    auto set = [&](std::uint8_t s, std::uint8_t o, std::uint8_t d, std::uint8_t q, std::uint8_t e, std::uint8_t b) {
      move[s][kOther] = o;
      move[s][kDelimiter] = d;
      move[s][kQuote] = q;
      move[s][kEscape] = e;
      move[s][kBreak] = b;
    };
    std::uint8_t const quoteInField = relaxed ? kUnquoted : kDead | kQuoteFault;
    std::uint8_t const afterQuote = relaxed ? kUnquoted : kDead | kAfterFault;
    set(kRecordStart, kUnquoted | kBegins, kFieldStart | kBegins, kQuoted | kBegins, kEscaped | kBegins, kRecordStart);
    set(kFieldStart, kUnquoted, kFieldStart, kQuoted, kEscaped, kRecordStart | kEnds);
    set(kUnquoted, kUnquoted, kFieldStart, quoteInField, kEscaped, kRecordStart | kEnds);
    set(kQuoted, kQuoted, kQuoted, kQuoteInQuoted, kEscapedQuoted, kQuoted);
    // After a closing quote the escape is not one (Python reads it as data).
    set(kQuoteInQuoted, afterQuote, kFieldStart, kQuoted, afterQuote, kRecordStart | kEnds);
    set(kEscaped, kUnquoted, kUnquoted, kUnquoted, kUnquoted, kUnquoted);
    set(kEscapedQuoted, kQuoted, kQuoted, kQuoted, kQuoted, kQuoted);
  }
};
constexpr Automaton kStrict(false), kRelaxed(true);

inline Automaton const& AutomatonOf(Dialect const& dialect) { return dialect.relaxed ? kRelaxed : kStrict; }

// The class of every byte in a dialect.
struct Classes {
  std::uint8_t of[256];
  explicit Classes(Dialect const& dialect) {
    std::memset(of, kOther, sizeof of);
    of[static_cast<std::uint8_t>('\n')] = kBreak;
    of[static_cast<std::uint8_t>('\r')] = kBreak;
    of[dialect.delimiter] = kDelimiter;
    of[dialect.quote] = kQuote;
    if (dialect.escape != 0) of[dialect.escape] = kEscape;
  }
};

// Whether the state stands at the input's start, where a byte order mark may
// still be matched.
inline bool AtInputStart(RecordState const& s) {
  return s.offset < 3 && s.bom == s.offset && s.prev == kRecordStart && !s.broken;
}

// The state after the bytes kBom[0, count) read as data from the input's
// start (a byte order mark that turned out not to be one), or kDead.
inline std::uint8_t AfterFalseBom(Dialect const& dialect, std::uint64_t count) {
  Classes const classes(dialect);
  Automaton const& a = AutomatonOf(dialect);
  std::uint8_t s = kRecordStart;
  for (std::uint64_t k = 0; k < count && s != kDead; ++k) s = a.move[s][classes.of[kBom[k]]] & kStateBits;
  return s;
}

// A state of the record module for a CSV state.
inline RecordState StateAt(std::uint64_t offset, std::uint8_t s) {
  RecordState r;
  r.offset = offset;
  r.prev = s;
  r.insideString = InQuotes(s);
  r.escaped = Escaped(s);
  r.bom = 3;
  return r;
}

// The end of the input in state s: whether the open record ends there
// (relaxed, or a field that may end there) or is a fault.
inline bool EndsAtInputEnd(Dialect const& dialect, std::uint8_t s) {
  return dialect.relaxed || !(s == kQuoted || s == kEscapedQuoted || s == kEscaped);
}

// The fast path: 64 bytes at once, from the masks of the scanners, where the
// automaton's run is plain. A quote toggles between inside and outside quotes
// (a doubled quote toggles twice), so the parity of the quotes before a byte
// and at it, with the state at the block's start, tells whether the byte
// stands inside a quoted field; an opening quote stands at a field's start
// (after a delimiter, a line break, the block's start in such a state, or a
// closing quote: a doubled one), and a closing quote is followed by a quote,
// the delimiter or a line break. Where that holds and no escape byte is
// there, the automaton (strict or relaxed, which differ only where it does
// not hold) moves exactly so: the line breaks outside quotes end the records
// open before them, and every other byte after such a line break (or after
// the block's start between records) begins one. Any other block is
// `regular == false`, to be read by the automaton itself.
// The number of set bits (SSE2 has no POPCNT), and the zero bits above the highest set one (m != 0).
inline std::uint64_t BitCount(std::uint64_t m) {
  m -= (m >> 1) & 0x5555555555555555u;
  m = (m & 0x3333333333333333u) + ((m >> 2) & 0x3333333333333333u);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return (m * 0x0101010101010101u) >> 56;
}
inline std::uint64_t LeadingZeros(std::uint64_t m) { return static_cast<std::uint64_t>(__builtin_clzll(m)); }

struct Block {
  bool regular;
  std::uint64_t begins, ends;  // bit k: byte k begins (ends) a record
  std::uint8_t end;            // the state after the block
};

// The states a block may start in for the fast path.
inline bool Plain(std::uint8_t s) { return s <= kQuoteInQuoted; }

// FastBlock from the block's masks and the prefix parity of its quotes
// (PrefixXor(m.quote)), which do not depend on the state.
[[gnu::always_inline]] inline Block FastBlockOf(CsvMasks const& m, std::uint64_t quoteParity, std::uint8_t s) {
  Block b;
  std::uint64_t const inside = quoteParity ^ (s == kQuoted ? ~std::uint64_t{0} : 0);
  std::uint64_t const open = m.quote & inside, close = m.quote & ~inside;
  std::uint64_t const fieldStart = m.delimiter | m.lineBreak | m.quote;  // what may stand before an opening quote
  std::uint64_t const atStart = s == kRecordStart || s == kFieldStart || s == kQuoteInQuoted ? 1 : 0;
  std::uint64_t const afterClose = close << 1 | (s == kQuoteInQuoted ? 1 : 0);
  b.regular = ((open & ~(fieldStart << 1 | atStart)) | (afterClose & ~fieldStart) | m.escape) == 0;
  std::uint64_t const breaks = m.lineBreak & ~inside;
  std::uint64_t const between = breaks << 1 | (s == kRecordStart ? 1 : 0);  // the state before byte k is kRecordStart
  b.ends = breaks & ~between;
  b.begins = between & ~m.lineBreak;
  std::uint64_t const last = std::uint64_t{1} << 63;
  b.end = inside & last        ? kQuoted
          : m.quote & last     ? kQuoteInQuoted
          : m.lineBreak & last ? kRecordStart
          : m.delimiter & last ? kFieldStart
                               : kUnquoted;
  return b;
}

[[gnu::always_inline]] inline Block FastBlock(std::uint8_t const* p, std::uint8_t s, CsvPatterns const& patterns) {
  CsvMasks const m = CsvBlockMasks(reinterpret_cast<char const*>(p), patterns);
  return FastBlockOf(m, PrefixXor(m.quote), s);
}

// The state after the bytes p[0, len) from s: by FastBlock where it holds,
// else by the automaton (kDead past a fault).
inline std::uint8_t Advance(std::uint8_t const* p, std::uint64_t len, std::uint8_t s, Classes const& classes,
                            Automaton const& a, CsvPatterns const& patterns) {
  if (s == kDead) return s;
  if (len == 64 && Plain(s)) {
    Block const b = FastBlock(p, s, patterns);
    if (b.regular) return b.end;
  }
  for (std::uint64_t i = 0; i < len && s != kDead; ++i) s = a.move[s][classes.of[p[i]]] & kStateBits;
  return s;
}

}  // namespace csv

// The CSV reader of one range, the contract of RangeRecords: from the exact
// state `start` at d[0] (absolute `base`), the records that start before
// rangeEnd, the last one read to its end; a range that starts inside a record
// reads that record only to find where the range's own records begin.
template <class Sink>
[[gnu::flatten]] RangeResult CsvRecords(std::uint8_t const* d, std::uint64_t n, std::uint64_t base,
                                        std::uint64_t rangeEnd, bool final, Dialect const& dialect,
                                        RecordState const& start, Sink& sink) {
  using namespace csv;
  RangeResult result;
  if (start.broken || start.prev >= kStates) return result;
  std::uint64_t const limit = rangeEnd <= base ? 0 : (rangeEnd - base < n ? rangeEnd - base : n);
  std::uint64_t const stopAt = rangeEnd <= base ? 0 : rangeEnd - base;  // may exceed n
  Classes const classes(dialect);
  Automaton const& a = AutomatonOf(dialect);
  CsvPatterns const patterns(dialect.quote, dialect.delimiter, dialect.escape);
  auto resumeAt = [&](std::uint64_t at, std::uint8_t s) {
    result.needMore = true;
    result.resume = StateAt(base + at, s);
  };
  std::uint64_t i = 0;
  std::uint8_t s = start.prev;
  if (AtInputStart(start)) {
    std::uint64_t const need = 3 - start.offset;
    std::uint64_t k = 0;
    while (k < need && k < n && d[k] == kBom[start.offset + k]) ++k;
    if (k == need) {
      i = need;
    } else if (k == n && !final) {
      result.needMore = true;
      result.resume = start;
      return result;
    } else {
      s = AfterFalseBom(dialect, start.offset);  // the bytes before were data, of a record that started at 0
      if (s == kDead) return result;
    }
  }
  if (InRecord(s)) {
    // The record goes on from an earlier range, which reads it to its end
    // (and reports its faults): only where it ends within this range can a
    // record of this range start.
    while (i < limit && InRecord(s)) {
      if (limit - i >= 64 && Plain(s)) {
        Block const b = FastBlock(d + i, s, patterns);
        if (b.regular) {
          if (b.ends != 0) {
            i += LowestBit(b.ends) + 1;
            s = kRecordStart;
          } else {
            i += 64;
            s = b.end;
          }
          continue;
        }
      }
      std::uint64_t const stop = limit - i >= 64 ? i + 64 : limit;
      for (; i < stop; ++i) {
        std::uint8_t const m = a.move[s][classes.of[d[i]]];
        s = m & kStateBits;
        if (s == kDead) return result;
        if ((m & ~kStateBits) == kEnds) {
          ++i;
          break;
        }
      }
    }
    if (InRecord(s)) {
      if (limit == n && !final && n < stopAt) resumeAt(n, s);
      return result;
    }
  }
  std::uint64_t recordStart = 0;
  while (i < n) {
    if (n - i >= 64 && Plain(s)) {
      Block const b = FastBlock(d + i, s, patterns);
      if (b.regular) {
        // Begins and ends alternate, as the state goes in and out of records.
        std::uint64_t begins = b.begins, ends = b.ends;
        bool open = InRecord(s);
        if (i + 64 <= stopAt) {  // every record that begins here is the range's
          if constexpr (std::is_same_v<Sink, CountSink>) {
            sink.count += BitCount(ends);
            if (InRecord(b.end) && begins != 0) recordStart = i + 63 - LeadingZeros(begins);
          } else {
            for (; ends != 0; ends &= ends - 1) {
              if (!open) {  // the begin before this end
                recordStart = i + LowestBit(begins);
                begins &= begins - 1;
              }
              sink.Add(base + recordStart, i + LowestBit(ends) - recordStart);
              open = false;
            }
            if (begins != 0) recordStart = i + LowestBit(begins);  // the record still open after the block
          }
        } else {
          for (;;) {
            if (open) {
              if (ends == 0) break;
              sink.Add(base + recordStart, i + LowestBit(ends) - recordStart);
              ends &= ends - 1;
            } else {
              if (begins == 0) break;
              std::uint64_t const at = i + LowestBit(begins);
              if (at >= stopAt) return result;
              recordStart = at;
              begins &= begins - 1;
            }
            open = !open;
          }
        }
        s = b.end;
        i += 64;
        continue;
      }
    }
    for (std::uint64_t const stop = n - i >= 64 ? i + 64 : n; i < stop; ++i) {
      std::uint8_t const m = a.move[s][classes.of[d[i]]];
      switch (m & ~kStateBits) {
        case kNoEvent: break;
        case kBegins:
          if (i >= stopAt) return result;
          recordStart = i;
          break;
        case kEnds: sink.Add(base + recordStart, i - recordStart); break;
        default:
          result.reason = (m & ~kStateBits) == kQuoteFault ? kQuoteInField : kAfterQuote;
          result.faultOffset = base + i;
          return result;
      }
      s = m & kStateBits;
    }
  }
  if (!InRecord(s)) {
    if (!final && n < stopAt) resumeAt(n, s);
    return result;
  }
  if (!final) {
    resumeAt(recordStart, kRecordStart);
    return result;
  }
  if (EndsAtInputEnd(dialect, s)) {
    sink.Add(base + recordStart, n - recordStart);
  } else {
    result.reason = kEndOfInput;
    result.faultOffset = base + n;
  }
  return result;
}

namespace csv {

// A range's summary: for each state at its first byte, the state at its end
// (kDead past a fault); index kStates for a range that starts at the input's
// start (its offset below 3), where a byte order mark may stand.
struct Summary {
  std::uint8_t end[kStates + 1] = {};
};

// Every start state's run over the range at once: runs that reach the same
// state at the same byte go on as one (they agree from there), so the range
// is read about once after the first few bytes.
[[gnu::flatten]] inline void Summarize(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset,
                                       Dialect const& dialect, Summary& out) {
  Classes const classes(dialect);
  Automaton const& a = AutomatonOf(dialect);
  constexpr int kRuns = kStates + 1;
  std::uint8_t run[kRuns] = {};  // the run each start state follows (kStates: from the input's start)
  std::uint8_t state[kRuns];     // the state of each run
  for (int s = 0; s < kStates; ++s) {
    run[s] = static_cast<std::uint8_t>(s);
    state[s] = static_cast<std::uint8_t>(s);
  }
  int runs = kStates;
  // From the input's start: past the byte order mark's bytes, a run that
  // joins at the first byte after them, in the state those bytes leave when
  // they are data.
  bool joined = false;
  std::uint64_t join = n + 1;  // no such run
  std::uint8_t joinState = kRecordStart;
  out.end[kStates] = kDead;  // not at the input's start
  if (offset < 3) {
    std::uint64_t const need = 3 - offset;
    std::uint64_t k = 0;
    while (k < need && k < n && d[k] == kBom[offset + k]) ++k;
    if (k == need) {
      join = k;
    } else if (k == n) {
      out.end[kStates] = kRecordStart;  // still at the input's start
    } else {
      join = k;
      joinState = AfterFalseBom(dialect, offset + k);
    }
  }
  auto joinRun = [&]() {
    joined = true;
    join = n + 1;
    for (int r = 0; r < runs; ++r) {
      if (state[r] == joinState) {
        run[kStates] = static_cast<std::uint8_t>(r);
        return;
      }
    }
    state[runs] = joinState;
    run[kStates] = static_cast<std::uint8_t>(runs++);
  };
  auto merge = [&]() {  // runs in the same state become one
    std::uint8_t into[kRuns];
    int kept = 0;
    for (int r = 0; r < runs; ++r) {
      int same = 0;
      while (same < kept && state[same] != state[r]) ++same;
      if (same == kept) state[kept++] = state[r];
      into[r] = static_cast<std::uint8_t>(same);
    }
    for (int s = 0; s < kRuns; ++s) run[s] = into[run[s]];
    runs = kept;
  };
  if (join == 0) joinRun();
  CsvPatterns const patterns(dialect.quote, dialect.delimiter, dialect.escape);
  std::uint64_t i = 0;
  while (i < n) {
    if (i < join && join <= n) {
      // Up to the byte order mark's join, byte by byte.
      std::uint8_t const c = classes.of[d[i]];
      for (int r = 0; r < runs; ++r) {
        if (state[r] != kDead) state[r] = a.move[state[r]][c] & kStateBits;
      }
      ++i;
    } else {
      // Each run over the next 64 bytes (the fast path where it holds),
      // from the block's masks, made once for all of them.
      std::uint64_t const len = n - i >= 64 ? 64 : n - i;
      if (len == 64) {
        CsvMasks const m = CsvBlockMasks(reinterpret_cast<char const*>(d + i), patterns);
        std::uint64_t const parity = PrefixXor(m.quote);
        for (int r = 0; r < runs; ++r) {
          std::uint8_t& s = state[r];
          if (s == kDead) continue;
          if (Plain(s)) {
            Block const b = FastBlockOf(m, parity, s);
            if (b.regular) {
              s = b.end;
              continue;
            }
          }
          s = Advance(d + i, len, s, classes, a, patterns);
        }
      } else {
        for (int r = 0; r < runs; ++r) state[r] = Advance(d + i, len, state[r], classes, a, patterns);
      }
      i += len;
    }
    if (runs > 1) merge();
    if (i == join) joinRun();
    if (join > n && runs <= 2) {
      // One run left alive (the others past a fault), with no run still to
      // join: it alone goes on, block by block.
      int live = 0;
      while (live < runs && state[live] == kDead) ++live;
      if (live == runs) break;
      if (runs == 2 && state[1 - live] != kDead) continue;
      std::uint8_t s = state[live];
      while (n - i >= 64 && s != kDead) {
        if (Plain(s)) {
          Block const b = FastBlock(d + i, s, patterns);
          if (b.regular) {
            s = b.end;
            i += 64;
            continue;
          }
        }
        s = Advance(d + i, 64, s, classes, a, patterns);
        i += 64;
      }
      state[live] = Advance(d + i, n - i, s, classes, a, patterns);
      break;
    }
  }
  for (int s = 0; s < kStates; ++s) out.end[s] = state[run[s]];
  if (joined) out.end[kStates] = state[run[kStates]];
}

}  // namespace csv
}  // namespace records
}  // namespace

#endif  // NEWLINE_SRC_CSV_RECORDS_H
