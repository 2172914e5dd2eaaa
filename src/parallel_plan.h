// The planner: a summary of one byte range computed alone, and the fold that
// turns the summaries of consecutive ranges into the exact RecordState at the
// start of each.
//
// A range can start inside or outside a string, and inside a string on an
// escaped byte or not: three branches. Each branch holds the string state at
// the range's end, the brackets outside strings reduced to the closes that
// reach below the range's starting depth and the opens still open at its end,
// and the last significant byte. A branch that meets a backslash outside a
// string or a bracket closing the wrong kind is malformed from there on: it is
// marked dead, and a fold through it gives a broken state (the sequential
// reader reports that fault in an earlier range). Lines and JSON Lines need
// only the last significant byte: their records never span a line break.
#ifndef NEWLINE_SRC_PARALLEL_PLAN_H
#define NEWLINE_SRC_PARALLEL_PLAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machines.h"
#include "records.h"

namespace {
namespace plan {

using records::RecordState;

struct Branch {
  bool dead = false;
  bool endInString = false;
  bool endEscaped = false;
  bool hasPrev = false;
  std::uint8_t prev = 0;
  bool prevAdjacent = false;  // prev is the range's last byte
  std::vector<char> closes;   // closing brackets below the start depth, in input order ('}' or ']')
  std::vector<char> opens;    // opening brackets open at the end, outermost first ('{' or '[')
};

enum BranchIndex { kOutside = 0, kInside = 1, kInsideEscaped = 2 };

struct Summary {
  std::int32_t format = records::kJson;
  std::uint64_t offset = 0, size = 0;
  std::uint8_t bomMatched = 0;  // leading bytes that match the byte order mark at their offsets
  Branch branch[3];
  records::Dialect dialect;  // CSV: the dialect, and the state at the end from each state at the start
  records::csv::Summary csv;
};

inline bool TracksStrings(std::int32_t format) { return format == records::kJson || format == records::kArray; }

// Leading bytes of [offset, offset + n) that continue the byte order mark.
inline std::uint8_t BomMatched(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset) {
  std::uint8_t k = 0;
  while (offset + k < 3 && k < n && d[k] == records::kBom[offset + k]) ++k;
  return k;
}

// Branches from byte `from` on, 64 bytes at a time: `first` starts outside a
// string when `firstInside` is false, `second` (if given) starts the other
// way. Escapes are resolved once for both: while a branch lives, every
// backslash it sees lies inside its strings, where both agree on escapes, so
// the two branches' string masks are complements of each other.
// Whitespace is classified only in the last 128 bytes, where the last
// significant byte normally is; when it is not there, the pass runs again with
// whitespace classified everywhere (`allWhite`).
inline void SummarizeBranches(std::uint8_t const* d, std::uint64_t n, std::uint64_t from, bool firstInside,
                              std::uint8_t bomMatched, Branch& first, Branch* second, bool allWhite = false) {
  Branch* branch[2] = {&first, second};
  bool live[2] = {true, second != nullptr};
  std::uint64_t lastSignificant[2] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  bool inside = firstInside;  // the first branch's string state at the block's start
  std::uint64_t carry = 0;
  alignas(16) char pad[64];
  for (std::uint64_t b = from; b < n && (live[0] || live[1]); b += 64) {
    char const* p = reinterpret_cast<char const*>(d) + b;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n - b < 64) {
      std::memset(pad, ' ', sizeof pad);
      std::memcpy(pad, p, n - b);
      p = pad;
      valid = (std::uint64_t{1} << (n - b)) - 1;
    }
    bool const needWhite = allWhite || n - b <= 128;
    // Quotes, brackets (OR 0x20 maps `[` to `{` and `]` to `}`, no other
    // byte to either; bit 1 tells an opening one) and backslashes, whose
    // mask is gathered only when the block holds one.
    std::uint32_t q[4], bk[4];
    __m128i bsv[4];
    __m128i const lower = _mm_set1_epi8(0x20);
    for (int k = 0; k < 4; ++k) {
      __m128i v = Load16(p + 16 * k);
      __m128i folded = _mm_or_si128(v, lower);
      q[k] = Mask16(Eq(v, doublequotes));
      bsv[k] = Eq(v, backslash);
      bk[k] = Mask16(_mm_or_si128(Eq(folded, openingcurlybracket), Eq(folded, closingcurlybracket)));
    }
    std::uint64_t quotes = Join64(q[0], q[1], q[2], q[3]);
    std::uint64_t backslashes = 0;
    if (Mask16(_mm_or_si128(_mm_or_si128(bsv[0], bsv[1]), _mm_or_si128(bsv[2], bsv[3]))) != 0)
      backslashes = Join64(Mask16(bsv[0]), Mask16(bsv[1]), Mask16(bsv[2]), Mask16(bsv[3]));
    std::uint64_t brackets = Join64(bk[0], bk[1], bk[2], bk[3]);
    std::uint64_t white = 0;
    if (needWhite) {
      std::uint32_t ws[4];
      for (int k = 0; k < 4; ++k) {
        __m128i v = Load16(p + 16 * k);
        ws[k] = Mask16(_mm_or_si128(_mm_or_si128(Eq(v, newline1), Eq(v, newline2)),
                                    _mm_or_si128(Eq(v, lower), Eq(v, _mm_set1_epi8('\t')))));
      }
      white = Join64(ws[0], ws[1], ws[2], ws[3]);
    }
    if (b < bomMatched) white |= (std::uint64_t{1} << (bomMatched - b)) - 1;  // the byte order mark
    std::uint64_t escaped = 0;
    if ((backslashes | carry) != 0) escaped = EscapedBytes(backslashes, carry);
    std::uint64_t firstMask = PrefixXor(quotes & ~escaped) ^ (inside ? ~std::uint64_t{0} : 0);
    // One branch's step over the block, `in` its string mask.
    auto step = [&](int x, std::uint64_t in) {
      if ((backslashes & ~in & valid) != 0) {
        live[x] = false;
        branch[x]->dead = true;
        return;
      }
      std::uint64_t br = brackets & ~in & valid;
      Branch& out = *branch[x];
      while (br != 0) {
        int bit = LowestBit(br);
        br &= br - 1;
        char c = p[bit];
        if ((c & 2) != 0) {
          out.opens.push_back(c);
        } else if (out.opens.empty()) {
          out.closes.push_back(c);
        } else if (out.opens.back() == static_cast<char>(c - 2)) {  // '}' - 2 is '{', ']' - 2 is '['
          out.opens.pop_back();
        } else {
          live[x] = false;
          out.dead = true;
          return;
        }
      }
      if (!needWhite) return;
      std::uint64_t significant = ~white & ~in & valid;
      if (significant != 0) lastSignificant[x] = b + 63 - static_cast<std::uint64_t>(__builtin_clzll(significant));
    };
    if (live[0]) step(0, firstMask);
    if (live[1]) step(1, ~firstMask);
    inside = (firstMask >> 63) != 0;
  }
  if (!allWhite && n - from > 128) {
    for (int x = 0; x < 2; ++x) {
      if (branch[x] != nullptr && live[x] && lastSignificant[x] == ~std::uint64_t{0}) {
        first = Branch{};
        if (second != nullptr) *second = Branch{};
        SummarizeBranches(d, n, from, firstInside, bomMatched, first, second, true);
        return;
      }
    }
  }
  // The string state and escape at the end, per branch.
  for (int x = 0; x < 2; ++x) {
    if (branch[x] == nullptr || branch[x]->dead) continue;
    Branch& out = *branch[x];
    bool endInside = x == 0 ? inside : !inside;
    out.endInString = endInside;
    // A trailing odd backslash run inside a string escapes the next range's first byte.
    std::uint64_t run = 0;
    while (run < n - from && d[n - 1 - run] == '\\') ++run;
    out.endEscaped = endInside && (run & 1) != 0;
    if (lastSignificant[x] != ~std::uint64_t{0}) {
      out.hasPrev = true;
      out.prev = d[lastSignificant[x]];
      out.prevAdjacent = lastSignificant[x] + 1 == n;
    }
  }
}

inline void Summarize(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset, std::int32_t format,
                      records::Dialect const& dialect, Summary& s) {
  s.format = format;
  s.offset = offset;
  s.size = n;
  s.bomMatched = BomMatched(d, n, offset);
  if (format == records::kCsv) {
    s.dialect = dialect;
    records::csv::Summarize(d, n, offset, dialect, s.csv);
    return;
  }
  if (!TracksStrings(format)) {
    Branch& b = s.branch[kOutside];
    std::uint64_t j = n;
    while (j > s.bomMatched && !records::Significant(format, d[j - 1])) --j;
    if (j > s.bomMatched) {
      b.hasPrev = true;
      b.prev = d[j - 1];
      b.prevAdjacent = j == n;
    }
    return;
  }
  SummarizeBranches(d, n, 0, false, s.bomMatched, s.branch[kOutside], &s.branch[kInside]);
  if (n > 0 && (d[0] == '"' || d[0] == '\\')) {
    // The first byte is escaped: the string goes on from the second.
    SummarizeBranches(d, n, 1, true, 0, s.branch[kInsideEscaped], nullptr);
  } else {
    s.branch[kInsideEscaped] = s.branch[kInside];
  }
  // A dead branch keeps nothing of what it saw before its fault.
  for (Branch& b : s.branch) {
    if (b.dead) {
      b = Branch{};
      b.dead = true;
    }
  }
}

inline void Summarize(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset, std::int32_t format, Summary& s) {
  Summarize(d, n, offset, format, records::Dialect{}, s);
}

// CSV: the state at the end of a non-empty range.
inline void NextCsv(RecordState const& at, Summary const& s, RecordState& out) {
  namespace csv = records::csv;
  bool const fromStart = csv::AtInputStart(at);
  std::uint8_t const end =
      at.broken || at.prev >= csv::kStates ? csv::kDead : s.csv.end[fromStart ? std::uint8_t{csv::kStates} : at.prev];
  out = csv::StateAt(out.offset, end >= csv::kStates ? csv::kRecordStart : end);
  out.broken = end >= csv::kStates;
  // Still at the input's start: the range is part of a byte order mark.
  if (fromStart && s.bomMatched == s.size && at.offset + s.size < 3)
    out.bom = static_cast<std::uint8_t>(at.offset + s.size);
}

// The state at the end of the range, from the state at its start.
inline void Next(RecordState const& at, Summary const& s, RecordState& out) {
  out = at;
  out.offset = at.offset + s.size;
  if (s.size == 0) return;
  if (s.format == records::kCsv) {
    NextCsv(at, s, out);
    return;
  }
  bool const bomGoesOn = at.offset < 3 && at.bom == at.offset;
  if (bomGoesOn) out.bom = static_cast<std::uint8_t>(at.bom + s.bomMatched);
  if (at.broken) return;
  Branch const& b = !TracksStrings(s.format) ? s.branch[kOutside]
                                             : s.branch[!at.insideString ? kOutside
                                                        : at.escaped     ? kInsideEscaped
                                                                         : kInside];
  if (b.dead) {
    out.broken = true;
    return;
  }
  for (char c : b.closes) {
    char want = c == '}' ? '{' : '[';
    if (out.stack.empty() || out.stack.back() != want) {
      out.broken = true;
      return;
    }
    out.stack.pop_back();
  }
  out.stack.insert(out.stack.end(), b.opens.begin(), b.opens.end());
  out.insideString = b.endInString;
  out.escaped = b.endEscaped;
  if (b.hasPrev) {
    out.hasPrev = true;
    out.prev = b.prev;
    out.adjacent = b.prevAdjacent;
  } else if (s.bomMatched > 0 && !bomGoesOn && !(TracksStrings(s.format) && at.insideString)) {
    // The summary passed over its leading bytes as the rest of a byte order
    // mark, but the input does not start with one: they are ordinary bytes
    // (outside strings, none of them white), and the last is the last
    // significant byte.
    out.hasPrev = true;
    out.prev = records::kBom[at.offset + s.bomMatched - 1];
    out.adjacent = s.bomMatched == s.size;
  } else {
    out.adjacent = false;
  }
}

// Speculation: a reader that reads each range once finds its records from
// an assumed state before the fold has the exact one, and keeps them when the
// fold's state agrees. The assumption is the state that the range's bytes
// (d[begin - offset, n)) and the few bytes before it (d[0, begin - offset))
// make most likely (the exact state when those bytes reach the input's
// start):
// - lines and JSON Lines: the last significant byte before `begin`, which is
//   exact when the bytes before reach it;
// - CSV: between rows after a line break, at a field's start after a
//   delimiter, else inside an unquoted field; the first start state the
//   range's run does not meet a fault from, in that order and then inside a
//   quoted field;
// - arrays and streams: outside a string unless that branch of the range's
//   summary meets a fault or a backslash stands before `begin` (then inside
//   one, escaped after an odd backslash run), the brackets the branch closes below its start open (over the
//   array's own for an array, except where `final` ranges end in the array's
//   closing bracket), and the last byte before `begin` that is not
//   whitespace. When both string branches live, the first whose records
//   meet no fault in the range's first bytes is taken.
inline void Assume(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset, std::uint64_t begin, bool final,
                   std::int32_t format, records::Dialect const& dialect, RecordState& out) {
  out = RecordState{};
  std::uint64_t const k = begin - offset;
  if (offset == 0) {  // the bytes before reach the input's start: the fold of them is exact
    Summary before;
    Summarize(d, k, 0, format, dialect, before);
    Next(RecordState{}, before, out);
    return;
  }
  std::uint8_t const* r = d + k;
  std::uint64_t const m = n - k;
  out.offset = begin;
  out.bom = 3;
  if (format == records::kLines || format == records::kJsonLines) {
    std::uint64_t j = k;
    while (j > 0 && !records::Significant(format, d[j - 1])) --j;
    out.hasPrev = true;
    out.prev = j > 0 ? d[j - 1] : '\n';
    out.adjacent = j == k && k > 0;
    return;
  }
  if (format == records::kCsv) {
    namespace csv = records::csv;
    csv::Summary summary;
    csv::Summarize(r, m, begin, dialect, summary);
    std::uint8_t const c = k > 0 ? d[k - 1] : '\n';
    std::uint8_t likely = csv::kUnquoted;
    if (records::IsBreak(c)) {
      likely = csv::kRecordStart;
    } else if (c == dialect.delimiter) {
      likely = csv::kFieldStart;
    } else if (c == dialect.quote) {
      likely = csv::kQuoteInQuoted;
    } else if (dialect.escape != 0 && c == dialect.escape) {
      likely = csv::kEscapedQuoted;
    }
    std::uint8_t chosen = likely;
    for (std::uint8_t s : {likely, csv::kQuoted, csv::kRecordStart, csv::kFieldStart, csv::kUnquoted,
                           csv::kQuoteInQuoted, csv::kEscaped, csv::kEscapedQuoted}) {
      if (summary.end[s] < csv::kStates) {
        chosen = s;
        break;
      }
    }
    out = csv::StateAt(begin, chosen);
    return;
  }
  Summary s;
  Summarize(r, m, begin, format, dialect, s);
  std::uint64_t run = 0;
  while (run < k && d[k - 1 - run] == '\\') ++run;
  std::uint64_t j = k;
  while (j > 0 && records::IsWs(d[j - 1])) --j;
  auto candidate = [&](BranchIndex x) {
    RecordState g = out;
    Branch const& b = s.branch[x];
    bool const arrayCloses = format == records::kArray && final && !b.closes.empty() && b.closes.back() == ']' &&
                             b.opens.empty() && b.hasPrev && b.prev == ']';
    if (format == records::kArray && !arrayCloses) g.stack.push_back('[');
    for (auto c = b.closes.rbegin(); c != b.closes.rend(); ++c) g.stack.push_back(*c == '}' ? '{' : '[');
    g.insideString = x != kOutside;
    g.escaped = x == kInsideEscaped;
    g.hasPrev = true;
    g.prev = j > 0 ? d[j - 1] : ',';
    g.adjacent = j == k && k > 0;
    return g;
  };
  BranchIndex const inside = (run & 1) != 0 ? kInsideEscaped : kInside;
  // A backslash stands only inside a string.
  bool const outsideLives = !s.branch[kOutside].dead && run == 0, insideLives = !s.branch[inside].dead;
  out = candidate(outsideLives || !insideLives ? kOutside : inside);
  if (!outsideLives || !insideLives) return;
  // Both live: the records of the range's first bytes decide.
  std::uint64_t const trial = m < (std::uint64_t{1} << 16) ? m : std::uint64_t{1} << 16;
  for (BranchIndex x : {kOutside, inside}) {
    RecordState g = candidate(x);
    records::CountSink sink;
    records::RangeResult result =
        records::RangeRecords(r, trial, begin, begin + trial, final && trial == m, format, dialect, g, sink);
    if (result.reason == records::kNoReason) {
      out = g;
      return;
    }
  }
}

// Whether the records of a range read from `a` are those read from `b`, at
// the same offset: the parts of the states that decide them are equal (the
// string state, escape and open brackets inside a record, the kind of the
// last significant byte between records, the state of a CSV row). A broken
// state agrees with none.
inline bool SameRecords(RecordState const& a, RecordState const& b, std::int32_t format) {
  if (a.offset != b.offset || a.broken || b.broken) return false;
  if (a.offset < 3)
    return a.insideString == b.insideString && a.escaped == b.escaped && a.hasPrev == b.hasPrev && a.prev == b.prev &&
           a.adjacent == b.adjacent && a.bom == b.bom && a.stack == b.stack;
  if (format == records::kCsv) return a.prev == b.prev && a.insideString == b.insideString && a.escaped == b.escaped;
  if (format == records::kLines || format == records::kJsonLines) {
    auto midLine = [](RecordState const& s) { return s.hasPrev && !records::IsBreak(s.prev); };
    return midLine(a) == midLine(b);
  }
  std::size_t const depth = records::RecordDepth(format);
  if (a.stack != b.stack || a.insideString != b.insideString) return false;
  if (a.insideString) return a.escaped == b.escaped;
  if (a.stack.size() > depth) return true;
  if (a.hasPrev != b.hasPrev) return false;
  if (!a.hasPrev || a.stack.size() < depth) return true;
  auto kind = [format](RecordState const& s) {
    if (records::IsTokenByte(s.prev)) return s.adjacent ? 1 : 4;
    if (format == records::kArray && s.prev == '[') return 2;
    if (format == records::kArray && s.prev == ',') return 3;
    return 4;
  };
  return kind(a) == kind(b);
}

}  // namespace plan
}  // namespace

#endif  // NEWLINE_SRC_PARALLEL_PLAN_H
