// Boundary machines: the scan state, the one machine loop and the one symbol
// step shared by the array element machine, the JSON line machine and the
// locator's value skip. What differs between them is a policy: whether line
// breaks end the piece, what happens when an object closes at depth zero, and
// whether a string closing at depth zero ends the piece.
#ifndef NEWLINE_SRC_MACHINES_H
#define NEWLINE_SRC_MACHINES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "scanners.h"

namespace {

// Open objects and arrays, innermost last, in an inline store that moves to
// the heap only when nesting grows past it. Growth is geometric, so nesting of
// any depth costs amortised O(1) per level and no recursion.
class SymbolStack {
 public:
  static constexpr std::size_t kInline = 256;

  SymbolStack() = default;
  SymbolStack(SymbolStack const&) = delete;
  SymbolStack& operator=(SymbolStack const&) = delete;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  char top() const { return data_[size_ - 1]; }
  char at(std::size_t i) const { return data_[i]; }  // 0 is the outermost
  void pop() { --size_; }
  void push(char symbol) {
    if (size_ == capacity_) Grow();
    data_[size_++] = symbol;
  }
  void clear() { size_ = 0; }

  // Direct access for the machine loop's bracket step, which keeps the depth
  // in a register and stores to data()[size] while size < capacity().
  std::size_t capacity() const { return capacity_; }
  char* data() { return data_; }
  void resize(std::size_t size) { size_ = size; }  // size <= capacity()

