// Numbers in decimal for output that holds many of them.
#ifndef RECSPLIT_DECIMAL_H
#define RECSPLIT_DECIMAL_H

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace recsplit {

// The digits of 0 to 99 in pairs: "00", "01", ... "99".
inline constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Offsets in decimal, for offsets that mostly grow by less than ten thousand
// from one to the next (the records of a file in order): the digits above
// the last four are kept as text and made anew only when they change, the
// last four come from two pairs.
class RisingDecimal {
 public:
  // Writes `value` at `at`, which has room for 20 bytes, and returns the end.
  char* Write(char* at, std::uint64_t value) {
    std::uint64_t const high = value / 10000;
    auto const low = static_cast<unsigned>(value % 10000);
    if (high == 0) return std::to_chars(at, at + 20, low).ptr;
    if (high != high_) {
      high_ = high;
      length_ = static_cast<std::size_t>(std::to_chars(text_, text_ + sizeof text_, high).ptr - text_);
    }
    std::memcpy(at, text_, sizeof text_);  // high has at most 16 digits
    at += length_;
    std::memcpy(at, kDigitPairs.data() + 2 * (low / 100), 2);
    std::memcpy(at + 2, kDigitPairs.data() + 2 * (low % 100), 2);
    return at + 4;
  }

 private:
  std::uint64_t high_ = 0;  // the digits kept in text_ (0: none)
  std::size_t length_ = 0;
  char text_[16] = {};
};

}  // namespace recsplit

#endif  // RECSPLIT_DECIMAL_H
