// The harness of the locator tests (locator_*_test.cpp): ranges and the
// caller's arrays placed against unreadable pages (its last byte right before
// one, or its first byte right after one, or behind a run of backslashes that a
// read of the byte before `begin` would misread as an escape), the drive of
// one search over a document cut into ranges with every call checked against
// the model (locator_driver.h), and the check that every way of cutting a
// document gives the one-range answer.
#ifndef NEWLINE_TESTS_SUPPORT_LOCATOR_HARNESS_H
#define NEWLINE_TESTS_SUPPORT_LOCATOR_HARNESS_H

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "guarded.h"
#include "locator_caller.h"
#include "locator_driver.h"
#include "newline.h"
#include "random.h"
#include "reference_locator.h"
#include "show.h"
#include "sweep.h"

namespace {

using newline_ref::Walker;
using newline_test::Guarded;
using newline_test::kSweepStride;
using newline_test::ShowCuts;
using newline_test::SweepStart;

inline constexpr long kNull = -1;  // expected offset of a null answer
inline constexpr long kMore = -2;  // expected: not over, the call returns `end`

// An array of `capacity` entries (none when it is not positive) whose end lies
// right before a page without access (Tail) or whose start lies right after
// one (Head).
template <class T>
class GuardedArray {
 public:
  GuardedArray(int capacity, Guarded::Side side)
      : g_(std::string(static_cast<std::size_t>(capacity > 0 ? capacity : 0) * sizeof(T), '\x5a'), side) {}
  T* data() const { return reinterpret_cast<T*>(g_.begin()); }
  T At(std::size_t i) const { return data()[i]; }
  std::string Bytes() const { return std::string(g_.begin(), g_.size()); }

 private:
  Guarded g_;
};

// How a range is placed: against the guard after it, against the guard before
// it, or against the guard after it with backslashes right before `begin`.
enum class Placement { Tail, Head, AfterBackslashes };

class PlacedRange {
 public:
  PlacedRange(std::string_view bytes, Placement placement) {
    static constexpr std::string_view kPoison = "\\\\\\\\\\\\\\";
    if (placement == Placement::AfterBackslashes) {
      std::string padded = std::string(kPoison) + std::string(bytes);
      g_ = std::make_unique<Guarded>(padded, Guarded::Tail);
      begin_ = g_->begin() + kPoison.size();
    } else {
      g_ = std::make_unique<Guarded>(bytes, placement == Placement::Tail ? Guarded::Tail : Guarded::Head);
      begin_ = g_->begin();
    }
    end_ = begin_ + bytes.size();
  }
  char const* begin() const { return begin_; }
  char const* end() const { return end_; }

 private:
  std::unique_ptr<Guarded> g_;
  char const* begin_ = nullptr;
  char const* end_ = nullptr;
};

// Everything the caller keeps between the calls of one search: the values
// (LocatorState) and the arrays, against unreadable pages.
struct CallerState : newline_test::LocatorState {
  CallerState(int symbolCap, int backslashCap, Guarded::Side side, JsonArrayParsingResult initial)
      : symbolCapacity(symbolCap),
        backslashCapacity(backslashCap),
        symbols(symbolCap, side),
        positions(backslashCap, side),
        ids(backslashCap, side) {
    result = initial;
  }

  char const* Call(char const* b, char const* e, int bufferId, Guarded const& path, Guarded const& key) {
    return LocatorState::Call(b, e, bufferId, std::string_view(path.begin(), path.size()),
                              std::string_view(key.begin(), key.size()),
                              {symbols.data(), symbolCapacity, positions.data(), ids.data(), backslashCapacity});
  }

  // The scan state: arrays, counts and flag.
  std::string ScanSnapshot() const {
    return symbols.Bytes() + positions.Bytes() + ids.Bytes() + std::to_string(symbolCount) + "/" +
           std::to_string(backslashCount) + "/" + (insideString ? "in" : "out");
  }

