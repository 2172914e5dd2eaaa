// The scheduler of the two passes (pipeline.h): pieces cut by share of what
// remains, and the order its steps keep on many threads (a piece's records
// only from a known state, the fold in order, the decision after the last
// fold step, the consumer's window), with failures and a decision that sends
// the run back. Built also with -fsanitize=thread.
#include "pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(GuidedBounds, CoverTheInputInPiecesThatShrinkTowardTheEnd) {
  struct Case {
    std::uint64_t size;
    unsigned threads;
    std::uint64_t minPiece, maxPiece;
    bool exact;
    std::vector<std::uint64_t> bounds;  // empty: checked by the rules below only
  };
  std::vector<Case> const cases = {
      {0, 4, 16, 64, false, {0, 0}},
      {0, 4, 16, 64, true, {0, 0}},
      {3, 4, 16, 64, true, {0, 1, 2, 3}},                 // fewer bytes than threads
      {10, 4, 16, 64, true, {0, 2, 5, 7, 10}},            // one piece per thread, however small
      {10, 4, 16, 64, false, {0, 10}},                    // too small to cut
      {100, 1, 16, 64, true, {0, 100}},                   // one thread
      {100, 2, 16, 64, false, {0, 25, 43, 59, 75, 100}},  // shares of 1/4, at least 16, no sliver at the end
      {1000, 2, 16, 64, false, {}},
      {std::uint64_t{5} << 32, 15, 1 << 20, 8 << 20, false, {}},  // past 4 GiB
      {std::uint64_t{1} << 30, 15, 1 << 20, 8 << 20, true, {}},
  };
  for (Case const& c : cases) {
    std::vector<std::uint64_t> const b = pipeline::GuidedBounds(c.size, c.threads, c.minPiece, c.maxPiece, c.exact);
    SCOPED_TRACE(testing::Message() << "size " << c.size << " threads " << c.threads);
    if (!c.bounds.empty()) {
      EXPECT_EQ(b, c.bounds);
    }
    ASSERT_GE(b.size(), 2u);
    EXPECT_EQ(b.front(), 0u);
    EXPECT_EQ(b.back(), c.size);
    if (c.exact && c.size >= c.threads) {
      EXPECT_GE(b.size() - 1, c.threads);
    }
    if (c.size / c.minPiece < c.threads) continue;  // cut evenly
    for (std::size_t k = 0; k + 1 < b.size(); ++k) {
      std::uint64_t const piece = b[k + 1] - b[k];
      EXPECT_GE(piece, c.minPiece);
      if (k + 2 < b.size()) {
        EXPECT_LE(piece, c.maxPiece);
        EXPECT_GE(piece + (k + 3 == b.size() ? 2 * c.minPiece : 0), b[k + 2] - b[k + 1]);  // never growing
      }
    }
  }
  // Of a gigabyte on 15 threads, the last pieces are small.
  std::vector<std::uint64_t> const b = pipeline::GuidedBounds(std::uint64_t{1} << 30, 15, 1 << 20, 8 << 20, false);
  EXPECT_LT(b[b.size() - 1] - b[b.size() - 2], std::uint64_t{2} << 20);
  EXPECT_LT(b.size(), 300u);
}

// Steps that check the order the pipeline calls them in.
struct Recorder {
  std::size_t count;
  std::size_t window;
  std::size_t failSummary = SIZE_MAX;  // Summarize(k) fails for this k
  bool keep = true;                    // Decide's answer
  std::atomic<bool> bad{false};
  std::mutex lock;
  std::vector<char> summarized, stated, found, dropped;
  std::size_t released = 0, decisions = 0;
  std::mt19937 random{7};

