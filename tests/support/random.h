// The one random number generator of the tests and fuzzers: a seeded
// std::mt19937_64, so every run of a test sees the same inputs, with the few
// helpers they need. It is a standard uniform random bit generator, so the
// <random> distributions take it too.
#ifndef NEWLINE_TESTS_SUPPORT_RANDOM_H
#define NEWLINE_TESTS_SUPPORT_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <random>

namespace newline_test {

class Random {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return std::mt19937_64::min(); }
  static constexpr result_type max() { return std::mt19937_64::max(); }

  explicit Random(std::uint64_t seed) : engine_(seed) {}

  result_type operator()() { return engine_(); }
  // A number in [0, n); 0 when n is 0.
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(engine_() % n); }

 private:
  std::mt19937_64 engine_;
};

}  // namespace newline_test

#endif  // NEWLINE_TESTS_SUPPORT_RANDOM_H
