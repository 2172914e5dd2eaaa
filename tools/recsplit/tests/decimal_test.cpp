// RisingDecimal against std::to_chars: rising offsets in small and large
// steps, values at every power of ten, and values that fall.
#include "decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string Expected(std::uint64_t v) {
  char text[24];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// Writes each value after the one before with the same RisingDecimal.
void ExpectSequence(std::vector<std::uint64_t> const& values) {
  recsplit::RisingDecimal decimal;
  for (std::uint64_t v : values) {
    char text[32];
    std::memset(text, '#', sizeof text);
    char* end = decimal.Write(text, v);
    ASSERT_EQ(std::string(text, end), Expected(v)) << "after " << values.size() << " values";
  }
}

TEST(RisingDecimal, RisingInSmallSteps) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 3000000; v += rng() % 300) values.push_back(v);
  ExpectSequence(values);
}

TEST(RisingDecimal, EveryPowerOfTenAndAroundIt) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t p = 1;; p *= 10) {
    for (std::uint64_t d = 0; d < 3; ++d) values.insert(values.end(), {p - 1 + d, p - 1, p + d});
    if (p > UINT64_MAX / 10) break;
  }
  values.push_back(UINT64_MAX);
  values.push_back(UINT64_MAX - 1);
  ExpectSequence(values);
}

TEST(RisingDecimal, JumpsAndFalls) {
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> values;
  for (int i = 0; i < 100000; ++i) {
    std::uint64_t const v = rng() >> (rng() % 64);
    values.push_back(v);
    values.push_back(v + rng() % 20000);  // the same high digits or the next
  }
  values.push_back(0);
  values.push_back(10000);
  values.push_back(9999);
  values.push_back(10000);
  ExpectSequence(values);
}

}  // namespace