  int symbolCapacity, backslashCapacity;
  GuardedArray<JsonControlSymbol> symbols;
  GuardedArray<int> positions, ids;
};

using Search = newline_test::LocatorSearch;
using CallRecord = newline_test::LocatorCall;
using Outcome = newline_test::LocatorOutcome;

// Drives the search over the document cut at `cuts`, each range placed in a
// buffer of its own; every call is checked against the model (see
// locator_driver.h), a disagreement reported as a test failure.
inline Outcome LocateInRanges(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s = {}) {
  Guarded path(s.path), key(s.key);
  CallerState st(s.symbolCapacity, s.backslashCapacity, s.arraysSide, s.initial);
  return newline_test::DriveLocator(
      doc, cuts, s, st, [&](char const* b, char const* e, int bufferId) { return st.Call(b, e, bufferId, path, key); },
      [](std::string_view bytes, unsigned placement) {
        return PlacedRange(bytes, static_cast<Placement>(placement % 3));
      },
      [&](std::size_t j, std::string const& what) {
        ADD_FAILURE() << what << "\n  document: " << ShowCuts(doc, cuts) << "\n  path " << s.path << ", key " << s.key
                      << ", call " << j << ", capacities " << s.symbolCapacity << "/" << s.backslashCapacity
                      << ", initial code " << s.initial;
      });
}

// The multi-range outcome against the one-range answer (the latitudes are
// in locator_driver.h).
inline void ExpectSameAnswer(std::string_view doc, std::vector<std::size_t> const& cuts, Search const& s,
                             newline_ref::LocateAnswer const& one, Outcome const& o) {
  if (o.broken) return;
  std::string problem = newline_test::SameAnswerProblem(doc, one, o);
  EXPECT_TRUE(problem.empty()) << ShowCuts(doc, cuts) << " (path " << s.path << ", key " << s.key << "): " << problem;
}

inline std::vector<std::size_t> RandomCuts(std::size_t n, newline_test::Random& rng) {
  return newline_test::RandomCuts(n, [&](std::size_t k) { return static_cast<std::size_t>(rng() % k); });
}

inline std::uint64_t Seed(std::string_view doc, std::string_view key) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : doc) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// The answer for one range, every cut into two (a seeded sample of them for
// long documents), every cut into three (short documents), and seeded random
// cuts into many ranges, empty and one-byte ones included, all equal the
// one-range answer of the model.
inline void CheckEveryCut(std::string_view doc, Search s, bool threeWays, int randomCuts) {
  constexpr std::size_t kEveryCutUpTo = 600;
  newline_ref::LocateAnswer one = newline_ref::Locate(doc, s.path, s.key, s.initial);
  unsigned drive = 0;
  auto run = [&](std::vector<std::size_t> const& cuts) {
    s.variant = drive++;
    s.initial = static_cast<JsonArrayParsingResult>(
        std::vector<int>{NewLineFound, EndOfArray, Found, UnexpectedSymbol}[s.variant % 4]);
    one = newline_ref::Locate(doc, s.path, s.key, s.initial);
    ExpectSameAnswer(doc, cuts, s, one, LocateInRanges(doc, cuts, s));
    return !::testing::Test::HasFailure();
  };
  for (int i = 0; i < 3; ++i) {
    if (!run({})) return;
  }
  newline_test::Random rng(Seed(doc, s.key));
  std::uint64_t const turn = Seed(doc, s.key);
  if (doc.size() <= kEveryCutUpTo) {
    for (std::size_t c = SweepStart(0, turn); c <= doc.size(); c += kSweepStride) {
      if (!run({c})) return;
    }
  } else {
    for (std::size_t i = 0; i < kEveryCutUpTo / 4; ++i) {
      if (!run({static_cast<std::size_t>(rng() % (doc.size() + 1))})) return;
    }
  }
  if (threeWays) {
    for (std::size_t c1 = 0; c1 <= doc.size(); ++c1) {
      for (std::size_t c2 = c1 + SweepStart(0, turn + c1); c2 <= doc.size(); c2 += kSweepStride) {
        if (!run({c1, c2})) return;
      }
    }
  }
  for (int i = 0; i < randomCuts; ++i) {
    if (!run(RandomCuts(doc.size(), rng))) return;
  }
}

}  // namespace

#endif  // NEWLINE_TESTS_SUPPORT_LOCATOR_HARNESS_H
