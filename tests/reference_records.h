// A slow model of the record rules for the tests: the same rules as
// src/records.h, read byte by byte (a grammar step per byte, no block masks),
// so that the fast reader can be compared with it on random and damaged
// inputs.
#ifndef NEWLINE_TESTS_REFERENCE_RECORDS_H
#define NEWLINE_TESTS_REFERENCE_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "machines.h"
#include "scanners.h"

namespace {
namespace reference_records {

enum Format : std::int32_t { kLines = 0, kJsonLines = 1, kArray = 2, kJson = 3, kAuto = 4 };

enum Reason : std::int32_t {
  kNoReason = 0,
  kUnexpectedByte = 1,
  kEndOfInput = 2,
  kLineBreakInValue = 3,
  kAfterArray = 4,
};

constexpr std::uint8_t kBom[3] = {0xEF, 0xBB, 0xBF};

inline bool IsWs(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsBreak(std::uint8_t c) { return c == '\n' || c == '\r'; }
inline bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\t'; }
// Bytes that end a number or literal.
inline bool IsDelimiter(std::uint8_t c) {
  return IsWs(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':' || c == '\\';
}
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
  bool needMore = false;  // the bytes ended first (not final)
  RecordState resume;     // with needMore: where to continue
};

// Sinks: Count keeps the number only, Collect the records.
struct CountSink {
  std::uint64_t count = 0;
  void Add(std::uint64_t, std::uint64_t) { ++count; }
};
struct CollectSink {
  std::vector<std::uint64_t>* starts;
  std::vector<std::uint64_t>* lengths;
  void Add(std::uint64_t start, std::uint64_t length) {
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
  static constexpr char const* kLiterals[3] = {"true", "false", "null"};
  for (char const* literal : kLiterals) {
    if (*p != static_cast<std::uint8_t>(*literal)) continue;
    std::size_t length = std::strlen(literal);
    std::size_t i = 0;
    while (i < length && p + i < end && p[i] == static_cast<std::uint8_t>(literal[i])) ++i;
    if (i < length) return p + i;
    return p + length == end ? nullptr : p + length;
  }
  return p;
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

 private:
  enum class Outcome { kOk, kFault, kNeedMore };
  enum class Top { kJsonStart, kJsonAfterToken, kArrayPre, kArrayFirst, kArrayValue, kArrayAfter, kArrayPost };

  Outcome Fault(std::uint64_t at, std::int32_t reason) {
    result_.reason = reason;
    result_.faultOffset = base_ + at;
    return Outcome::kFault;
  }
  Outcome EndOfBytes() {
    if (final_) return Fault(n_, kEndOfInput);
    return Outcome::kNeedMore;
  }

  Outcome ParseString(std::uint64_t& i);
  Outcome ParseToken(std::uint64_t& i, bool nested);
  Outcome ParseValue(std::uint64_t& i, bool element);

  void Lines(std::uint64_t i, RecordState const& start);
  void JsonLines(std::uint64_t i, RecordState const& start);
  void Json(std::uint64_t i, Top top, RecordState const& start);
  void Array(std::uint64_t i, Top top, RecordState const& start);

  // Resume at index r at record level (stack of the record level given).
  void ResumeAt(std::uint64_t r, RecordState const& start, std::size_t levels);

  std::uint8_t const* d_;
  std::uint64_t n_, base_;
  std::uint64_t limit_, stopAt_;
  bool final_;
  std::int32_t format_;
  Sink& sink_;
  std::uint64_t floor_ = 0;  // bytes below it (a byte order mark) are not records' neighbours
  SymbolStack stack_;        // containers open inside the current value
  RangeResult result_;
};

template <class Sink>
typename RangeReader<Sink>::Outcome RangeReader<Sink>::ParseString(std::uint64_t& i) {
  char const* p = reinterpret_cast<char const*>(d_) + i + 1;
  char const* end = reinterpret_cast<char const*>(d_) + n_;
  for (;;) {
    p = format_ == kJsonLines ? FindFirstOf<QuoteBackslashOrLineBreakSet>(p, end)
                              : FindFirstOf<QuoteOrBackslashSet>(p, end);
    if (p == end) return EndOfBytes();
    if (*p == '"') {
      i = static_cast<std::uint64_t>(p + 1 - reinterpret_cast<char const*>(d_));
      return Outcome::kOk;
    }
    if (*p != '\\') return Fault(static_cast<std::uint64_t>(p - reinterpret_cast<char const*>(d_)), kLineBreakInValue);
    if (end - p < 2) return EndOfBytes();
    if (format_ == kJsonLines && IsLineBreak(p[1]))
      return Fault(static_cast<std::uint64_t>(p + 1 - reinterpret_cast<char const*>(d_)), kLineBreakInValue);
    p += 2;
  }
}

// A number or literal from i. `nested`: inside an array or object, where only
// a delimiter completes it (the end of the input cuts it short).
template <class Sink>
typename RangeReader<Sink>::Outcome RangeReader<Sink>::ParseToken(std::uint64_t& i, bool nested) {
  std::uint64_t j = i;
  while (j < n_ && IsTokenByte(d_[j])) ++j;
  if (j == n_ && !final_) return Outcome::kNeedMore;
  std::uint8_t const* bad = CheckToken(d_ + i, d_ + j);
  if (bad != nullptr) {
    std::uint64_t at = static_cast<std::uint64_t>(bad - d_);
    return Fault(at, at == n_ ? kEndOfInput : kUnexpectedByte);
  }
  if (j == n_ && nested) return Fault(n_, kEndOfInput);
  i = j;
  return Outcome::kOk;
}

// One value from its first byte at i; on kOk, i is just past it. `element`:
// the value is an element of the array being split.
template <class Sink>
typename RangeReader<Sink>::Outcome RangeReader<Sink>::ParseValue(std::uint64_t& i, bool element) {
  enum { kValue, kArrayFirst, kObjectFirst, kKey, kColon, kAfter } g = kValue;
  stack_.clear();
  for (;;) {
    if (g != kValue || !stack_.empty()) {
      while (i < n_ && IsWs(d_[i])) {
        if (format_ == kJsonLines && IsBreak(d_[i])) return Fault(i, kLineBreakInValue);
        ++i;
      }
    }
    if (i == n_) return EndOfBytes();
    std::uint8_t c = d_[i];
    bool done = false;
    switch (g) {
      case kValue:
      case kArrayFirst:
        if (c == '{') {
          stack_.push('{');
          g = kObjectFirst;
          ++i;
        } else if (c == '[') {
          stack_.push('[');
          g = kArrayFirst;
          ++i;
        } else if (c == '"') {
          if (Outcome o = ParseString(i); o != Outcome::kOk) return o;
          done = true;
        } else if (c == ']' && g == kArrayFirst) {
          stack_.pop();
          ++i;
          done = true;
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
          if (Outcome o = ParseToken(i, element || !stack_.empty()); o != Outcome::kOk) return o;
          done = true;
        } else {
          return Fault(i, kUnexpectedByte);
        }
        break;
      case kObjectFirst:
      case kKey:
        if (c == '"') {
          if (Outcome o = ParseString(i); o != Outcome::kOk) return o;
          g = kColon;
        } else if (c == '}' && g == kObjectFirst) {
          stack_.pop();
          ++i;
          done = true;
        } else {
          return Fault(i, kUnexpectedByte);
        }
        break;
      case kColon:
        if (c != ':') return Fault(i, kUnexpectedByte);
        ++i;
        g = kValue;
        break;
      case kAfter:
        if (c == ',') {
          g = stack_.top() == '[' ? kValue : kKey;
          ++i;
        } else if ((c == ']' && stack_.top() == '[') || (c == '}' && stack_.top() == '{')) {
          stack_.pop();
          ++i;
          done = true;
        } else {
          return Fault(i, kUnexpectedByte);
        }
        break;
    }
    if (done) {
      if (stack_.empty()) return Outcome::kOk;
      g = kAfter;
    }
  }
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

template <class Sink>
void RangeReader<Sink>::Lines(std::uint64_t i, RecordState const& start) {
  char const* base = reinterpret_cast<char const*>(d_);
  for (;;) {
    while (i < limit_ && IsBreak(d_[i])) ++i;
    if (i >= stopAt_) return;
    if (i == n_) {
      if (!final_) ResumeAt(i, start, 0);
      return;
    }
    std::uint64_t recordStart = i;
    char const* q = FindFirstOf<LineBreakSet>(base + i, base + n_);
    std::uint64_t lineEnd = static_cast<std::uint64_t>(q - base);
    if (lineEnd == n_ && !final_) {
      ResumeAt(recordStart, start, 0);
      return;
    }
    sink_.Add(base_ + recordStart, lineEnd - recordStart);
    i = lineEnd;
  }
}

template <class Sink>
void RangeReader<Sink>::JsonLines(std::uint64_t i, RecordState const& start) {
  for (;;) {
    while (i < limit_ && IsWs(d_[i])) ++i;
    if (i >= stopAt_) return;
    if (i == n_) {
      if (!final_) ResumeAt(i, start, 0);
      return;
    }
    std::uint64_t recordStart = i;
    Outcome o = ParseValue(i, false);
    if (o == Outcome::kFault) return;
    if (o == Outcome::kNeedMore) {
      ResumeAt(recordStart, start, 0);
      return;
    }
    std::uint64_t recordEnd = i;
    while (i < n_ && IsBlank(d_[i])) ++i;
    if (i == n_ && !final_) {
      ResumeAt(recordStart, start, 0);
      return;
    }
    if (i < n_ && !IsBreak(d_[i])) {
      Fault(i, kUnexpectedByte);
      return;
    }
    sink_.Add(base_ + recordStart, recordEnd - recordStart);
  }
}

template <class Sink>
void RangeReader<Sink>::Json(std::uint64_t i, Top top, RecordState const& start) {
  for (;;) {
    std::uint64_t from = i;
    while (i < limit_ && IsWs(d_[i])) ++i;
    if (i > from) top = Top::kJsonStart;
    if (i >= stopAt_) return;
    if (i == n_) {
      if (!final_) ResumeAt(i, start, 0);
      return;
    }
    if (top == Top::kJsonAfterToken) {
      Fault(i, kUnexpectedByte);
      return;
    }
    std::uint64_t recordStart = i;
    Outcome o = ParseValue(i, false);
    if (o == Outcome::kFault) return;
    if (o == Outcome::kNeedMore) {
      ResumeAt(recordStart, start, 0);
      return;
    }
    sink_.Add(base_ + recordStart, i - recordStart);
    top = IsTokenByte(d_[i - 1]) ? Top::kJsonAfterToken : Top::kJsonStart;
  }
}

template <class Sink>
void RangeReader<Sink>::Array(std::uint64_t i, Top top, RecordState const& start) {
  for (;;) {
    while (i < limit_ && IsWs(d_[i])) ++i;
    if (i >= stopAt_ && !(i == n_ && final_)) return;  // the end of the input is this range's to check
    if (i == n_) {
      if (!final_) {
        ResumeAt(i, start, top == Top::kArrayPre || top == Top::kArrayPost ? 0 : 1);
      } else if (top != Top::kArrayPost) {
        Fault(n_, kEndOfInput);
      }
      return;
    }
    std::uint8_t c = d_[i];
    switch (top) {
      case Top::kArrayPre:
        if (c != '[') {
          Fault(i, kUnexpectedByte);
          return;
        }
        ++i;
        top = Top::kArrayFirst;
        continue;
      case Top::kArrayPost: Fault(i, kAfterArray); return;
      case Top::kArrayAfter:
        if (c == ',') {
          top = Top::kArrayValue;
        } else if (c == ']') {
          top = Top::kArrayPost;
        } else {
          Fault(i, kUnexpectedByte);
          return;
        }
        ++i;
        continue;
      default: break;
    }
    if (c == ']' && top == Top::kArrayFirst) {
      ++i;
      top = Top::kArrayPost;
      continue;
    }
    std::uint64_t recordStart = i;
    Outcome o = ParseValue(i, true);
    if (o == Outcome::kFault) return;
    if (o == Outcome::kNeedMore) {
      ResumeAt(recordStart, start, 1);
      return;
    }
    sink_.Add(base_ + recordStart, i - recordStart);
    top = Top::kArrayAfter;
  }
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
      char const* q = FindFirstOf<LineBreakSet>(base + i, base + n_);
      i = static_cast<std::uint64_t>(q - base);
      if (i == n_) {
        if (!final_) {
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
      JsonLines(i, start);
    }
    return result_;
  }
  std::size_t const L = RecordDepth(format_);
  if (atInputStart) {
    if (format_ == kJson) {
      Json(i, Top::kJsonStart, start);
    } else {
      Array(i, Top::kArrayPre, start);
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
    ScanResult r = RunMachine<ValueMachine>(begin, end, s);
    if (r.code == EndOfBuffer) {
      if (!final_) {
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
      Json(i, Top::kJsonStart, start);
    } else {
      Array(i, Top::kArrayAfter, start);
    }
    return result_;
  }
  if (start.stack.size() < L) {  // before or after the array
    Array(i, start.hasPrev ? Top::kArrayPost : Top::kArrayPre, start);
    return result_;
  }
  Top top = format_ == kJson ? Top::kJsonStart : Top::kArrayAfter;
  if (start.hasPrev) {
    std::uint8_t p = start.prev;
    if (IsTokenByte(p)) {
      if (start.adjacent) {
        while (i < n_ && IsTokenByte(d_[i])) ++i;  // the rest of a number or literal
        if (i == n_ && !final_) {
          result_.needMore = true;
          RecordState& rs = result_.resume;
          rs = start;
          rs.offset = base_ + n_;
          if (n_ > 0) rs.prev = d_[n_ - 1];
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
  if (format_ == kJson) {
    Json(i, top, start);
  } else {
    Array(i, top, start);
  }
  return result_;
}

// Records of one range: d[0] at absolute `base`, where `start` stands.
template <class Sink>
inline RangeResult RangeRecords(std::uint8_t const* d, std::uint64_t n, std::uint64_t base, std::uint64_t rangeEnd,
                                bool final, std::int32_t format, RecordState const& start, Sink& sink) {
  RangeReader<Sink> reader(d, n, base, rangeEnd, final, format, sink);
  return reader.Run(start);
}

inline RecordState InitialState() { return RecordState{}; }

// The format `auto` stands for. Returns false when more bytes are needed.
inline bool DetectFormat(std::uint8_t const* d, std::uint64_t n, bool final, std::int32_t& format) {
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
  std::uint8_t c = d[j];
  bool value =
      c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  format = value ? kJson : fallback;
  return true;
}

}  // namespace reference_records
}  // namespace

#endif  // NEWLINE_TESTS_REFERENCE_RECORDS_H
