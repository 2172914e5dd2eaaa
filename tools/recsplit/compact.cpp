#include "compact.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "scanners.h"

namespace recsplit {
namespace {

__m128i const kSpace = _mm_set1_epi8(' ');
__m128i const kTab = _mm_set1_epi8('\t');

struct Masks {
  std::uint64_t quote, backslash, space, breaks;
};

Masks Classify(char const* p) {
  std::uint32_t q[4], b[4], s[4], l[4];
  for (int k = 0; k < 4; ++k) {
    __m128i v = Load16(p + 16 * k);
    q[k] = Mask16(Eq(v, doublequotes));
    b[k] = Mask16(Eq(v, backslash));
    l[k] = Mask16(_mm_or_si128(Eq(v, newline1), Eq(v, newline2)));
    s[k] = Mask16(_mm_or_si128(Eq(v, kSpace), Eq(v, kTab)));
  }
  return {Join64(q[0], q[1], q[2], q[3]), Join64(b[0], b[1], b[2], b[3]), Join64(s[0], s[1], s[2], s[3]),
          Join64(l[0], l[1], l[2], l[3])};
}

// Bit k: the XOR of bits 0..k.
std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes escaped by a backslash: those just after an odd run of them.
// `carry` says whether the first byte is escaped, and is set for the next
// block.
std::uint64_t Escaped(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  backslashes &= ~carry;  // an escaped backslash starts no escape
  std::uint64_t follows = backslashes << 1 | carry;
  std::uint64_t oddStarts = backslashes & ~kEven & ~follows;
  std::uint64_t evenRunsEnd;
  carry = __builtin_add_overflow(oddStarts, backslashes, &evenRunsEnd) ? 1 : 0;
  std::uint64_t invert = evenRunsEnd << 1;
  return (kEven ^ invert) & follows;
}

}  // namespace

char* Compactor::Block(char const* p, std::uint64_t valid, char* out) {
  Masks m = Classify(p);
  std::uint64_t quotes = m.quote & ~Escaped(m.backslash & valid, escaped_) & valid;
  std::uint64_t inside = PrefixXor(quotes) ^ inside_;
  inside_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  std::uint64_t keep = valid & ~((m.space | m.breaks) & ~inside);
  if (flatten_ && (m.breaks & keep) != 0) {  // raw line breaks in a string
    for (; keep != 0; keep &= keep - 1) {
      char c = p[LowestBit(keep)];
      *out++ = c == '\n' || c == '\r' ? ' ' : c;
    }
    return out;
  }
  if (keep == ~std::uint64_t{0}) {
    std::memcpy(out, p, 64);
    return out + 64;
  }
  // Run by run: 32 bytes are stored for every run, 64 for a long one, and
  // the output moves on by the run's length. (Not every byte is kept, so
  // ~(keep >> start) is not zero.)
  while (keep != 0) {
    int start = LowestBit(keep);
    int length = LowestBit(~(keep >> start));
    char const* from = p + start;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), Load16(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), Load16(from + 16));
    if (length > 32) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), Load16(from + 32));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), Load16(from + 48));
    }
    out += length;
    keep &= keep + (keep & (0 - keep));  // clears the run (carry past it)
  }
  return out;
}

std::size_t Compactor::Run(char const* p, std::size_t n, char* out) {
  char* const first = out;
  std::size_t i = 0;
  // A run's stores read up to 63 bytes past the block.
  for (; i + 128 <= n; i += 64) out = Block(p + i, ~std::uint64_t{0}, out);
  alignas(16) char tail[192] = {};
  while (i < n) {
    std::size_t take = std::min<std::size_t>(n - i, 64);
    std::memcpy(tail, p + i, take);
    std::memset(tail + take, 0, sizeof tail - take);
    out = Block(tail, take == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << take) - 1, out);
    i += take;
  }
  return static_cast<std::size_t>(out - first);
}

}  // namespace recsplit
