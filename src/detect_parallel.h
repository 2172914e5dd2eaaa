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
#include <vector>

#include "machines.h"
#include "parallel_plan.h"
#include "records.h"
#include "scanners.h"

namespace {
namespace records {

// `run(count, work)` runs work(k) for k in [0, count) on up to `threads`
// threads and returns false when a call threw (the one-thread scan is then
// used instead). Four pieces per thread, none below `minPiece` bytes.
template <class Run>
inline FirstLine ScanFirstLineParallel(char const* b, std::uint64_t i, std::uint64_t n, unsigned threads,
                                       Run const& run, std::uint64_t minPiece = std::uint64_t{1} << 20) {
  // A line that ends in its first piece costs little on one thread.
  if (threads <= 1 || n - i <= 2 * minPiece) return ScanFirstLine(b, i, n);
  if (FindFirstOf<LineBreakSet>(b + i, b + i + minPiece) != b + i + minPiece) return ScanFirstLine(b, i, n);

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
  // machine stops or the line ends: there the closes of the piece's branch
  // reach the bracket itself, a close does not match, or the branch is dead
  // (a backslash outside strings, which the machine passes at depth).
  // The fold is done in place (plan::Next copies the state, which a deeply
  // nested line would pay for at every piece).
  std::vector<char> stack{'['};
  bool inside = false, escaped = false;
  std::size_t k = 0;
  for (; k < pieces && breaks[k] == n; ++k) {
    plan::Branch const& branch = summaries[k].branch[!inside   ? plan::kOutside
                                                     : escaped ? plan::kInsideEscaped
                                                               : plan::kInside];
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
  char const* lineEnd = b + n;  // the first break lies in piece k or later
  for (std::size_t j = k; j < pieces; ++j) {
    if (breaks[j] != n) {
      lineEnd = b + breaks[j];
      break;
    }
  }
  if (k == pieces) return {lineEnd, {EndOfBuffer, lineEnd}};
  ScanState scan;
  for (char c : stack) scan.symbols.push(c);
  scan.insideString = inside;
  char const* start = b + bounds[k];
  if (escaped) {  // an odd backslash run up to the piece's start
    scan.backslashRun = 1;
    scan.runEnd = start;
  }
  return {lineEnd, RunMachine<ValueMachine>(start, lineEnd, scan)};
}

}  // namespace records
}  // namespace

#endif  // NEWLINE_SRC_DETECT_PARALLEL_H
