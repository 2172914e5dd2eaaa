// Record rules: where the records of lines, JSON Lines, a JSON array and a
// stream of JSON values start and end, and where such an input stops being
// well formed. One module for the sequential and the parallel paths: both run
// RangeRecords, the sequential one over the whole input from the initial
// state, the parallel one over each piece from the exact state the planner
// computed for its first byte.
//
// Strictness, the same at every depth: brackets and braces match, objects hold
// "key": value members separated by commas, arrays values separated by commas,
// numbers follow JSON's grammar, literals are true, false and null; a string
// ends at the first quote not escaped by an odd backslash run, and the bytes
// inside it are not examined. The fault is the first byte at which the input
// can no longer be well formed.
//
// The seam for a selected array (an array found by a selector inside a larger
// document): the selector walks the document up to the array's opening bracket
// and hands over a RecordState at the first byte after it, with the open
// brackets of the document in `stack` (the array's own bracket on top),
// hasPrev and `prev` = '[' and bom = 3. SelectedArrayRecords splits that
// array by the array rules with records at depth stack.size(), and stops just
// past its closing bracket (RangeResult::arrayClosed, arrayEnd), where the
// selector takes over again and checks the rest of the document. In parallel,
// the planner's summaries and fold run over the whole document unchanged and
// each range calls SelectedArrayRecords with the same depth.
#ifndef NEWLINE_SRC_RECORDS_H
#define NEWLINE_SRC_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machines.h"
#include "scanners.h"

namespace {
namespace records {

enum Format : std::int32_t { kLines = 0, kJsonLines = 1, kArray = 2, kJson = 3, kAuto = 4, kCsv = 5 };

enum Reason : std::int32_t {
  kNoReason = 0,
  kUnexpectedByte = 1,
  kEndOfInput = 2,
  kLineBreakInValue = 3,
  kAfterArray = 4,
  kQuoteInField = 7,
  kAfterQuote = 8,
};

// The CSV dialect (format kCsv): the bytes that separate fields, quote them
// and escape one byte (0: no escape), and whether malformed quoting is read
// as Python's csv module reads it instead of being a fault. The rules are in
// csv_records.h.
struct Dialect {
  std::uint8_t delimiter = ',';
  std::uint8_t quote = '"';
  std::uint8_t escape = 0;
  bool relaxed = false;
  bool operator==(Dialect const&) const = default;
};

constexpr std::uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

inline bool IsWs(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsBreak(std::uint8_t c) { return c == '\n' || c == '\r'; }
inline bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }

// Bytes that end a number or literal: whitespace and , ] } [ { " : backslash.
struct DelimiterTable {
  bool delimiter[256] = {};
  constexpr DelimiterTable() {
    for (char c : {' ', '\n', '\r', '\t', ',', ']', '}', '[', '{', '"', ':', '\\'})
      delimiter[static_cast<unsigned char>(c)] = true;
  }
};
constexpr DelimiterTable kDelimiters;
inline bool IsDelimiter(std::uint8_t c) { return kDelimiters.delimiter[c]; }
inline bool IsTokenByte(std::uint8_t c) { return !IsDelimiter(c); }

// The state at one byte of the input: what the planner folds and what a range
// starts from.
struct RecordState {
  std::uint64_t offset = 0;
  bool insideString = false;
  bool escaped = false;     // the byte at `offset` is escaped (inside a string)
  bool broken = false;      // past a fault: no records can follow
  bool hasPrev = false;     // `prev` is set
  std::uint8_t prev = 0;    // the last significant byte before `offset` (see Rules::Significant)
  bool adjacent = false;    // `prev` stands at offset - 1
  std::uint8_t bom = 0;     // how many leading bytes of the input match the byte order mark (0..3)
  std::vector<char> stack;  // open arrays and objects, outermost first
};

// One record, as absolute offsets.
struct Record {
  std::uint64_t start, length;
};

struct RangeResult {
  std::int32_t reason = kNoReason;  // kNoReason: no fault
  std::uint64_t faultOffset = 0;
  bool needMore = false;       // the bytes ended first (not final)
  RecordState resume;          // with needMore: where to continue
  bool arrayClosed = false;    // a selected array closed (SelectedArrayRecords)
  std::uint64_t arrayEnd = 0;  // just past its closing bracket
};

// Sinks: Count keeps the number only, Collect the records. A sink with
// AddCount takes a number of records at once: the lines rule then counts
// record starts block by block instead of finding each record.
struct CountSink {
  std::uint64_t count = 0;
  void Add(std::uint64_t, std::uint64_t) { ++count; }
  void AddCount(std::uint64_t n) { count += n; }
};
template <class Sink>
concept CountsOnly = requires(Sink& sink, std::uint64_t n) {
  sink.AddCount(n);
};
struct CollectSink {
  std::vector<std::uint64_t>* starts;
  std::vector<std::uint64_t>* lengths;
  [[gnu::always_inline]] void Add(std::uint64_t start, std::uint64_t length) {
    starts->push_back(start);
    lengths->push_back(length);
  }
};

// The depth at which records stand.
inline std::size_t RecordDepth(std::int32_t format) { return format == kArray ? 1 : 0; }

// Which bytes outside strings count as `prev`: for lines every byte, for JSON
// Lines every byte but space and tab, else every byte but whitespace.
inline bool Significant(std::int32_t format, std::uint8_t c) {
  if (format == kLines) return true;
  if (format == kJsonLines) return !IsBlank(c);
  return !IsWs(c);
}

// Sought sets for string contents.
struct QuoteOrBackslashSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(Eq(v, doublequotes), Eq(v, backslash)); }
  static bool Contains(char c) { return c == '"' || c == '\\'; }
};
struct QuoteBackslashOrLineBreakSet {
  static __m128i Match(__m128i v) { return _mm_or_si128(QuoteOrBackslashSet::Match(v), LineBreakSet::Match(v)); }
  static bool Contains(char c) { return c == '"' || c == '\\' || IsLineBreak(c); }
};

