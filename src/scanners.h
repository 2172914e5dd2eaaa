// Byte scanners: the pattern constants, the block method and the scanners
// built on it. Everything here has internal linkage; the library's single
// translation unit (and the tests) include this header.
#ifndef NEWLINE_SRC_SCANNERS_H
#define NEWLINE_SRC_SCANNERS_H

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "newline.h"

namespace {

// The nine sixteen-byte pattern constants, one byte value in every lane.
// They are set while the library loads and only read afterwards.
const __m128i newline1 = _mm_set1_epi8(0x0A);
const __m128i newline2 = _mm_set1_epi8(0x0D);
const __m128i openingsquarebracket = _mm_set1_epi8(0x5B);
const __m128i closingsquarebracket = _mm_set1_epi8(0x5D);
const __m128i openingcurlybracket = _mm_set1_epi8(0x7B);
const __m128i closingcurlybracket = _mm_set1_epi8(0x7D);
const __m128i comma = _mm_set1_epi8(0x2C);
const __m128i doublequotes = _mm_set1_epi8(0x22);
const __m128i backslash = _mm_set1_epi8(0x5C);

struct ScanResult {
  JsonArrayParsingResult code;
  char const* position;
};

inline __m128i Load16(char const* p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }
inline __m128i Eq(__m128i v, __m128i pattern) { return _mm_cmpeq_epi8(v, pattern); }
inline std::uint32_t Mask16(__m128i v) { return static_cast<std::uint32_t>(_mm_movemask_epi8(v)); }

// Four consecutive sixteen-byte masks as one 64-bit mask, bit k for p + k.
inline std::uint64_t Join64(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return std::uint64_t{a} | std::uint64_t{b} << 16 | std::uint64_t{c} << 32 | std::uint64_t{d} << 48;
}

// The index of the lowest set bit of a nonzero mask, as a 64-bit value ready
// for address arithmetic. GCC 12 sign-extends the int of __builtin_ctzll
// before adding it to a pointer, one more step between a block's load and
// the next position; TZCNT (BSF where BMI1 is absent, with the same result for
// a nonzero mask) writes all 64 bits itself.
inline std::uint64_t LowestBit(std::uint64_t mask) {
#if defined(__GNUC__) && !defined(__clang__)
  std::uint64_t index;
  asm("rep bsf %1, %0" : "=r"(index) : "rm"(mask));
  return index;
#else
  return static_cast<std::uint64_t>(__builtin_ctzll(mask));
#endif
}

// The index of the highest set bit of a nonzero mask.
inline std::uint64_t HighestBit(std::uint64_t mask) { return static_cast<std::uint64_t>(63 ^ __builtin_clzll(mask)); }

// The number of set bits, by halves, nibbles and one multiply: the library
// targets plain x86-64, whose baseline has no POPCNT (GCC would call libgcc).
inline std::uint64_t PopCount(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

inline bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
inline bool IsWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsStructural(char c) { return c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\\'; }

// Sought sets of the block scanners: Match gives the per-byte compare result of
// one block, Contains the same test for one byte of the tail.
struct LineBreakSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(Eq(v, newline1), Eq(v, newline2)); }
  static bool Contains(char c) { return IsLineBreak(c); }
};
struct CommaOrClosingSquareBracketSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(Eq(v, closingsquarebracket), Eq(v, comma)); }
  static bool Contains(char c) { return c == ']' || c == ','; }
};
struct LineBreakOrOpeningCurlyBracketSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(LineBreakSet::Match(v), Eq(v, openingcurlybracket)); }
  static bool Contains(char c) { return IsLineBreak(c) || c == '{'; }
};
struct QuoteOrBackslashSet {  // what matters inside a string
  static __m128i Match(__m128i v) { return _mm_or_si128(Eq(v, doublequotes), Eq(v, backslash)); }
  static bool Contains(char c) { return c == '"' || c == '\\'; }
};
struct QuoteBackslashOrLineBreakSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(QuoteOrBackslashSet::Match(v), LineBreakSet::Match(v)); }
  static bool Contains(char c) { return c == '"' || c == '\\' || IsLineBreak(c); }
};
// The four brackets `[` `]` `{` `}` (0x5B 0x5D 0x7B 0x7D) plus one are
// 0x5C 0x5E 0x7C 0x7E, which differ only in bits 5 and 1; with those two bits
// cleared they are 0x5C, and no other byte plus one is. So one add, one AND
// and one compare find all four.
inline __m128i BracketMatch(__m128i v) {
  return Eq(_mm_and_si128(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(static_cast<char>(0xDD))),
            _mm_set1_epi8(0x5C));
}
struct StructuralSet {
  static __m128i Match(__m128i v) {
    return _mm_or_si128(BracketMatch(v), _mm_or_si128(Eq(v, doublequotes), Eq(v, backslash)));
  }
  static bool Contains(char c) { return IsStructural(c); }
};
struct StructuralOrLineBreakSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(StructuralSet::Match(v), LineBreakSet::Match(v)); }
  static bool Contains(char c) { return IsStructural(c) || IsLineBreak(c); }
};