 private:
  void Grow() {
    std::size_t capacity = capacity_ * 2;
    std::unique_ptr<char[]> bigger(new char[capacity]);
    std::memcpy(bigger.get(), data_, size_);
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

// The state of a machine run. The stack holds the open objects and arrays
// (as their opening bytes); an open string is the flag, on top of them.
// Escape tracking needs only the live backslash chain: how many backslashes
// run up to `runEnd` inside the current string. A chain carried in from an
// earlier range is loaded with `runEnd` at the new range's begin, so it
// continues into backslashes at its first bytes and is over at any other byte.
// The byte before `begin` is therefore never needed.
struct ScanState {
  SymbolStack symbols;
  bool insideString = false;
  std::uint64_t backslashRun = 0;
  char const* runEnd = nullptr;
};

// Closing steps, run when a closing curly bracket at `p` empties the stack.
struct ElementClosingStep {  // the next array element starts after the comma
  static ScanResult Close(char const* p, char const* end) {
    char const* q = FindCommaOrClosingSquareBracketMultiLine(p, end);
    if (q == end) return {EndOfBuffer, end};
    if (*q == ']') return {EndOfArray, q};
    ++q;
    SkipWhiteSpaces(q, end);
    return {NewLineFound, q};
  }
};
struct LineClosingStep {  // the record runs to its line break or the next object
  static ScanResult Close(char const* p, char const* end) {
    char const* q = FindNewLinesOrOpeningCurlyBracket(p, end);
    if (q == end) return {EndOfBuffer, end};
    return {NewLineFound, q};
  }
};
struct ValueClosingStep {  // the value ends right here
  static ScanResult Close(char const* p, char const*) { return {NewLineFound, p + 1}; }
};

template <class ClosingStep, bool LineBreaksEnd, bool StringEndsValue>
struct MachinePolicy {
  using Closing = ClosingStep;
  static constexpr bool kLineBreaksEnd = LineBreaksEnd;      // a line break ends the piece anywhere
  static constexpr bool kStringEndsValue = StringEndsValue;  // a string closing at depth zero ends it
};
using ElementMachine = MachinePolicy<ElementClosingStep, false, false>;
using LineMachine = MachinePolicy<LineClosingStep, true, false>;
using ValueMachine = MachinePolicy<ValueClosingStep, false, true>;

// The symbol step: applies the structural byte at `p` to the state. Returns
// true when the run stops, with its result in `out`.
template <class Policy>
inline bool SymbolStep(char const* p, char const* end, ScanState& s, ScanResult& out) {
  char c = *p;
  if (s.insideString) {
    if (c == '\\') {
      s.backslashRun = s.runEnd == p ? s.backslashRun + 1 : 1;
      s.runEnd = p + 1;
    } else if (c == '"') {
      bool escaped = s.runEnd == p && (s.backslashRun & 1) != 0;
      s.backslashRun = 0;
      if (!escaped) {
        s.insideString = false;
        if (Policy::kStringEndsValue && s.symbols.empty()) {
          out = {NewLineFound, p + 1};
          return true;
        }
      }
    }
    return false;  // brackets and braces inside a string are ordinary
  }
  switch (c) {
    case '{':
    case '[': s.symbols.push(c); return false;
    case '"':
      s.insideString = true;
      s.backslashRun = 0;
      return false;
    case '\\':
      if (!s.symbols.empty()) return false;
      out = {UnexpectedSymbol, p};
      return true;
    case '}':
      if (s.symbols.empty()) {
        out = {UnexpectedSymbol, p};
        return true;
      }
      if (s.symbols.top() != '{') {
        out = {UnexpectedSymbol, p + 1};
        return true;
      }
      s.symbols.pop();
      if (!s.symbols.empty()) return false;
      out = Policy::Closing::Close(p, end);
      return true;
    default:  // ']'
      if (s.symbols.empty()) {
        out = {EndOfArray, p};
        return true;
      }
      if (s.symbols.top() != '[') {
        out = {UnexpectedSymbol, p + 1};
        return true;
      }
      s.symbols.pop();
      if (!s.symbols.empty()) return false;
      out = {EndOfArray, p + 1};
      return true;
  }
}

// Bit i of the result is the XOR of bits 0..i of x. Applied to the unescaped
// quotes of a block it marks the bytes inside strings: the opening quote and
// the string's bytes are set, the closing quote and what follows are clear.
//
//   bytes      { " a b " : " c " }
//   quotes     0 1 0 0 1 0 1 0 1 0
//   result     0 1 1 1 0 0 1 1 0 0
//
// Each step XORs in a copy shifted by twice the span of the last, so after
// six steps every bit has gathered all 64 bits below it. (This is a carry-less
// multiplication by all ones, which SSE2 has no instruction for.)
inline std::uint64_t PrefixXor(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The bytes of a 64-byte block that a backslash escapes, bit k for byte k.
// `carry` says on entry whether the block's first byte is escaped and on exit
// whether the next block's first byte is.
//
// In a run of backslashes that starts at byte s, the bytes s+1, s+3, ... are
// escaped (up to and including the byte after the run when the run is odd):
// of the bytes that follow a backslash, those whose position has the other
// parity than s. So the answer is "even positions" for runs starting on an
// odd position and "odd positions" for runs starting on an even one:
//
//   position       0 1 2 3 4 5 6 7 8 9
//   bytes          a \ \ \ " b \ \ " c
//   backslashes    0 1 1 1 0 0 1 1 0 0
//   followsEscape  0 0 1 1 1 0 0 1 1 0
//   oddStarts      0 1 0 0 0 0 0 0 0 0   the run at 1; the run at 6 starts even
//   evenStartsSum  0 0 0 0 1 0 1 1 0 0   odd-start runs carried off their end
//   kEven ^ sum<<1 1 0 1 0 1 1 1 1 0 0   parity flipped after even-start runs
//   escaped        0 0 1 0 1 0 0 1 0 0   the quote at 4 is escaped, at 8 not
//
// Adding a run's start bit to the run clears it and sets the bit just past
// it; shifted by one, that bit lands on a byte that follows no backslash and
// is masked off. The runs that start even are left in the sum and, shifted by
// one, flip the parity pattern over the bytes that follow them. An odd-start
// run that reaches the block's end carries out of the addition: it is odd, so
// it escapes the next block's first byte. A carried-in escape makes the first
// byte an escaped byte, never the start of a run.
inline std::uint64_t EscapedBytes(std::uint64_t backslashes, std::uint64_t& carry) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;  // the even positions
  backslashes &= ~carry;
  std::uint64_t followsEscape = backslashes << 1 | carry;
  std::uint64_t oddStarts = backslashes & ~kEven & ~followsEscape;
  std::uint64_t evenStartsSum;
  carry = __builtin_add_overflow(oddStarts, backslashes, &evenStartsSum) ? 1 : 0;
  return (kEven ^ (evenStartsSum << 1)) & followsEscape;
}

struct BlockMasks {
  std::uint64_t quotes, backslashes, brackets, lineBreaks;
};

// Bit k of each mask for byte p[k] of a 64-byte block; BracketMatch finds
// all four brackets in three operations. Backslashes and line breaks are
// rare: their masks are gathered only when one of the four backslash compares
// hits, and for line breaks the first test is the wider one "at most 0x0D"
// (LF, CR, TAB and other control bytes) on the block's bytewise minimum.
template <bool WithLineBreaks>
inline BlockMasks ClassifyBlock(char const* p) {
  __m128i const controls = _mm_set1_epi8(0x0D);
  __m128i v[4], bs[4];
  std::uint32_t q[4], s[4];
  for (int i = 0; i < 4; ++i) {
    v[i] = Load16(p + 16 * i);
    q[i] = Mask16(Eq(v[i], doublequotes));
    s[i] = Mask16(BracketMatch(v[i]));
    bs[i] = Eq(v[i], backslash);
  }
  BlockMasks m{Join64(q[0], q[1], q[2], q[3]), 0, Join64(s[0], s[1], s[2], s[3]), 0};
  if (Mask16(_mm_or_si128(_mm_or_si128(bs[0], bs[1]), _mm_or_si128(bs[2], bs[3]))) != 0) {
    m.backslashes = Join64(Mask16(bs[0]), Mask16(bs[1]), Mask16(bs[2]), Mask16(bs[3]));
  }
  // The smallest byte of the block is at most 0x0D when any byte is.
  __m128i smallest = _mm_min_epu8(_mm_min_epu8(v[0], v[1]), _mm_min_epu8(v[2], v[3]));
  if (WithLineBreaks && Mask16(Eq(_mm_min_epu8(smallest, controls), smallest)) != 0) {
    m.lineBreaks = Join64(Mask16(LineBreakSet::Match(v[0])), Mask16(LineBreakSet::Match(v[1])),
                          Mask16(LineBreakSet::Match(v[2])), Mask16(LineBreakSet::Match(v[3])));
  }
  return m;
}

// The symbol step for the brackets of one block (bit k of `brackets` for
// p[k], all outside strings), with room on the stack for 64 more. The common
// case, an opening bracket or a closing one that matches the top and leaves
// the stack non-empty, is a push or a pop right here: bit 1 is set in `[`
// and `{`, clear in `]` and `}`, and a closing byte minus 2 is its opening.
// (Branching on the kind measured faster than storing every bracket at the
// top slot and moving the depth by the bit without a branch: an opening
// bracket takes one test, a closing one two more.) Everything else (an empty
// stack, a mismatch, the stack emptying) goes to SymbolStep, after `settle`
// has brought the rest of the state up to date.
// Returns true when the run stops, with its result in `out`.
template <class Policy, class Settle>
inline bool BracketSteps(char const* p, std::uint64_t brackets, char const* end, ScanState& s, ScanResult& out,
                         Settle const& settle) {
  char* stack = s.symbols.data();
  std::size_t depth = s.symbols.size();
  do {
    char const* q = p + LowestBit(brackets);
    char c = *q;
    if ((c & 2) != 0) {
      stack[depth++] = c;
    } else if (depth > 1 && stack[depth - 1] == static_cast<char>(c - 2)) {
      --depth;
    } else {
      s.symbols.resize(depth);
      settle();
      if (SymbolStep<Policy>(q, end, s, out)) return true;
      depth = s.symbols.size();
    }
    brackets &= brackets - 1;
  } while (brackets != 0);
  s.symbols.resize(depth);
  return false;
}

// The machine loop. Where 64 bytes remain it resolves strings and escapes of
// a whole block with bit operations and applies the symbol step only to the
// brackets and braces outside strings; a block holding a backslash outside a
// string (where the bit rule and the symbol step could differ) and the last
// bytes of the range go symbol by symbol through the structural scanner.
// Either way each symbol gets exactly the effect of the symbol step.
template <class Policy>
inline ScanResult RunMachine(char const* begin, char const* end, ScanState& s) {
  char const* p = begin;
  char const* exactUntil = begin;  // symbol by symbol below this position
  ScanResult out{EndOfBuffer, end};
  while (p < end) {
    bool blockEligible = !(Policy::kStringEndsValue && s.symbols.empty());
    if (p >= exactUntil && end - p >= 64 && blockEligible) {
      // Block after block with the string state at p in locals: `inside` and
      // `carry` (a backslash escapes p[0]). `s` holds the state only when not
      // `stale`; it is brought up to date before anything reads it (a symbol
      // step, the symbol-by-symbol scan, the end of the run). A block that
      // gets to its end has all its backslashes inside strings, so a carry
      // out of it comes from a string that is still open.
      bool inside = s.insideString;
      std::uint64_t carry = inside && s.runEnd == p && (s.backslashRun & 1) != 0;
      bool stale = false;
      for (;;) {
        BlockMasks m = ClassifyBlock<Policy::kLineBreaksEnd>(p);
        if (inside && (m.quotes | m.backslashes | m.lineBreaks) == 0) {
          // The whole block lies inside a long string: pass the rest of it
          // with the two-byte scanner (plus line breaks where they end the
          // piece), which costs a fraction of a block classification. No
          // backslash is passed, so no escape carries to where it stops.
          using StringSet =
              std::conditional_t<Policy::kLineBreaksEnd, QuoteBackslashOrLineBreakSet, QuoteOrBackslashSet>;
          p = FindFirstOf<StringSet>(p + 64, end);
          s.insideString = true;
          s.backslashRun = 0;
          s.runEnd = p;
          break;
        }
        std::uint64_t carryIn = carry;
        auto settle = [&] {
          if (stale) {
            s.insideString = inside;
            s.backslashRun = carryIn;  // parity is all the next block or symbol needs
            s.runEnd = p;
            stale = false;
          }
        };
        std::uint64_t escaped = 0;
        if ((m.backslashes | carry) != 0) escaped = EscapedBytes(m.backslashes, carry);
        std::uint64_t inString = PrefixXor(m.quotes & ~escaped) ^ (0 - std::uint64_t{inside});
        std::uint64_t valid = ~std::uint64_t{0};
        // Only the bytes before the first line break count: its lowest bit minus one.
        if (Policy::kLineBreaksEnd && m.lineBreaks != 0) valid = (m.lineBreaks & (0 - m.lineBreaks)) - 1;
        if ((m.backslashes & ~inString & valid) != 0) {
          settle();
          exactUntil = p + 64;
          break;
        }
        std::uint64_t brackets = m.brackets & ~inString & valid;
        if (brackets != 0) {
          // At each of these brackets the string flag is clear.
          auto settleAtBracket = [&] {
            settle();
            s.insideString = false;
          };
          if (s.symbols.size() + 64 <= s.symbols.capacity()) {
            if (BracketSteps<Policy>(p, brackets, end, s, out, settleAtBracket)) return out;
          } else {
            settleAtBracket();
            do {
              if (SymbolStep<Policy>(p + LowestBit(brackets), end, s, out)) return out;
              brackets &= brackets - 1;
            } while (brackets != 0);
          }
        }
        if (valid != ~std::uint64_t{0}) {
          settle();
          if (brackets != 0) s.insideString = false;
          return {NewLineFound, p + LowestBit(m.lineBreaks)};
        }
        inside = (inString >> 63) != 0;
        p += 64;
        stale = true;
        // (The stack is not empty here: a bracket that empties it ends the run.)
        if (end - p < 64) {
          s.insideString = inside;
          s.backslashRun = carry;
          s.runEnd = p;
          break;
        }
      }
      continue;
    }
    ScanResult next = Policy::kLineBreaksEnd ? BufferedFindBracketQuoteBackSlashNewLines(p, end)
                                             : BufferedFindBracketQuoteBackSlashSkipNewLines(p, end);
    if (next.code == EndOfBuffer) return {EndOfBuffer, end};
    p = next.position;
    if (Policy::kLineBreaksEnd && IsLineBreak(*p)) return {NewLineFound, p};
    if (SymbolStep<Policy>(p, end, s, out)) return out;
    ++p;
  }
  return {EndOfBuffer, p};
}

// The array element machine.
inline ScanResult BufferedFindNewJsonArrayLineMultiLineInternal(char const* begin, char const* end, ScanState& s) {
  return RunMachine<ElementMachine>(begin, end, s);
}

// The JSON line machine.
inline ScanResult BufferedFindNewJsonLineInternal(char const* begin, char const* end, ScanState& s) {
  return RunMachine<LineMachine>(begin, end, s);
}

}  // namespace

#endif  // NEWLINE_SRC_MACHINES_H