// Null when [p, end) is a JSON number or literal, else the first byte where it
// stops being one (`end` when it is cut short).
inline std::uint8_t const* CheckToken(std::uint8_t const* p, std::uint8_t const* end) {
  auto digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
  if (p == end) return p;
  // The common complete tokens first: a literal, or digits without a leading zero.
  std::size_t const size = static_cast<std::size_t>(end - p);
  if ((size == 4 && (std::memcmp(p, "true", 4) == 0 || std::memcmp(p, "null", 4) == 0)) ||
      (size == 5 && std::memcmp(p, "false", 5) == 0))
    return nullptr;
  if (*p >= '1' && *p <= '9') {
    std::uint8_t const* q = p + 1;
    while (q < end && digit(*q)) ++q;
    if (q == end) return nullptr;
  }
  if (*p == '-' || digit(*p)) {
    std::uint8_t const* q = p;
    if (*q == '-') ++q;
    if (q == end) return q;
    if (*q == '0') {
      ++q;
    } else if (digit(*q)) {
      while (q < end && digit(*q)) ++q;
    } else {
      return q;
    }
    if (q < end && *q == '.') {
      ++q;
      if (q == end || !digit(*q)) return q;
      while (q < end && digit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      if (q == end || !digit(*q)) return q;
      while (q < end && digit(*q)) ++q;
    }
    return q == end ? nullptr : q;
  }
  char const* literal = *p == 't' ? "true" : *p == 'f' ? "false" : *p == 'n' ? "null" : nullptr;
  if (literal == nullptr) return p;
  std::size_t length = *p == 'f' ? 5 : 4;
  std::size_t i = 0;
  while (i < length && p + i < end && p[i] == static_cast<std::uint8_t>(literal[i])) ++i;
  if (i < length) return p + i;
  return p + length == end ? nullptr : p + length;
}

// The digits of the 64 bytes at p.
inline std::uint64_t DigitMask(char const* p) {
  std::uint32_t m[4];
  for (int k = 0; k < 4; ++k) {
    __m128i x = _mm_sub_epi8(Load16(p + 16 * k), _mm_set1_epi8('0'));
    m[k] = Mask16(_mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(9)), x));
  }
  return Join64(m[0], m[1], m[2], m[3]);
}

// CheckToken for a number of fewer than 64 bytes, [p, p + length), whose
// digits are the set bits of `digits` (bit k for p[k], none at or past
// `length`): each run of digits is skipped at once.
inline std::uint8_t const* CheckNumber(std::uint8_t const* p, std::uint64_t length, std::uint64_t digits) {
  auto digit = [&](std::uint64_t k) { return k < length && ((digits >> k) & 1) != 0; };
  auto skipDigits = [&](std::uint64_t k) {  // k <= length < 64
    return k + static_cast<std::uint64_t>(LowestBit(~(digits >> k)));
  };
  std::uint64_t q = p[0] == '-' ? 1 : 0;
  // The common shapes at once: digits, or digits, a point and digits, after
  // an optional sign, the integer part without a leading zero.
  std::uint64_t const other = ~digits & ((std::uint64_t{1} << length) - 1) & ~q;  // bytes not digits, past the sign
  if ((other & (other - 1)) == 0) {
    std::uint64_t const k =
        other == 0 ? length : static_cast<std::uint64_t>(LowestBit(other));  // the integer part's end
    if (k > q && (p[q] != '0' || k == q + 1) && (other == 0 || (p[k] == '.' && k + 1 < length))) return nullptr;
  }
  if (q == length) return p + q;
  if (p[q] == '0') {
    ++q;
  } else if (digit(q)) {
    q = skipDigits(q);
  } else {
    return p + q;
  }
  if (q < length && p[q] == '.') {
    ++q;
    if (!digit(q)) return p + q;
    q = skipDigits(q);
  }
  if (q < length && (p[q] | 0x20) == 'e') {
    ++q;
    if (q < length && (p[q] == '+' || p[q] == '-')) ++q;
    if (!digit(q)) return p + q;
    q = skipDigits(q);
  }
  return q == length ? nullptr : p + q;
}

// The strict reader of one range. Positions are indexes into d[0, n); d[0] is
// at absolute `base`.
template <class Sink>
class RangeReader {
 public:
  RangeReader(std::uint8_t const* d, std::uint64_t n, std::uint64_t base, std::uint64_t rangeEnd, bool final,
              std::int32_t format, Sink& sink)
      : d_(d), n_(n), base_(base), final_(final), format_(format), sink_(sink) {
    limit_ = rangeEnd <= base ? 0 : (rangeEnd - base < n ? rangeEnd - base : n);
    stopAt_ = rangeEnd <= base ? 0 : rangeEnd - base;  // may exceed n
  }

