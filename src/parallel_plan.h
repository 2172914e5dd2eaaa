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
};

inline bool TracksStrings(std::int32_t format) { return format == records::kJson || format == records::kArray; }

// Leading bytes of [offset, offset + n) that continue the byte order mark.
inline std::uint8_t BomMatched(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset) {
  std::uint8_t k = 0;
  while (offset + k < 3 && k < n && d[k] == records::kBom[offset + k]) ++k;
  return k;
}

// One branch from its start string state, byte by byte over the structural
// symbols (string contents in blocks).
inline void SummarizeBranch(std::uint8_t const* d, std::uint64_t n, std::uint64_t from, bool inString,
                            bool escaped, std::uint8_t bomMatched, Branch& b) {
  char const* base = reinterpret_cast<char const*>(d);
  std::uint64_t lastSignificant = ~std::uint64_t{0};
  std::uint64_t i = from;
  while (i < n) {
    if (inString) {
      if (escaped) {
        escaped = false;
        ++i;
        continue;
      }
      char const* q = FindFirstOf<records::QuoteOrBackslashSet>(base + i, base + n);
      i = static_cast<std::uint64_t>(q - base);
      if (i == n) break;
      if (*q == '\\') {
        escaped = true;
      } else {
        inString = false;
        lastSignificant = i;
      }
      ++i;
      continue;
    }
    std::uint8_t c = d[i];
    if (i < bomMatched || records::IsWs(c)) {
      ++i;
      continue;
    }
    if (c == '"') {  // an opening quote counts once the string closes
      inString = true;
      ++i;
      continue;
    }
    lastSignificant = i;
    switch (c) {
      case '{':
      case '[':
        b.opens.push_back(static_cast<char>(c));
        break;
      case '}':
      case ']':
        if (b.opens.empty()) {
          b.closes.push_back(static_cast<char>(c));
        } else if (b.opens.back() == (c == '}' ? '{' : '[')) {
          b.opens.pop_back();
        } else {
          b.dead = true;
          return;
        }
        break;
      case '\\':
        b.dead = true;
        return;
      default:
        break;
    }
    ++i;
  }
  b.endInString = inString;
  b.endEscaped = inString && escaped;
  if (lastSignificant != ~std::uint64_t{0}) {
    b.hasPrev = true;
    b.prev = d[lastSignificant];
    b.prevAdjacent = lastSignificant + 1 == n;
  }
}

inline void Summarize(std::uint8_t const* d, std::uint64_t n, std::uint64_t offset, std::int32_t format,
                      Summary& s) {
  s.format = format;
  s.offset = offset;
  s.size = n;
  s.bomMatched = BomMatched(d, n, offset);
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
  SummarizeBranch(d, n, 0, false, false, s.bomMatched, s.branch[kOutside]);
  SummarizeBranch(d, n, 0, true, false, 0, s.branch[kInside]);
  if (n > 0 && (d[0] == '"' || d[0] == '\\')) {
    SummarizeBranch(d, n, 0, true, true, 0, s.branch[kInsideEscaped]);
  } else {
    s.branch[kInsideEscaped] = s.branch[kInside];
  }
}

// The state at the end of the range, from the state at its start.
inline void Next(RecordState const& at, Summary const& s, RecordState& out) {
  out = at;
  out.offset = at.offset + s.size;
  if (s.size == 0) return;
  if (at.offset < 3 && at.bom == at.offset) {
    out.bom = static_cast<std::uint8_t>(at.bom + s.bomMatched);
  }
  if (at.broken) return;
  Branch const& b =
      !TracksStrings(s.format) ? s.branch[kOutside]
                               : s.branch[!at.insideString ? kOutside : at.escaped ? kInsideEscaped : kInside];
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
  } else {
    out.adjacent = false;
  }
}

}  // namespace plan
}  // namespace

#endif  // NEWLINE_SRC_PARALLEL_PLAN_H
