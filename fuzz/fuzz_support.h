// Shared pieces of the fuzz targets: a failed check is a crash, ranges are
// placed against pages without access (reusing the tests' Guarded), and the
// choices a target makes are read from a short header of the fuzz input.
#ifndef NEWLINE_FUZZ_SUPPORT_H
#define NEWLINE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "guarded.h"
#include "random.h"
#include "show.h"

namespace newline_fuzz {

using newline_test::Guarded;
// Choices derived from the header: the tests' generator, seeded from it.
using Rng = newline_test::Random;

// A disagreement: say what and where, then crash so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(char const* what, std::size_t detail) {
  std::fprintf(stderr, "newline fuzz: %s (%zu)\n", what, detail);
  std::fflush(stderr);
  __builtin_trap();
}

inline void Check(bool ok, char const* what, std::size_t detail = 0) {
  if (!ok) Fail(what, detail);
}

// A result code against the model's, both named in the report.
inline void CheckCode(JsonArrayParsingResult got, JsonArrayParsingResult want, char const* what) {
  if (got == want) return;
  std::fprintf(stderr, "newline fuzz: %s: %s, the model %s\n", what, newline_test::CodeName(got).c_str(),
               newline_test::CodeName(want).c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// A reusable place for one range at a time: the range either ends right
// before a page without access (Tail) or begins right after one (Head). The
// mapping is made once and grows when a longer range comes; every Place
// overwrites the previous range. `poison` goes on the readable side of the
// range (before `begin` for Tail, after `end` for Head), so that a read just
// outside it sees bytes that would change the answer.
class Slot {
 public:
  explicit Slot(Guarded::Side side) : side_(side) {}

  char* Place(std::string_view bytes, std::string_view poison = {}) {
    std::size_t need = bytes.size() + poison.size();
    if (!g_ || g_->size() < need) {
      std::size_t size = 4096;
      while (size < need) size *= 2;
      g_ = std::make_unique<Guarded>(std::string(size, '\0'), side_);
    }
    char* begin = side_ == Guarded::Tail ? g_->end() - bytes.size() : g_->begin();
    if (!poison.empty()) {
      std::memcpy(side_ == Guarded::Tail ? begin - poison.size() : begin + bytes.size(), poison.data(), poison.size());
    }
    if (!bytes.empty()) std::memcpy(begin, bytes.data(), bytes.size());
    return begin;
  }

 private:
  Guarded::Side side_;
  std::unique_ptr<Guarded> g_;
};

// The two slots of one role, by side.
struct Slots {
  Slot tail{Guarded::Tail};
  Slot head{Guarded::Head};
  Slot& operator[](Guarded::Side side) { return side == Guarded::Tail ? tail : head; }
};

// Bytes that look like the start of an escape or of a string: what a read
// just outside a range would most likely misread.
inline constexpr std::string_view kPoison = "\\\\\\\"[{\\\\\\";

// The header of a fuzz input: `size` bytes, each taken as its distance from
// '0', so that an all-'0' header (readable seeds) picks every default. A
// short input gives the defaults for the bytes it lacks.
class Header {
 public:
  Header(std::uint8_t const* data, std::size_t size, std::size_t headerSize) {
    std::size_t n = size < headerSize ? size : headerSize;
    for (std::size_t i = 0; i < n && i < kMax; ++i) bytes_[i] = static_cast<std::uint8_t>(data[i] - '0');
    rest_ = std::string_view(reinterpret_cast<char const*>(data) + n, size - n);
  }
  unsigned operator[](std::size_t i) const { return i < kMax ? bytes_[i] : 0; }
  std::string_view rest() const { return rest_; }

 private:
  static constexpr std::size_t kMax = 16;
  std::uint8_t bytes_[kMax] = {};
  std::string_view rest_;
};

}  // namespace newline_fuzz

#endif  // NEWLINE_FUZZ_SUPPORT_H
