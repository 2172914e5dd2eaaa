// The two passes over consecutive pieces of one input without a wait
// between them. Summaries are made in any order; the fold moves the exact
// state on from piece to piece as soon as the summaries before it are there;
// a piece's records are found as soon as the state at its start is known,
// while other threads still summarize the pieces after it. A thread takes
// the first piece whose records can be found, else the next summary, else
// waits: no thread idles while the slowest summary or the last fold step
// runs, and the records of the first pieces are out early.
//
// `Steps` provides, each returning false when memory ran out:
//   bool Summarize(std::size_t k)  the summary of piece k (k + 1 < count: the
//                                  last piece's end state is never wanted)
//   bool Advance(std::size_t k)    the state at piece k + 1's start, from the
//                                  one at piece k's start and summary k; called
//                                  in order of k, under the pipeline's lock
//   bool Find(std::size_t k)       the records of piece k, from its state
//   void Drop(std::size_t k)       the state at piece k's start is wanted no
//                                  more (its records found, the next state
//                                  known); under the lock
//   bool Decide()                  with `decide`: called once every state is
//                                  known (the format from the summaries); false
//                                  stops the run to be made again another way
//                                  (Redone), a throw fails it
// Until Decide has returned, records are found on speculation and the
// consumer waits (Wait): they stand only if it returns true.
#ifndef NEWLINE_SRC_PIPELINE_H
#define NEWLINE_SRC_PIPELINE_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace pipeline {

// The bounds of consecutive pieces that cover [0, size): piece k is
// [bounds[k], bounds[k + 1]). Each piece is a share of what remains
// (1 / (2 * threads)) between minPiece and maxPiece bytes, so that the last
// ones, which the threads finish at different times, are small. One piece
// for one thread or fewer than 2 * minPiece bytes; with `exact` (the thread
// count given) at least `threads` pieces however small, none empty unless
// there are fewer bytes.
inline std::vector<std::uint64_t> GuidedBounds(std::uint64_t size, unsigned threads, std::uint64_t minPiece,
                                               std::uint64_t maxPiece, bool exact) {
  std::vector<std::uint64_t> bounds{0};
  minPiece = std::max<std::uint64_t>(1, minPiece);
  if (threads > 1 && exact && size / minPiece < threads) {
    std::uint64_t const pieces = std::max<std::uint64_t>(1, std::min<std::uint64_t>(threads, size));
    for (std::uint64_t k = 1; k <= pieces; ++k)
      bounds.push_back(static_cast<std::uint64_t>((static_cast<unsigned __int128>(size) * k) / pieces));
    return bounds;
  }
  if (threads <= 1 || size < 2 * minPiece) {
    bounds.push_back(size);
    return bounds;
  }
  for (std::uint64_t at = 0; at < size;) {
    std::uint64_t const left = size - at;
    std::uint64_t step = std::clamp<std::uint64_t>(left / (2 * std::uint64_t{threads}), minPiece, maxPiece);
    if (left - std::min(step, left) < minPiece) step = left;  // no sliver at the end
    at += step;
    bounds.push_back(at);
  }
  return bounds;
}

template <class Steps>
class Pieces;

// Runs `run` on the calling thread and up to threads - 1 more.
template <class Steps>
void RunOn(unsigned threads, Pieces<Steps>& run) {
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back([&run] { run.Work(); });
  } catch (...) {  // no more threads to be had: those started and this one do the work
  }
  run.Work();
  for (std::thread& t : pool) t.join();
}

template <class Steps>
class Pieces {
 public:
  // `window`: records are found at most that many pieces past the first one
  // not yet released by the consumer (Release).
  Pieces(Steps& steps, std::size_t count, bool decide, std::size_t window = SIZE_MAX)
      : steps_(steps),
        count_(count),
        window_(window == 0 ? 1 : window),
        summarized_(count, 0),
        found_(count, 0),
        decided_(!decide) {}

