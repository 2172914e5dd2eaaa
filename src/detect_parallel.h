// Format detection over a long first line on many threads. A one-line array
// of a gigabyte is one first line: ScanFirstLine would read all of it on one
// thread (and take every page fault of a fresh mapping there). Here the line
// is cut into pieces that are searched for a line break and summarized at
// once; the fold of the summaries, from the opening bracket, finds the piece
// where the first value closes or a closing bracket does not match, and the
// value machine runs from that piece's exact state to the line's end. The
// answer is the one ScanFirstLine gives.
#ifndef NEWLINE_SRC_DETECT_PARALLEL_H
#define NEWLINE_SRC_DETECT_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machines.h"
#include "parallel_plan.h"
#include "records.h"
#include "scanners.h"

namespace {
namespace records {

// Where the first value of a whole input starts: past a byte order mark and
// whitespace (n when there is none).
inline std::uint64_t FirstValueStart(std::uint8_t const* d, std::uint64_t n) {
  std::uint64_t i = n >= 3 && std::memcmp(d, kBom, 3) == 0 ? 3 : 0;
  while (i < n && IsWs(d[i])) ++i;
  return i;
}

// Whether the first line from the bracket at b + i is worth reading on many
// threads: long, with no line break in its first `minPiece` bytes.
inline bool LongFirstLine(char const* b, std::uint64_t i, std::uint64_t n, unsigned threads, std::uint64_t minPiece) {
  return threads > 1 && n - i > 2 * minPiece && FindFirstOf<LineBreakSet>(b + i, b + i + minPiece) == b + i + minPiece;
}

// Whether the auto format of the whole input d[0, n) is decided from
// summaries made as an array (DetectFormatPlanned): its first value is
// bracketed and on a long first line.
inline bool FormatFromPlan(std::uint8_t const* d, std::uint64_t n, unsigned threads,
                           std::uint64_t minPiece = std::uint64_t{1} << 20) {
  std::uint64_t const i = FirstValueStart(d, n);
  return i < n && d[i] == '[' && LongFirstLine(reinterpret_cast<char const*>(d), i, n, threads, minPiece);
}

// The fold of the first value's structure over consecutive ranges, from the
// state (stack, inside, escaped) at the start of range k: on to the first
// range where the value closes (the closes of the range's branch reach its
// bracket), a close does not match, or the branch is dead (a backslash
// outside strings, which the machine passes at depth), or `stop(k)`. Returns
// that range (`count` when every range was folded); the state is then the
// one at its start. Done in place: plan::Next copies the state, which a
// deeply nested value would pay for at every range.
template <class SummaryOf, class Stop>
inline std::size_t FoldFirstValue(std::size_t k, std::size_t count, SummaryOf const& summaryOf, Stop const& stop,
                                  std::vector<char>& stack, bool& inside, bool& escaped) {
  for (; k < count && !stop(k); ++k) {
    plan::Summary const& s = summaryOf(k);
    if (s.size == 0) continue;  // the identity (its branches carry no escape)
    plan::Branch const& branch = s.branch[!inside ? plan::kOutside : escaped ? plan::kInsideEscaped : plan::kInside];
    if (branch.dead || branch.closes.size() >= stack.size()) break;
    std::size_t const kept = stack.size() - branch.closes.size();
    bool matched = true;
    for (std::size_t c = 0; c < branch.closes.size() && matched; ++c)
      matched = stack[stack.size() - 1 - c] == (branch.closes[c] == '}' ? '{' : '[');
    if (!matched) break;
    stack.resize(kept);
    stack.insert(stack.end(), branch.opens.begin(), branch.opens.end());
    inside = branch.endInString;
    escaped = branch.endEscaped;
  }
  return k;
}

// The value machine from `start`, where the fold's state stands, to `end`.
inline ScanResult RunFirstValue(char const* start, char const* end, std::vector<char> const& stack, bool inside,
                                bool escaped) {
  ScanState scan;
  for (char c : stack) scan.symbols.push(c);
  scan.insideString = inside;
  if (escaped) {  // an odd backslash run up to the range's start
    scan.backslashRun = 1;
    scan.runEnd = start;
  }
  return RunMachine<ValueMachine>(start, end, scan);
}

// `run(count, work)` runs work(k) for k in [0, count) on up to `threads`
// threads and returns false when a call threw (the one-thread scan is then
// used instead). Four pieces per thread, none below `minPiece` bytes.
template <class Run>
inline FirstLine ScanFirstLineParallel(char const* b, std::uint64_t i, std::uint64_t n, unsigned threads,
                                       Run const& run, std::uint64_t minPiece = std::uint64_t{1} << 20) {
  // A line that ends in its first piece costs little on one thread.
  if (!LongFirstLine(b, i, n, threads, minPiece)) return ScanFirstLine(b, i, n);

  // Pieces of the line after the opening bracket at b + i.
  std::uint64_t const from = i + 1, size = n - from;
  std::size_t const pieces =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{threads} * 4, size / minPiece));
  std::vector<std::uint64_t> bounds(pieces + 1);
  for (std::size_t k = 0; k <= pieces; ++k)
    bounds[k] = from + static_cast<std::uint64_t>((static_cast<unsigned __int128>(size) * k) / pieces);
  std::vector<std::uint64_t> breaks(pieces, n);  // the first line break in each piece (n: none)
  std::vector<plan::Summary> summaries(pieces);
  std::atomic<std::size_t> firstBreak{pieces};  // the first piece known to hold a line break
  auto const* d = reinterpret_cast<std::uint8_t const*>(b);
  bool ok = run(pieces, [&](std::size_t k) {
    char const* p = b + bounds[k];
    char const* e = b + bounds[k + 1];
    char const* q = FindFirstOf<LineBreakSet>(p, e);
    if (q != e) {
      breaks[k] = static_cast<std::uint64_t>(q - b);
      std::size_t f = firstBreak.load();
      while (k < f && !firstBreak.compare_exchange_weak(f, k)) {
      }
      return;
    }
    if (k > firstBreak.load()) return;  // past the line's end: never folded
    plan::Summarize(d + bounds[k], bounds[k + 1] - bounds[k], bounds[k], kArray, summaries[k]);
  });
  if (!ok) return ScanFirstLine(b, i, n);