  RangeResult Run(RecordState const& start);
  // Splits an array that a selector found inside a larger document: records
  // stand at `depth` (the array's own bracket is the depth-th open bracket).
  void SelectedArray(std::size_t depth) {
    depth_ = depth;
    selected_ = true;
  }

 private:
  enum class Outcome { kOk, kFault, kNeedMore };
  enum class Top {
    kJsonStart,
    kJsonAfterToken,
    kArrayPre,
    kArrayFirst,
    kArrayValue,
    kArrayAfter,
    kArrayPost,
    kLineStart,
    kLineAfter
  };

  void ArrayClosed(std::uint64_t at) {
    result_.arrayClosed = true;
    result_.arrayEnd = base_ + at + 1;
  }
  Outcome Fault(std::uint64_t at, std::int32_t reason) {
    result_.reason = reason;
    result_.faultOffset = base_ + at;
    return Outcome::kFault;
  }

  void Lines(std::uint64_t i, RecordState const& start);
  void CountLines(std::uint64_t i, RecordState const& start);
  // JSON Lines, arrays and streams of values: the grammar applied to the
  // events of 64-byte blocks (see Events).
  void Events(std::uint64_t i, Top top, RecordState const& start) {
    if (format_ == kJsonLines) {
      EventsOf<kJsonLines>(i, top, start);
    } else if (format_ == kArray) {
      EventsOf<kArray>(i, top, start);
    } else {
      EventsOf<kJson>(i, top, start);
    }
  }
  template <std::int32_t F>
  void EventsOf(std::uint64_t i, Top top, RecordState const& start);

  // Resume at index r at record level (stack of the record level given).
  void ResumeAt(std::uint64_t r, RecordState const& start, std::size_t levels);

  std::uint8_t const* d_;
  std::uint64_t n_, base_;
  std::uint64_t limit_, stopAt_;
  bool final_;
  std::int32_t format_;
  Sink& sink_;
  std::uint64_t floor_ = 0;                   // bytes below it (a byte order mark) are not records' neighbours
  std::size_t depth_ = RecordDepth(format_);  // the depth at which records stand
  bool selected_ = false;
  SymbolStack stack_;  // containers open inside the current value
  RangeResult result_;
};