// The first byte of [p, end) in Set, or `end`: single sixteen-byte blocks
// while they fit, then the last bytes one at a time.
template <class Set>
inline char const* FindFirstOfInTail(char const* p, char const* end) {
  while (end - p >= 16) {
    std::uint32_t mask = Mask16(Set::Match(Load16(p)));
    if (mask != 0) return p + LowestBit(mask);
    p += 16;
  }
  while (p < end && !Set::Contains(*p)) ++p;
  return p;
}

// The block method: the first byte of [p, end) in Set, or `end` (`p` itself
// when p >= end). The first two sixteen-byte blocks are tested one by one, so
// that a sought byte close to `p` (short lines, dense symbols) costs little;
// then four blocks per iteration while 64 bytes remain, then single blocks,
// then at most fifteen bytes one at a time. A block is loaded only when all
// its bytes lie inside the range. There is no software prefetch: the hardware
// prefetcher follows a forward scan on its own, and a prefetch 512 bytes
// ahead in every iteration made FindNewline 2.5 times slower from memory on an
// AMD EPYC (Zen 5).
template <class Set>
inline char const* FindFirstOf(char const* p, char const* end) {
  for (int probe = 0; probe < 2 && end - p >= 16; ++probe) {
    std::uint32_t mask = Mask16(Set::Match(Load16(p)));
    if (mask != 0) return p + LowestBit(mask);
    p += 16;
  }
  while (end - p >= 64) {
    __m128i a = Set::Match(Load16(p));
    __m128i b = Set::Match(Load16(p + 16));
    __m128i c = Set::Match(Load16(p + 32));
    __m128i d = Set::Match(Load16(p + 48));
    if (Mask16(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      return p + LowestBit(Join64(Mask16(a), Mask16(b), Mask16(c), Mask16(d)));
    }
    p += 64;
  }
  return FindFirstOfInTail<Set>(p, end);
}

inline void SkipWhiteSpaces(char const*& cursor, char const* end) {
  while (cursor < end && IsWhiteSpace(*cursor)) ++cursor;
}

inline std::uint32_t LineBreakMask(char const* p) { return Mask16(LineBreakSet::Match(Load16(p))); }

// The line breaks of the 64 bytes at p, bit k for p[k].
inline std::uint64_t LineBreakMask64(char const* p) {
  return Join64(LineBreakMask(p), LineBreakMask(p + 16), LineBreakMask(p + 32), LineBreakMask(p + 48));
}

// The first line break in [p, end) for a long line: from the sixteen-byte
// boundary at or below `p` (the bytes between it and `p` lie inside the range
// and were tested by the caller) four aligned blocks per iteration, then
// single blocks and the bytes of the tail. (Eight blocks per iteration
// measured no faster, in cache or from memory.)
inline char const* FindLineBreakFar(char const* p, char const* end) {
  char const* q = reinterpret_cast<char const*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{15});
  while (end - q >= 64) {
    __m128i a = LineBreakSet::Match(Load16(q));
    __m128i b = LineBreakSet::Match(Load16(q + 16));
    __m128i c = LineBreakSet::Match(Load16(q + 32));
    __m128i d = LineBreakSet::Match(Load16(q + 48));
    if (Mask16(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      return q + LowestBit(Join64(Mask16(a), Mask16(b), Mask16(c), Mask16(d)));
    }
    q += 64;
  }
  return FindFirstOfInTail<LineBreakSet>(q, end);
}

// The start of the next line: past the first run of line breaks, or `end`.
// The first 32 bytes are tested at once; when the line ends there, the run of
// line breaks is passed on the mask itself: a byte that is no line break
// after one that is ends a run, and the lowest such bit ends the first run.
// (Bit 32 of that mask is set when the run reaches the 32nd byte.)
inline char const* FindLineStart(char const* begin, char const* end) {
  char const* p = begin;
  if (end - p >= 32) {
    std::uint64_t m = LineBreakMask(p) | std::uint64_t{LineBreakMask(p + 16)} << 16;
    std::uint64_t runEnds = ~m & m << 1;
    if (static_cast<std::uint32_t>(runEnds) != 0) return p + LowestBit(runEnds);
    if (m != 0) {
      p += 32;  // the run reaches the 32nd byte
    } else {
      p = FindLineBreakFar(p + 32, end);
    }
  } else {
    p = FindFirstOfInTail<LineBreakSet>(p, end);
  }
  while (p < end && IsLineBreak(*p)) ++p;
  return p;
}

inline char const* FindCommaOrClosingSquareBracketMultiLine(char const* begin, char const* end) {
  return FindFirstOf<CommaOrClosingSquareBracketSet>(begin, end);
}

inline char const* FindNewLinesOrOpeningCurlyBracket(char const* begin, char const* end) {
  return FindFirstOf<LineBreakOrOpeningCurlyBracketSet>(begin, end);
}

inline char const* FindArrayStart(char const* begin, char const* end) {
  char const* p = begin;
  SkipWhiteSpaces(p, end);
  if (p < end && *p == '[') {
    ++p;
    SkipWhiteSpaces(p, end);
  }
  return p;
}

inline ScanResult FoundOrEndOfBuffer(char const* p, char const* end) {
  return p < end ? ScanResult{Found, p} : ScanResult{EndOfBuffer, end};
}

inline ScanResult BufferedFindBracketQuoteBackSlashSkipNewLines(char const* begin, char const* end) {
  return FoundOrEndOfBuffer(FindFirstOf<StructuralSet>(begin, end), end);
}

inline ScanResult BufferedFindBracketQuoteBackSlashNewLines(char const* begin, char const* end) {
  return FoundOrEndOfBuffer(FindFirstOf<StructuralOrLineBreakSet>(begin, end), end);
}

// CSV: the bytes of a 64-byte block that a row's shape depends on, as masks
// (bit k for p[k]): the dialect's quote, delimiter and escape, and LF or CR.
// (machines.h's PrefixXor of the quotes tells which bytes stand inside them.)
struct CsvMasks {
  std::uint64_t quote, delimiter, lineBreak, escape;
};

// A dialect's bytes in every lane (`escapes`: whether it has an escape).
struct CsvPatterns {
  __m128i quote, delimiter, escape;
  bool escapes;
  CsvPatterns(std::uint8_t q, std::uint8_t d, std::uint8_t e)
      : quote(_mm_set1_epi8(static_cast<char>(q))),
        delimiter(_mm_set1_epi8(static_cast<char>(d))),
        escape(_mm_set1_epi8(static_cast<char>(e))),
        escapes(e != 0) {}
};

inline CsvMasks CsvBlockMasks(char const* p, CsvPatterns const& c) {
  __m128i const v0 = Load16(p), v1 = Load16(p + 16), v2 = Load16(p + 32), v3 = Load16(p + 48);
  auto join = [](__m128i a, __m128i b, __m128i cc, __m128i d) {
    return Join64(Mask16(a), Mask16(b), Mask16(cc), Mask16(d));
  };
  auto br = [](__m128i v) { return LineBreakSet::Match(v); };
  CsvMasks m;
  m.quote = join(Eq(v0, c.quote), Eq(v1, c.quote), Eq(v2, c.quote), Eq(v3, c.quote));
  m.delimiter = join(Eq(v0, c.delimiter), Eq(v1, c.delimiter), Eq(v2, c.delimiter), Eq(v3, c.delimiter));
  m.lineBreak = join(br(v0), br(v1), br(v2), br(v3));
  m.escape = c.escapes ? join(Eq(v0, c.escape), Eq(v1, c.escape), Eq(v2, c.escape), Eq(v3, c.escape)) : 0;
  return m;
}

}  // namespace

#endif  // NEWLINE_SRC_SCANNERS_H