  // One worker's loop: returns when every piece is claimed or the run
  // stopped.
  void Work() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (stopped_) return;
      if (folded_ == count_ && !decided_ && !deciding_) {
        deciding_ = true;
        hold.unlock();
        bool keep = false, threw = false;
        try {
          keep = steps_.Decide();
        } catch (...) {
          threw = true;
        }
        hold.lock();
        decided_ = true;
        if (threw) {
          Fail(hold);
          return;
        }
        if (!keep) {
          redone_ = true;
          Stop(hold);
          return;
        }
        changed_.notify_all();
        continue;
      }
      if (nextFind_ < folded_ && nextFind_ - released_ < window_) {  // released_ <= nextFind_
        std::size_t const k = nextFind_++;
        if (!Call(hold, [&] { return steps_.Find(k); })) {
          Fail(hold);
          return;
        }
        found_[k] = 1;
        if (k + 1 == count_ || folded_ > k + 1) steps_.Drop(k);
        changed_.notify_all();
        continue;
      }
      if (nextSummary_ + 1 < count_) {
        std::size_t const k = nextSummary_++;
        if (!Call(hold, [&] { return steps_.Summarize(k); })) {
          Fail(hold);
          return;
        }
        summarized_[k] = 1;
        while (folded_ < count_ && summarized_[folded_ - 1] != 0) {
          bool ok = false;
          try {
            ok = steps_.Advance(folded_ - 1);
          } catch (...) {
          }
          if (!ok) {
            Fail(hold);
            return;
          }
          if (found_[folded_ - 1] != 0) steps_.Drop(folded_ - 1);
          ++folded_;
        }
        changed_.notify_all();
        continue;
      }
      if (nextFind_ == count_) return;
      changed_.wait(hold);
    }
  }

  // Until the records of piece k stand (found, and the format decided);
  // false when the run stopped first.
  bool Wait(std::size_t k) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stopped_ || (found_[k] != 0 && decided_); });
    return !stopped_;
  }
  // The consumer is done with the pieces before k.
  void Release(std::size_t k) {
    std::lock_guard<std::mutex> hold(lock_);
    released_ = k;
    changed_.notify_all();
  }
  void Stop() {
    std::unique_lock<std::mutex> hold(lock_);
    Stop(hold);
  }
  // No window: for a consumer that finds the records itself, before it
  // takes them.
  void Unbounded() {
    std::lock_guard<std::mutex> hold(lock_);
    window_ = SIZE_MAX;
  }
  bool Failed() {
    std::lock_guard<std::mutex> hold(lock_);
    return failed_;
  }
  // Decide returned false: the run is to be made again another way.
  bool Redone() {
    std::lock_guard<std::mutex> hold(lock_);
    return redone_;
  }

 private:
  // Runs `step` without the lock; false when it failed or threw.
  template <class Step>
  bool Call(std::unique_lock<std::mutex>& hold, Step const& step) {
    hold.unlock();
    bool ok = false;
    try {
      ok = step();
    } catch (...) {
    }
    hold.lock();
    return ok;
  }
  void Fail(std::unique_lock<std::mutex>& hold) {
    failed_ = true;
    Stop(hold);
  }
  void Stop(std::unique_lock<std::mutex>&) {
    stopped_ = true;
    changed_.notify_all();
  }

  Steps& steps_;
  std::size_t const count_;
  std::size_t window_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<char> summarized_, found_;
  std::size_t nextSummary_ = 0;  // the next summary to make
  std::size_t folded_ = 1;       // the states of pieces [0, folded_) are known
  std::size_t nextFind_ = 0;     // the next piece whose records are to be found
  std::size_t released_ = 0;
  bool decided_, deciding_ = false;
  bool stopped_ = false, failed_ = false, redone_ = false;
};

}  // namespace pipeline
}  // namespace

#endif  // NEWLINE_SRC_PIPELINE_H