// Where 64 bytes remain, each block is classified at once: strings and
// escapes resolved with bit operations (as in the machine loop), then the
// events found: brackets, braces, colons, commas and backslashes outside
// strings, the quotes that open and close strings, the first byte of every
// number or literal, and for JSON Lines every line break. The grammar steps
// once per event; the bytes between events (whitespace, string contents, the
// rest of a number) need nothing. Numbers and literals are checked byte by
// byte from their first byte.
template <class Sink>
template <std::int32_t F>
void RangeReader<Sink>::EventsOf(std::uint64_t i, Top top, RecordState const& start) {
  enum G : std::uint8_t { kValue, kArrayFirst, kObjectFirst, kKey, kColon, kAfter, kValueString };
  G g = kValue;
  stack_.clear();
  bool inRecord = false;
  std::uint64_t recordStart = 0, recordEnd = 0;
  constexpr bool jsonl = F == kJsonLines;
  auto levels = [&]() -> std::size_t {
    return F == kArray && (top == Top::kArrayPre || top == Top::kArrayPost) ? depth_ - 1 : depth_;
  };
  if (top == Top::kJsonAfterToken) {
    if (i < n_ && !IsWs(d_[i])) {
      if (i >= stopAt_) return;
      Fault(i, kUnexpectedByte);
      return;
    }
    top = Top::kJsonStart;
  }
  bool inString = false;
  std::uint64_t escapeCarry = 0, previousToken = 0;
  alignas(16) char pad[64];
  for (std::uint64_t b = i; b < n_; b += 64) {
    char const* p = reinterpret_cast<char const*>(d_) + b;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n_ - b < 64) {
      std::memset(pad, ' ', sizeof pad);
      std::memcpy(pad, p, n_ - b);
      p = pad;
      valid = (std::uint64_t{1} << (n_ - b)) - 1;
    }
    // Per byte: quote, backslash, event candidate (structural or
    // backslash), not part of a number or literal, line break. OR 0x20 maps
    // `[` to `{` and `]` to `}`, and no other byte to either. Backslashes
    // are rare: their mask is gathered only when the block holds one.
    std::uint32_t q[4], sb[4], nt[4], lb[4] = {0, 0, 0, 0};
    __m128i bs[4];
    for (int k = 0; k < 4; ++k) {
      __m128i v = Load16(p + 16 * k);
      __m128i quote = Eq(v, doublequotes);
      bs[k] = Eq(v, backslash);
      __m128i folded = _mm_or_si128(v, _mm_set1_epi8(0x20));
      __m128i structural = _mm_or_si128(_mm_or_si128(Eq(folded, openingcurlybracket), Eq(folded, closingcurlybracket)),
                                        _mm_or_si128(Eq(v, comma), Eq(v, _mm_set1_epi8(':'))));
      __m128i breaks = _mm_or_si128(Eq(v, newline1), Eq(v, newline2));
      __m128i white = _mm_or_si128(breaks, _mm_or_si128(Eq(v, _mm_set1_epi8(' ')), Eq(v, _mm_set1_epi8('\t'))));
      __m128i events = _mm_or_si128(structural, bs[k]);
      q[k] = Mask16(quote);
      sb[k] = Mask16(events);
      nt[k] = Mask16(_mm_or_si128(_mm_or_si128(events, white), quote));
      if constexpr (jsonl) lb[k] = Mask16(breaks);
    }
    std::uint64_t quotes = Join64(q[0], q[1], q[2], q[3]);
    std::uint64_t backslashes = 0;
    if (Mask16(_mm_or_si128(_mm_or_si128(bs[0], bs[1]), _mm_or_si128(bs[2], bs[3]))) != 0)
      backslashes = Join64(Mask16(bs[0]), Mask16(bs[1]), Mask16(bs[2]), Mask16(bs[3]));
    std::uint64_t escaped = 0;
    if ((backslashes | escapeCarry) != 0) escaped = EscapedBytes(backslashes, escapeCarry);
    std::uint64_t realQuotes = quotes & ~escaped;
    std::uint64_t inside = PrefixXor(realQuotes) ^ (inString ? ~std::uint64_t{0} : 0);
    std::uint64_t outside = ~inside;
    std::uint64_t token = outside & ~Join64(nt[0], nt[1], nt[2], nt[3]) & valid;
    // Of the quotes, only those that open a string: a string inside a record
    // is complete at its opening quote (its bytes are not examined), and the
    // closing quote of a string that is a whole record is looked up.
    std::uint64_t const closingQuotes = realQuotes & outside;
    std::uint64_t events = ((outside & Join64(sb[0], sb[1], sb[2], sb[3])) | (realQuotes & inside) |
                            (token & ~(token << 1 | previousToken))) &
                           valid;
    if (inRecord && g == kValueString) events |= closingQuotes & (0 - closingQuotes);  // the record's closing quote
    if constexpr (jsonl) events |= Join64(lb[0], lb[1], lb[2], lb[3]) & valid;
    inString = (inside >> 63) != 0;
    previousToken = token >> 63;
    bool haveDigits = false;  // `digits` holds the block's digits
    std::uint64_t digits = 0;
    // Whether the next event of the block is the byte `c`.
    auto Next = [&](char c) { return events != 0 && p[LowestBit(events)] == c; };
    // After a key's opening quote the next event is normally the colon, and
    // often a string value's opening quote: the member is then complete.
    auto AfterKeyQuote = [&]() -> G {
      if (!Next(':')) return kColon;
      events &= events - 1;
      if (!Next('"')) return kValue;
      events &= events - 1;
      return kAfter;
    };
    // The fault at an event no state of a record takes.
    auto Unexpected = [](std::uint8_t c) { return jsonl && IsBreak(c) ? kLineBreakInValue : kUnexpectedByte; };
    while (events != 0) {
      std::uint64_t at = b + static_cast<std::uint64_t>(LowestBit(events));
      std::uint8_t c = static_cast<std::uint8_t>(p[LowestBit(events)]);
      events &= events - 1;
      std::uint64_t valueEnd;
      bool tokenValue = false;
      if (!inRecord) {
        if (top == Top::kLineAfter) {
          if (!IsBreak(c)) {
            Fault(at, kUnexpectedByte);
            return;
          }
          sink_.Add(base_ + recordStart, recordEnd - recordStart);
          top = Top::kLineStart;
          continue;
        }
        if (at >= stopAt_) return;
        switch (top) {
          case Top::kLineStart:
            if (IsBreak(c)) continue;
            break;
          case Top::kArrayPre:
            if (c != '[') {
              Fault(at, kUnexpectedByte);
              return;
            }
            top = Top::kArrayFirst;
            continue;
          case Top::kArrayFirst:
            if (c == ']') {
              top = Top::kArrayPost;
              if (selected_) return ArrayClosed(at);
              continue;
            }
            break;
          case Top::kArrayAfter:
            if (c == ',') {
              top = Top::kArrayValue;
            } else if (c == ']') {
              top = Top::kArrayPost;
              if (selected_) return ArrayClosed(at);
            } else {
              Fault(at, kUnexpectedByte);
              return;
            }
            continue;
          case Top::kArrayPost: Fault(at, kAfterArray); return;
          default: break;
        }
        recordStart = at;
        inRecord = true;
        g = kValue;
      }
      // Inside a record of JSON Lines a line break is an event that no state
      // takes: it meets one of the faults below, which names it.
      switch (g) {
        case kValueString:
          if (jsonl && c != '"') {
            Fault(at, kLineBreakInValue);
            return;
          }
          valueEnd = at + 1;
          break;
        case kValue:
        case kArrayFirst:
          if (c == '{') {
            stack_.push('{');
            g = kObjectFirst;
            continue;
          }
          if (c == '[') {
            stack_.push('[');
            g = kArrayFirst;
            continue;
          }
          if (c == '"') {
            if (!stack_.empty()) {
              g = kAfter;
              continue;
            }
            // A record: its closing quote becomes the next event, here or
            // in a later block, after any line break (which ends JSON Lines
            // first).
            std::uint64_t const later = closingQuotes & ~((std::uint64_t{2} << (at - b)) - 1);
            events |= later & (0 - later);
            g = kValueString;
            continue;
          }
          if (c == ']' && g == kArrayFirst) {
            stack_.pop();
            valueEnd = at + 1;
            break;
          }
          if (IsTokenByte(c)) {
            // The token's end from the block's mask, byte by byte past the block.
            std::uint64_t run = token >> (at - b);  // bit 0 is the token's first byte
            std::uint64_t length = run == ~std::uint64_t{0} ? 64 : static_cast<std::uint64_t>(LowestBit(~run));
            std::uint64_t e = at + length;
            if (e - b >= 64)
              while (e < n_ && IsTokenByte(d_[e])) ++e;
            length = e - at;
            if (e == n_ && !final_) {
              ResumeAt(recordStart, start, levels());
              return;
            }
            std::uint8_t const* bad;
            bool const number = c == '-' || (c >= '0' && c <= '9');
            if (number && at - b + length < 64) {
              if (!haveDigits) {
                digits = DigitMask(p);
                haveDigits = true;
              }
              bad = CheckNumber(d_ + at, length, (digits >> (at - b)) & ((std::uint64_t{1} << length) - 1));
            } else if (number && e - at < 64 && n_ - at >= 64) {  // a number across blocks
              bad =
                  CheckNumber(d_ + at, e - at,
                              DigitMask(reinterpret_cast<char const*>(d_) + at) & ((std::uint64_t{1} << (e - at)) - 1));
            } else {
              bad = CheckToken(d_ + at, d_ + e);
            }
            if (bad != nullptr) {
              std::uint64_t where = static_cast<std::uint64_t>(bad - d_);
              Fault(where, where == n_ ? kEndOfInput : kUnexpectedByte);
              return;
            }
            if (e == n_ && (F == kArray || !stack_.empty())) {  // inside a container only a delimiter ends a token
              Fault(n_, kEndOfInput);
              return;
            }
            valueEnd = e;
            tokenValue = true;
            break;
          }
          Fault(at, Unexpected(c));
          return;
        case kObjectFirst:
        case kKey:
          if (c == '"') {
            g = AfterKeyQuote();
            continue;
          }
          if (c == '}' && g == kObjectFirst) {
            stack_.pop();
            valueEnd = at + 1;
            break;
          }
          Fault(at, Unexpected(c));
          return;
        case kColon:
          if (c != ':') {
            Fault(at, Unexpected(c));
            return;
          }
          g = kValue;
          continue;
        case kAfter:
        default:
          if (c == ',') {
            if (stack_.top() == '[') {
              g = kValue;
            } else if (Next('"')) {  // the next key's opening quote
              events &= events - 1;
              g = AfterKeyQuote();
            } else {
              g = kKey;
            }
            continue;
          }
          if ((c == ']' && stack_.top() == '[') || (c == '}' && stack_.top() == '{')) {
            stack_.pop();
            valueEnd = at + 1;
            break;
          }
          Fault(at, Unexpected(c));
          return;
      }
      // A value is complete at valueEnd.
      if (!stack_.empty()) {
        g = kAfter;
        continue;
      }
      inRecord = false;
      if constexpr (F == kJsonLines) {
        recordEnd = valueEnd;
        top = Top::kLineAfter;
        continue;
      }
      sink_.Add(base_ + recordStart, valueEnd - recordStart);
      if constexpr (F == kArray) {
        top = Top::kArrayAfter;
      } else if (tokenValue && valueEnd < n_ && !IsWs(d_[valueEnd])) {
        if (valueEnd >= stopAt_) return;
        Fault(valueEnd, kUnexpectedByte);
        return;
      }
    }
  }
  // The bytes ran out.
  if (inRecord) {
    if (final_) {
      Fault(n_, kEndOfInput);
    } else {
      ResumeAt(recordStart, start, levels());
    }
    return;
  }
  if (top == Top::kLineAfter) {
    if (final_) {
      sink_.Add(base_ + recordStart, recordEnd - recordStart);
    } else {
      ResumeAt(recordStart, start, 0);
    }
    return;
  }
  if (!final_) {
    if (n_ < stopAt_) ResumeAt(n_, start, levels());
    return;
  }
  if (F == kArray && top != Top::kArrayPost) Fault(n_, kEndOfInput);
}
template <class Sink>
void RangeReader<Sink>::ResumeAt(std::uint64_t r, RecordState const& start, std::size_t levels) {
  RecordState& s = result_.resume;
  result_.needMore = true;
  if (r == 0) {
    s = start;
    return;
  }
  s = RecordState{};
  s.offset = base_ + r;
  s.bom = 3;
  s.stack.assign(
      start.stack.begin(),
      start.stack.begin() + static_cast<std::ptrdiff_t>(levels < start.stack.size() ? levels : start.stack.size()));
  while (s.stack.size() < levels) s.stack.push_back('[');
  std::uint64_t j = r;
  while (j > floor_ && !Significant(format_, d_[j - 1])) --j;
  if (j > floor_) {
    s.hasPrev = true;
    s.prev = d_[j - 1];
    s.adjacent = j == r;
  } else {
    s.hasPrev = start.hasPrev;
    s.prev = start.prev;
    s.adjacent = false;
    if (floor_ == 0) s.bom = start.bom;
  }
}