  explicit Recorder(std::size_t n, std::size_t w)
      : count(n), window(w), summarized(n), stated(n), found(n), dropped(n) {
    stated[0] = 1;
  }
  void Pause() {
    unsigned us;
    {
      std::lock_guard<std::mutex> hold(lock);
      us = random() % 50;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
  void Check(bool ok) {
    if (!ok) bad = true;
  }
  bool Summarize(std::size_t k) {
    Check(k + 1 < count);
    Pause();
    std::lock_guard<std::mutex> hold(lock);
    Check(summarized[k] == 0);
    summarized[k] = 1;
    return k != failSummary;
  }
  bool Advance(std::size_t k) {
    std::lock_guard<std::mutex> hold(lock);
    Check(summarized[k] != 0 && stated[k] != 0 && stated[k + 1] == 0);
    stated[k + 1] = 1;
    return true;
  }
  bool Find(std::size_t k) {
    {
      std::lock_guard<std::mutex> hold(lock);
      Check(stated[k] != 0 && found[k] == 0 && k >= released && k - released < window);
    }
    Pause();
    std::lock_guard<std::mutex> hold(lock);
    found[k] = 1;
    return true;
  }
  void Drop(std::size_t k) {  // under the pipeline's lock
    std::lock_guard<std::mutex> hold(lock);
    Check(found[k] != 0 && (k + 1 == count || stated[k + 1] != 0) && dropped[k] == 0);
    dropped[k] = 1;
  }
  bool Decide() {
    std::lock_guard<std::mutex> hold(lock);
    for (char s : stated) Check(s != 0);
    ++decisions;
    return keep;
  }
};

TEST(PipelineThreads, FindsEachPieceFromAKnownStateWithinTheWindow) {
  for (unsigned threads : {1u, 2u, 5u, 16u})
    for (std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{40}})
      for (std::size_t window : {std::size_t{1}, std::size_t{3}, SIZE_MAX})
        for (bool decide : {false, true}) {
          SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " pieces, window " << window
                                          << (decide ? ", decided" : ""));
          Recorder steps(count, window);
          pipeline::Pieces<Recorder> run(steps, count, decide, window);
          std::vector<std::thread> pool;
          for (unsigned t = 0; t < threads; ++t) pool.emplace_back([&] { run.Work(); });
          for (std::size_t k = 0; k < count; ++k) {
            ASSERT_TRUE(run.Wait(k));
            {
              std::lock_guard<std::mutex> hold(steps.lock);
              EXPECT_EQ(steps.found[k], 1);
              EXPECT_EQ(steps.decisions, decide ? 1u : 0u);
              steps.released = k + 1;
            }
            run.Release(k + 1);
          }
          for (std::thread& t : pool) t.join();
          EXPECT_EQ(steps.dropped, std::vector<char>(count, 1));
          EXPECT_FALSE(steps.bad);
          EXPECT_FALSE(run.Failed());
          EXPECT_FALSE(run.Redone());
        }
}

TEST(PipelineThreads, AFailureOrADecisionAgainstStopsTheRun) {
  for (unsigned threads : {1u, 4u}) {
    {  // the summary of piece 3 fails: pieces up to 3 may stand, none past it
      Recorder steps(10, SIZE_MAX);
      steps.failSummary = 3;
      pipeline::Pieces<Recorder> run(steps, 10, false);
      pipeline::RunOn(threads, run);
      EXPECT_TRUE(run.Failed());
      EXPECT_FALSE(run.Wait(9));
      std::lock_guard<std::mutex> hold(steps.lock);
      for (std::size_t k = 4; k < 10; ++k) EXPECT_EQ(steps.found[k], 0) << k;
      EXPECT_FALSE(steps.bad);
    }
    {  // the decision sends the run back: no piece stands
      Recorder steps(6, SIZE_MAX);
      steps.keep = false;
      pipeline::Pieces<Recorder> run(steps, 6, true);
      pipeline::RunOn(threads, run);
      EXPECT_TRUE(run.Redone());
      EXPECT_FALSE(run.Failed());
      EXPECT_FALSE(run.Wait(0));
      EXPECT_FALSE(steps.bad);
    }
  }
}

}  // namespace
