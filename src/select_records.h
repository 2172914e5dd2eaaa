// The selected-array format: the records of the arrays that a selector names,
// document by document, in an input held whole in memory. The selector
// (select.h) walks each document up to its array and checks the rest of it;
// the record rules (records.h) split the array's elements, strictly, from the
// state just past its `[` up to its closing bracket.
//
// An array is first split on one thread over a window of the input; when it
// runs past the window (a large array), the rest is split in windows that
// grow fourfold (fewer waits for the slowest thread than doubling), each cut
// into pieces planned by the summaries and the fold
// (parallel_plan.h) from the exact state where the previous window stopped,
// and split on many threads. So the work stays linear in the input however
// many documents and arrays it holds, and the records are those of the
// sequential run for every thread count.
#ifndef NEWLINE_SRC_SELECT_RECORDS_H
#define NEWLINE_SRC_SELECT_RECORDS_H

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "parallel_plan.h"
#include "records.h"
#include "select.h"

namespace {

// How a whole selected run ended.
struct SelectedOutcome {
  enum Status { kDone, kMalformed, kNotFound } status = kDone;
  std::int32_t reason = records::kNoReason;  // kMalformed: the record rules' reason
  std::uint64_t offset = 0;                  // kMalformed, kNotFound: where it was decided
  SelectMatcher::Answer answer{SelectMatcher::Event::Done};  // the selector's own answer
};

// A record sink that hands each record on (count-only callers count them).
template <class Callback>
struct ForwardSink {
  Callback& add;
  void Add(std::uint64_t start, std::uint64_t length) { add(start, length); }
};

// The piece of one window that one thread splits.
struct SelectedPiece {
  records::RangeResult result;
  std::vector<std::uint64_t> starts, lengths;
  std::uint64_t count = 0;
};

// Splits the selected arrays of [data, data + size) by `selector`, giving
// every record to add(start, length) in input order (with Collect = false the
// planned pieces keep counts only, and add(0, 0) stands for each of their
// records). `forEach(count, work)` runs work(i) for i in [0, count) on up to
// `threads` threads and returns false if one threw. A planned window is cut
// into up to four pieces per thread, none below `minPiece` bytes; with
// `exactThreads`, into at least `threads` pieces (no more than its bytes).
// `firstWindow`: the bytes an array is split over on one thread before
// planning.
template <bool Collect, class Add, class ForEach>
inline SelectedOutcome SplitSelectedArrays(std::uint8_t const* data, std::uint64_t size, Selector const& selector,
                                           unsigned threads, bool exactThreads, std::uint64_t minPiece,
                                           ForEach&& forEach, Add&& add,
                                           std::uint64_t firstWindow = std::uint64_t{1} << 20) {
  SelectedOutcome out;
  auto split = [&](std::uint64_t first, std::vector<char> const& open) -> ArraySplit {
    records::RecordState start;
    start.offset = first;
    start.stack = open;
    start.hasPrev = true;
    start.prev = '[';
    start.adjacent = true;
    start.bom = 3;
    std::size_t const depth = open.size();
    std::uint64_t window = firstWindow > 0 ? firstWindow : 1;
    bool planned = false;  // the first window runs on one thread
    for (;;) {
      std::uint64_t const from = start.offset;
      std::uint64_t const to = size - from > window ? from + window : size;
      bool const final = to == size;
      if (!planned) {  // one piece, its records straight to `add` (most arrays end here)
        ForwardSink<std::remove_reference_t<Add>> sink{add};
        records::RangeResult r =
            records::SelectedArrayRecords(data + from, to - from, from, ~std::uint64_t{0}, final, depth, start, sink);
        if (r.reason != records::kNoReason) {
          out.reason = r.reason;
          return {false, r.faultOffset};
        }
        if (r.arrayClosed) return {true, r.arrayEnd};
        if (!r.needMore || final) {
          out.reason = records::kEndOfInput;
          return {false, size};
        }
        start = r.resume;
        window = std::max(window * 4, minPiece * threads);
        planned = true;
        continue;
      }
      // As for the whole-input formats: four pieces per thread, none below
      // minPiece; with the thread count given, at least one per thread.
      std::uint64_t pieces = std::min<std::uint64_t>(std::uint64_t{threads} * 4, (to - from) / minPiece);
      if (exactThreads && pieces < threads) pieces = std::min<std::uint64_t>(threads, to - from);
      if (threads <= 1) pieces = 1;
      pieces = std::max<std::uint64_t>(1, pieces);
      std::vector<std::uint64_t> bounds(pieces + 1);
      for (std::uint64_t k = 0; k <= pieces; ++k) {
        bounds[k] = from + static_cast<std::uint64_t>((static_cast<unsigned __int128>(to - from) * k) / pieces);
      }
      std::vector<records::RecordState> states(pieces);
      states[0] = start;
      if (pieces > 1) {
        std::vector<plan::Summary> summaries(pieces - 1);
        if (!forEach(pieces - 1, [&](std::size_t k) {
              plan::Summarize(data + bounds[k], bounds[k + 1] - bounds[k], bounds[k], records::kArray, summaries[k]);
            }))
          throw std::bad_alloc();
        for (std::uint64_t k = 1; k < pieces; ++k) plan::Next(states[k - 1], summaries[k - 1], states[k]);
      }
      std::vector<SelectedPiece> outcomes(pieces);
      if (!forEach(pieces, [&](std::size_t k) {
            std::uint64_t b = bounds[k];
            // The last piece owns every record from its start on: it reads to
            // the window's end and says where to resume when the array goes on.
            std::uint64_t rangeEnd = k + 1 == pieces ? ~std::uint64_t{0} : bounds[k + 1];
            SelectedPiece& piece = outcomes[k];
            if constexpr (Collect) {
              records::CollectSink sink{&piece.starts, &piece.lengths};
              piece.result =
                  records::SelectedArrayRecords(data + b, to - b, b, rangeEnd, final, depth, states[k], sink);
            } else {
              records::CountSink sink;
              piece.result =
                  records::SelectedArrayRecords(data + b, to - b, b, rangeEnd, final, depth, states[k], sink);
              piece.count = sink.count;
            }
          }))
        throw std::bad_alloc();
      // In order: the records of each piece, up to the first that closes the
      // array, faults, or runs past the window (every later piece then lies
      // inside the record that runs on).
      bool resumed = false;
      for (SelectedPiece const& piece : outcomes) {
        if constexpr (Collect) {
          for (std::size_t i = 0; i < piece.starts.size(); ++i) add(piece.starts[i], piece.lengths[i]);
        } else {
          for (std::uint64_t i = 0; i < piece.count; ++i) add(0, 0);
        }
        records::RangeResult const& r = piece.result;
        if (r.reason != records::kNoReason) {
          out.reason = r.reason;
          return {false, r.faultOffset};
        }
        if (r.arrayClosed) return {true, r.arrayEnd};
        if (r.needMore) {
          start = r.resume;
          resumed = true;
          break;
        }
      }
      if (!resumed || final) {  // the input ended inside the array
        out.reason = records::kEndOfInput;
        return {false, size};
      }
      window *= 4;
    }
  };
  SelectMatcher::Answer a = SelectArrays(reinterpret_cast<char const*>(data), size, selector, split);
  out.answer = a;
  out.offset = a.offset;
  if (a.event == SelectMatcher::Event::NotFound) {
    out.status = SelectedOutcome::kNotFound;
  } else if (a.event == SelectMatcher::Event::Malformed) {
    out.status = SelectedOutcome::kMalformed;
    if (out.reason == records::kNoReason) {
      out.reason = a.why == SelectMatcher::Why::Cut ? records::kEndOfInput : records::kUnexpectedByte;
    }
  }
  return out;
}

}  // namespace

#endif  // NEWLINE_SRC_SELECT_RECORDS_H