// Lines: a record starts at every byte that is no line break and follows one
// (or stands at i, where no record is open) and ends at the next line break;
// the range's records are those that start before limit_. Both edges come
// from the line break masks of 64-byte blocks, read on past limit_ only while
// the last record is open.
template <class Sink>
void RangeReader<Sink>::Lines(std::uint64_t i, RecordState const& start) {
  if constexpr (CountsOnly<Sink>) {
    CountLines(i, start);
    return;
  }
  char const* base = reinterpret_cast<char const*>(d_);
  std::uint64_t const e = limit_;
  bool open = false;
  std::uint64_t recordStart = 0;
  std::uint64_t afterBreak = 1;  // the byte before j is a line break, or j == i
  alignas(16) char pad[64];
  for (std::uint64_t j = i; j < n_ && (open || j < e); j += 64) {
    char const* p = base + j;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n_ - j < 64) {
      std::memcpy(pad, p, n_ - j);
      p = pad;
      valid = (std::uint64_t{1} << (n_ - j)) - 1;
    }
    std::uint64_t const breaks = LineBreakMask64(p) & valid;
    std::uint64_t const follows = breaks << 1 | afterBreak;  // bit k: the byte before j + k is a line break
    std::uint64_t starts = ~breaks & follows & valid, ends = breaks & ~follows;
    afterBreak = breaks >> 63;
    // Starts and ends alternate, an end first while a record is open.
    for (;;) {
      if (open) {
        if (ends == 0) break;
        sink_.Add(base_ + recordStart, j + LowestBit(ends) - recordStart);
        ends &= ends - 1;
        open = false;
      }
      if (starts == 0) break;
      recordStart = j + LowestBit(starts);
      if (recordStart >= e) return;  // past the range
      starts &= starts - 1;
      open = true;
    }
  }
  if (open) {  // it runs to the bytes' end
    if (final_) {
      sink_.Add(base_ + recordStart, n_ - recordStart);
    } else {
      ResumeAt(recordStart, start, 0);
    }
    return;
  }
  if (!final_ && n_ < stopAt_) ResumeAt(n_, start, 0);
}