  // The state after the opening bracket, folded up to the piece where the
  // machine stops or the line ends.
  std::vector<char> stack{'['};
  bool inside = false, escaped = false;
  std::size_t const k = FoldFirstValue(
      0, pieces, [&](std::size_t j) -> plan::Summary const& { return summaries[j]; },
      [&](std::size_t j) { return breaks[j] != n; }, stack, inside, escaped);
  char const* lineEnd = b + n;  // the first break lies in piece k or later
  for (std::size_t j = k; j < pieces; ++j) {
    if (breaks[j] != n) {
      lineEnd = b + breaks[j];
      break;
    }
  }
  if (k == pieces) return {lineEnd, {EndOfBuffer, lineEnd}};
  return {lineEnd, RunFirstValue(b + bounds[k], lineEnd, stack, inside, escaped)};
}

// The format DetectFormat gives for the whole input d[0, n), from the
// summaries of consecutive ranges that cover it, made for arrays or streams
// of values (the two summarize alike): the pass that planned the records also
// decides the format, and a one-line array of a gigabyte is not read once
// more to learn that it is one. Range k starts at begin(k) (begin(0) == 0);
// summaryOf(k) is needed for k + 1 < count only (the last range reaches the
// input's end). The value machine reads the range where the first value
// starts, from its bracket, and the range where the fold finds the value
// closing; then an array is the answer when nothing but whitespace, or a byte
// that starts no value, follows the value, or when it never closes (wherever
// the first line ends, the rules then answer array). Every other case, and a
// first line that ends early, takes `fallback()`, the detection on its own.
template <class Begin, class SummaryOf, class Fallback>
inline std::int32_t DetectFormatPlanned(std::uint8_t const* d, std::uint64_t n, std::size_t count, Begin const& begin,
                                        SummaryOf const& summaryOf, unsigned threads, Fallback const& fallback,
                                        std::uint64_t minPiece = std::uint64_t{1} << 20) {
  char const* const b = reinterpret_cast<char const*>(d);
  if (count == 0 || !FormatFromPlan(d, n, threads, minPiece)) return fallback();
  std::uint64_t const i = FirstValueStart(d, n);
  auto end = [&](std::size_t k) { return k + 1 == count ? n : begin(k + 1); };
  std::size_t k = 0;
  while (end(k) <= i) ++k;  // the range that holds the bracket
  ScanState scan;
  ScanResult r = RunMachine<ValueMachine>(b + i, b + end(k), scan);
  if (r.code == EndOfBuffer && k + 1 < count) {
    // Open at the range's end: the fold goes on from there.
    std::vector<char> stack;
    for (std::size_t j = 0; j < scan.symbols.size(); ++j) stack.push_back(scan.symbols.at(j));
    bool inside = scan.insideString, escaped = false;
    if (inside) {  // a backslash run before the range's end lies inside the string
      std::uint64_t run = 0;
      while (d[end(k) - 1 - run] == '\\') ++run;
      escaped = (run & 1) != 0;
    }
    k = FoldFirstValue(
        k + 1, count - 1, summaryOf, [](std::size_t) { return false; }, stack, inside, escaped);
    r = RunFirstValue(b + begin(k), b + n, stack, inside, escaped);
  }
  if (r.code == EndOfBuffer) return kArray;
  if (r.code != UnexpectedSymbol) {  // just past the value's closing bracket
    auto j = static_cast<std::uint64_t>(r.position - b);
    while (j < n && IsWs(d[j])) ++j;
    if (j == n || !StartsStreamValue(d[j])) return kArray;
  }
  return fallback();
}

}  // namespace records
}  // namespace

#endif  // NEWLINE_SRC_DETECT_PARALLEL_H