// Lines, counted: a record starts at every byte that is no line break and
// follows one (or stands at i, where no record is open), and the range's
// records are those that start before limit_. Their starts are counted 64
// bytes at a time from the line break masks; only the last record is read on
// past limit_, to learn whether it ends before the bytes do.
template <class Sink>
void RangeReader<Sink>::CountLines(std::uint64_t i, RecordState const& start) {
  char const* base = reinterpret_cast<char const*>(d_);
  std::uint64_t const e = limit_;
  std::uint64_t count = 0, last = n_;  // last: the start of the last record counted (n_: none)
  std::uint64_t afterBreak = 1;        // the byte before j is a line break, or j == i
  std::uint64_t j = i;
  for (; j < e && e - j >= 64; j += 64) {
    std::uint64_t const breaks = LineBreakMask64(base + j);
    std::uint64_t const starts = ~breaks & (breaks << 1 | afterBreak);
    count += PopCount(starts);
    last = starts != 0 ? j + HighestBit(starts) : last;
    afterBreak = breaks >> 63;
  }
  for (; j < e; ++j) {
    std::uint64_t const isBreak = IsBreak(d_[j]) ? 1 : 0;
    if (isBreak == 0 && afterBreak != 0) ++count, last = j;
    afterBreak = isBreak;
  }
  // The last record is open at e (e > i then): it ends at the next line break.
  if (last != n_ && afterBreak == 0 && !final_ && FindFirstOf<LineBreakSet>(base + e, base + n_) == base + n_) {
    sink_.AddCount(count - 1);
    ResumeAt(last, start, 0);
    return;
  }
  sink_.AddCount(count);
  if (!final_ && n_ < stopAt_) ResumeAt(n_, start, 0);
}

// From the exact state `start` at d[0]: first the record that spans the start
// (it belongs to an earlier range), then the records of the range.
template <class Sink>
RangeResult RangeReader<Sink>::Run(RecordState const& start) {
  if (start.broken) return result_;
  std::uint64_t i = 0;
  bool atInputStart = !start.hasPrev && start.bom == start.offset && start.offset < 3;
  bool midLine = false;  // lines, JSON Lines: the range starts inside a line of an earlier range
  if (atInputStart) {
    std::uint64_t need = 3 - start.offset;
    std::uint64_t k = 0;
    while (k < need && k < n_ && d_[k] == kBom[start.offset + k]) ++k;
    if (k == need) {
      i = floor_ = need;
    } else if (k == n_ && !final_) {
      ResumeAt(0, start, 0);
      return result_;
    } else if (start.offset > 0) {
      midLine = true;  // the bytes before were not a byte order mark after all
      atInputStart = false;
      if (format_ == kJson || format_ == kArray) return result_;  // malformed at the input's first byte
    }
  }
  if (format_ == kLines || format_ == kJsonLines) {
    if (!atInputStart && !midLine) midLine = start.hasPrev && !IsBreak(start.prev);
    if (midLine) {
      char const* base = reinterpret_cast<char const*>(d_);
      // Inside a line that runs on past the range's end the range holds no
      // record: the line is not read to its end (every range of a line of a
      // gigabyte would read the rest of it).
      std::uint64_t const stop = limit_ < n_ ? std::max(limit_, i) : n_;
      char const* q = FindFirstOf<LineBreakSet>(base + i, base + stop);
      if (q == base + stop && stop < n_) return result_;
      i = static_cast<std::uint64_t>(q - base);
      if (i == n_) {
        if (!final_ && n_ < stopAt_) {
          result_.needMore = true;
          RecordState& s = result_.resume;
          s = RecordState{};
          s.offset = base_ + n_;
          s.bom = 3;
          std::uint64_t j = n_;
          while (j > 0 && !Significant(format_, d_[j - 1])) --j;
          if (j > 0) {
            s.hasPrev = true;
            s.prev = d_[j - 1];
            s.adjacent = j == n_;
          } else {
            s.hasPrev = start.hasPrev;
            s.prev = start.prev;
          }
        }
        return result_;
      }
    }
    if (format_ == kLines) {
      Lines(i, start);
    } else {
      Events(i, Top::kLineStart, start);
    }
    return result_;
  }
  std::size_t const L = depth_;
  if (atInputStart) {
    if (format_ == kJson) {
      Events(i, Top::kJsonStart, start);
    } else {
      Events(i, Top::kArrayPre, start);
    }
    return result_;
  }
  if (start.insideString || start.stack.size() > L) {
    if (start.stack.size() < L) return result_;  // past a fault
    ScanState s;
    for (std::size_t k = L; k < start.stack.size(); ++k) s.symbols.push(start.stack[k]);
    s.insideString = start.insideString;
    char const* begin = reinterpret_cast<char const*>(d_);
    char const* end = begin + n_;
    if (start.insideString && start.escaped) {
      s.backslashRun = 1;
      s.runEnd = begin;
    }
    // The value goes on from an earlier range: only where it ends within
    // this range can a record of this range start (its owner reads it to
    // its end, strictly).
    char const* const stop = limit_ < n_ ? begin + limit_ : end;
    ScanResult r = RunMachine<ValueMachine>(begin, stop, s);
    if (r.code == EndOfBuffer && stop != end) return result_;
    if (r.code == EndOfBuffer) {
      if (final_) {
        Fault(n_, kEndOfInput);
      } else if (n_ < stopAt_) {
        result_.needMore = true;
        RecordState& rs = result_.resume;
        rs = RecordState{};
        rs.offset = base_ + n_;
        rs.bom = 3;
        rs.stack.assign(start.stack.begin(), start.stack.begin() + static_cast<std::ptrdiff_t>(L));
        for (std::size_t k = 0; k < s.symbols.size(); ++k) rs.stack.push_back(s.symbols.at(k));
        rs.insideString = s.insideString;
        rs.escaped = s.insideString && s.runEnd == end && (s.backslashRun & 1) != 0;
        rs.hasPrev = start.hasPrev;
        rs.prev = start.prev;
      }
      return result_;
    }
    if (r.code == UnexpectedSymbol) return result_;  // a fault an earlier range reports
    i = static_cast<std::uint64_t>(r.position - begin);
    if (format_ == kJson) {
      Events(i, Top::kJsonStart, start);
    } else {
      Events(i, Top::kArrayAfter, start);
    }
    return result_;
  }
  if (start.stack.size() < L) {  // before or after the array
    if (selected_) {             // after it: the selector's bytes
      result_.arrayClosed = true;
      result_.arrayEnd = base_;
      return result_;
    }
    Events(i, start.hasPrev ? Top::kArrayPost : Top::kArrayPre, start);
    return result_;
  }
  Top top = format_ == kJson ? Top::kJsonStart : Top::kArrayAfter;
  if (start.hasPrev) {
    std::uint8_t p = start.prev;
    if (IsTokenByte(p)) {
      if (start.adjacent) {
        while (i < n_ && IsTokenByte(d_[i])) ++i;  // the rest of a number or literal
        if (i == n_ && !final_) {
          if (n_ < stopAt_) {
            result_.needMore = true;
            RecordState& rs = result_.resume;
            rs = start;
            rs.offset = base_ + n_;
            if (n_ > 0) rs.prev = d_[n_ - 1];
          }
          return result_;
        }
        if (format_ == kJson) top = Top::kJsonAfterToken;
      }
    } else if (format_ == kArray && p == '[') {
      top = Top::kArrayFirst;
    } else if (format_ == kArray && p == ',') {
      top = Top::kArrayValue;
    }
  }
  Events(i, top, start);
  return result_;
}

template <class Sink>
RangeResult CsvRecords(std::uint8_t const* d, std::uint64_t n, std::uint64_t base, std::uint64_t rangeEnd, bool final,
                       Dialect const& dialect, RecordState const& start, Sink& sink);

// Records of one range: d[0] at absolute `base`, where `start` stands; the
// dialect counts for the format kCsv only.
template <class Sink>
inline RangeResult RangeRecords(std::uint8_t const* d, std::uint64_t n, std::uint64_t base, std::uint64_t rangeEnd,
                                bool final, std::int32_t format, Dialect const& dialect, RecordState const& start,
                                Sink& sink) {
  if (format == kCsv) return CsvRecords(d, n, base, rangeEnd, final, dialect, start, sink);
  RangeReader<Sink> reader(d, n, base, rangeEnd, final, format, sink);
  return reader.Run(start);
}
template <class Sink>
inline RangeResult RangeRecords(std::uint8_t const* d, std::uint64_t n, std::uint64_t base, std::uint64_t rangeEnd,
                                bool final, std::int32_t format, RecordState const& start, Sink& sink) {
  return RangeRecords(d, n, base, rangeEnd, final, format, Dialect{}, start, sink);
}

// The records of an array a selector found: `depth` is the number of open
// brackets with the array's own on top, `start` the state at d[0].
template <class Sink>
inline RangeResult SelectedArrayRecords(std::uint8_t const* d, std::uint64_t n, std::uint64_t base,
                                        std::uint64_t rangeEnd, bool final, std::size_t depth, RecordState const& start,
                                        Sink& sink) {
  RangeReader<Sink> reader(d, n, base, rangeEnd, final, kArray, sink);
  reader.SelectedArray(depth);
  return reader.Run(start);
}

inline RecordState InitialState() { return RecordState{}; }

// A byte that can start a value of a stream.
inline bool StartsStreamValue(std::uint8_t c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The first line's structure from the bracket at b + i: where the line ends
// (its first LF or CR, or b + n) and the value machine's result over the line.
struct FirstLine {
  char const* end;
  ScanResult value;
};

// One thread: the line's end, then the value machine up to it.
inline FirstLine ScanFirstLine(char const* b, std::uint64_t i, std::uint64_t n) {
  char const* lineEnd = FindFirstOf<LineBreakSet>(b + i, b + n);
  ScanState scan;
  return {lineEnd, RunMachine<ValueMachine>(b + i, lineEnd, scan)};
}

// The format `auto` stands for. Returns false when more bytes are needed.
// `scanFirstLine(b, i, n)` gives the FirstLine of a bracketed first value
// (ScanFirstLine, or a parallel pass that gives the same answer).
template <class ScanFirstLineOf>
inline bool DetectFormatWith(std::uint8_t const* d, std::uint64_t n, bool final, std::int32_t& format,
                             ScanFirstLineOf const& scanFirstLine) {
  std::uint64_t i = 0;
  if (n >= 3 && std::memcmp(d, kBom, 3) == 0) {
    i = 3;
  } else if (n < 3 && !final && std::memcmp(d, kBom, n) == 0) {
    return false;
  }
  while (i < n && IsWs(d[i])) ++i;
  if (i == n) {
    format = kJson;
    return final;
  }
  bool bracket = d[i] == '[';
  std::int32_t fallback = bracket ? kArray : kJson;
  // Every answer below is the fallback unless a one-line first value is
  // followed by another value, and that also means json: an input that does
  // not start with a bracket is json.
  if (!bracket) {
    format = kJson;
    return true;
  }
  // A bracketed first value that does not close on the first line, or that
  // only whitespace or a byte that starts no value follows, makes an array
  // whatever its grammar. The structure alone tells those cases, at the
  // machines' speed and from the first line where it spans lines, so that
  // neither a pretty array nor a one-line array of a gigabyte is read through
  // the grammar just to learn that it is an array.
  {
    char const* const b = reinterpret_cast<char const*>(d);
    FirstLine const line = scanFirstLine(b, i, n);
    char const* const lineEnd = line.end;
    ScanResult const r = line.value;
    if (r.code == EndOfBuffer && lineEnd != b + n) {
      format = kArray;
      return true;
    }
    // The value and its line are open at the bytes' end: the answer waits for
    // one of them to end (a malformed value is an array then too), and the
    // grammar is not run over a partial first value that may be a gigabyte
    // long, once for every block a pipe brings.
    if (r.code == EndOfBuffer && !final) return false;
    if (r.code != EndOfBuffer && r.code != UnexpectedSymbol) {  // just past the value's closing bracket
      auto j = static_cast<std::uint64_t>(r.position - b);
      while (j < n && IsWs(d[j])) ++j;
      if (j == n) {
        if (!final) return false;
        format = kArray;
        return true;
      }
      if (!StartsStreamValue(d[j])) {
        format = kArray;
        return true;
      }
    }
  }
  RecordState s;
  s.bom = 3;
  s.hasPrev = true;
  s.prev = ' ';
  // One value from i, by the stream rules: the first record ends where the value does.
  std::uint64_t firstEnd = 0;
  {
    struct FirstSink {
      std::uint64_t end = 0;
      bool got = false;
      void Add(std::uint64_t start, std::uint64_t length) {
        if (!got) end = start + length;
        got = true;
      }
    } first;
    RangeReader<FirstSink> one(d + i, n - i, 0, 1, final, kJson, first);
    RangeResult r = one.Run(s);
    if (!first.got) {
      if (r.needMore) return false;
      format = fallback;
      return true;
    }
    firstEnd = i + first.end;
  }
  for (std::uint64_t k = i; k < firstEnd; ++k) {
    if (IsBreak(d[k])) {
      format = fallback;
      return true;
    }
  }
  std::uint64_t j = firstEnd;
  while (j < n && IsWs(d[j])) ++j;
  if (j == n) {
    if (!final) return false;
    format = fallback;
    return true;
  }
  format = StartsStreamValue(d[j]) ? kJson : fallback;
  return true;
}

inline bool DetectFormat(std::uint8_t const* d, std::uint64_t n, bool final, std::int32_t& format) {
  return DetectFormatWith(d, n, final, format, ScanFirstLine);
}

}  // namespace records
}  // namespace

#include "csv_records.h"

#endif  // NEWLINE_SRC_RECORDS_H
