// A slow model of the record rules for the tests: the same rules as
// src/records.h, read byte by byte (a grammar step per byte, no block masks,
// none of the library's scanners or machines), so that the fast reader can be
// compared with it on random and damaged inputs, whole or cut anywhere.
//
// The hand-over between ranges is modelled from what it must give, not from
// how the fast reader gives it. The state at a byte is a fold of every byte
// before it, one Step at a time (StateAfter). A range whose bytes end before
// its records are settled asks for more from the start of its unfinished
// record, or from its end when no record is open, with the folded state
// there. A range that starts inside a value, a number or literal, or a line
// skips to that record's end (the record belongs to the range it starts in)
// and goes on from there.
#ifndef NEWLINE_TESTS_REFERENCE_RECORDS_H
#define NEWLINE_TESTS_REFERENCE_RECORDS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// Whether the format's states follow strings and brackets: the records of
// lines and JSON Lines never span a line break, so theirs hold `prev` only.
inline bool TracksStrings(std::int32_t format) { return format == kJson || format == kArray; }

// The state at the next byte from the state `s` at byte c. Leading bytes that
// match the byte order mark are no record's neighbours. Outside a string a
// backslash, or a bracket that closes nothing or the wrong kind, breaks the
// state for good. An opening quote belongs to the string, a closing one
// stands outside it.
inline void Step(RecordState& s, std::int32_t format, std::uint8_t c) {
  std::uint64_t const at = s.offset++;
  if (at < 3 && s.bom == at && c == kBom[at]) {
    s.bom = static_cast<std::uint8_t>(at + 1);
    s.adjacent = false;
    return;
  }
  if (s.broken) return;
  bool counts = Significant(format, c);
  if (TracksStrings(format)) {
    if (s.insideString) {
      counts = false;
      if (s.escaped) {
        s.escaped = false;
      } else if (c == '\\') {
        s.escaped = true;
      } else if (c == '"') {
        s.insideString = false;
        counts = true;
      }
    } else if (c == '"') {
      s.insideString = true;
      counts = false;
    } else if (c == '\\') {
      s.broken = true;
      return;
    } else if (c == '[' || c == '{') {
      s.stack.push_back(static_cast<char>(c));
    } else if (c == ']' || c == '}') {
      if (s.stack.empty() || s.stack.back() != (c == ']' ? '[' : '{')) {
        s.broken = true;
        return;
      }
      s.stack.pop_back();
    }
  }
  if (counts) {
    s.hasPrev = true;
    s.prev = c;
  }
  s.adjacent = counts;
}

// The state after the n bytes at d, from the state `s` at d[0].
inline RecordState StateAfter(RecordState s, std::int32_t format, std::uint8_t const* d, std::uint64_t n) {
  for (std::uint64_t k = 0; k < n; ++k) Step(s, format, d[k]);
  return s;
}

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

  void Lines(std::uint64_t i);
  void JsonLines(std::uint64_t i);
  void Json(std::uint64_t i, Top top);
  void Array(std::uint64_t i, Top top);

  // More bytes are needed: go on from index r, with the state there.
  void Resume(std::uint64_t r) {
    result_.needMore = true;
    result_.resume = StateAfter(start_, format_, d_, r);
  }
  // The bytes ran out inside a record of an earlier range (a line, a value
  // or a token the range started in): none of this range's records is open.
  void EndInsideEarlierRecord() {
    if (!final_ && n_ < stopAt_) Resume(n_);
  }
  bool SkipValue(std::uint64_t& i);

  std::uint8_t const* d_;
  std::uint64_t n_, base_;
  std::uint64_t limit_, stopAt_;
  bool final_;
  std::int32_t format_;
  Sink& sink_;
  RecordState start_;
  std::vector<char> stack_;  // containers open inside the current value
  RangeResult result_;
};

template <class Sink>
typename RangeReader<Sink>::Outcome RangeReader<Sink>::ParseString(std::uint64_t& i) {
  for (std::uint64_t j = i + 1; j < n_; ++j) {
    std::uint8_t c = d_[j];
    if (c == '"') {
      i = j + 1;
      return Outcome::kOk;
    }
    if (format_ == kJsonLines && IsBreak(c)) return Fault(j, kLineBreakInValue);
    if (c == '\\') {
      if (++j == n_) break;
      if (format_ == kJsonLines && IsBreak(d_[j])) return Fault(j, kLineBreakInValue);
    }
  }
  return EndOfBytes();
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
          stack_.push_back('{');
          g = kObjectFirst;
          ++i;
        } else if (c == '[') {
          stack_.push_back('[');
          g = kArrayFirst;
          ++i;
        } else if (c == '"') {
          if (Outcome o = ParseString(i); o != Outcome::kOk) return o;
          done = true;
        } else if (c == ']' && g == kArrayFirst) {
          stack_.pop_back();
          ++i;
          done = true;
        } else if (IsTokenByte(c)) {  // checked once its end is known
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
          stack_.pop_back();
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
          g = stack_.back() == '[' ? kValue : kKey;
          ++i;
        } else if ((c == ']' && stack_.back() == '[') || (c == '}' && stack_.back() == '{')) {
          stack_.pop_back();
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
void RangeReader<Sink>::Lines(std::uint64_t i) {
  for (;;) {
    while (i < limit_ && IsBreak(d_[i])) ++i;
    if (i >= stopAt_) return;
    if (i == n_) {
      if (!final_) Resume(i);
      return;
    }
    std::uint64_t recordStart = i;
    while (i < n_ && !IsBreak(d_[i])) ++i;
    if (i == n_ && !final_) {
      Resume(recordStart);
      return;
    }
    sink_.Add(base_ + recordStart, i - recordStart);
  }
}

template <class Sink>
void RangeReader<Sink>::JsonLines(std::uint64_t i) {
  for (;;) {
    while (i < limit_ && IsWs(d_[i])) ++i;
    if (i >= stopAt_) return;
    if (i == n_) {
      if (!final_) Resume(i);
      return;
    }
    std::uint64_t recordStart = i;
    Outcome o = ParseValue(i, false);
    if (o == Outcome::kFault) return;
    if (o == Outcome::kNeedMore) {
      Resume(recordStart);
      return;
    }
    std::uint64_t recordEnd = i;
    while (i < n_ && IsBlank(d_[i])) ++i;
    if (i == n_ && !final_) {  // the line may go on
      Resume(recordStart);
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
void RangeReader<Sink>::Json(std::uint64_t i, Top top) {
  for (;;) {
    std::uint64_t from = i;
    while (i < limit_ && IsWs(d_[i])) ++i;
    if (i > from) top = Top::kJsonStart;
    if (i >= stopAt_) return;
    if (i == n_) {
      if (!final_) Resume(i);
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
      Resume(recordStart);
      return;
    }
    sink_.Add(base_ + recordStart, i - recordStart);
    top = IsTokenByte(d_[i - 1]) ? Top::kJsonAfterToken : Top::kJsonStart;
  }
}

template <class Sink>
void RangeReader<Sink>::Array(std::uint64_t i, Top top) {
  for (;;) {
    // Whitespace past the range's end too: the end of the input after it is
    // this range's to check.
    while (i < n_ && IsWs(d_[i])) ++i;
    if (i >= stopAt_ && !(i == n_ && final_)) return;
    if (i == n_) {
      if (!final_) {
        Resume(i);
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
      Resume(recordStart);
      return;
    }
    sink_.Add(base_ + recordStart, i - recordStart);
    top = Top::kArrayAfter;
  }
}

// The rest of the value the range starts inside, by its structure alone (its
// grammar is the earlier range's to check): true with i just past it.
template <class Sink>
bool RangeReader<Sink>::SkipValue(std::uint64_t& i) {
  std::size_t const level = RecordDepth(format_);
  std::vector<char> open(start_.stack.begin() + static_cast<std::ptrdiff_t>(level), start_.stack.end());
  bool inString = start_.insideString, escaped = start_.insideString && start_.escaped;
  // Past the range's end no record of the range can start.
  std::uint64_t const stop = limit_ < n_ ? limit_ : n_;
  for (; i < stop; ++i) {
    std::uint8_t c = d_[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      open.push_back(static_cast<char>(c));
    } else if (c == ']' || c == '}') {
      if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return false;  // an earlier range's fault
      open.pop_back();
    }
    if (!inString && open.empty()) {
      ++i;
      return true;
    }
  }
  if (stop < n_) return false;  // it runs on past the range: the earlier range reads it
  if (final_) {
    Fault(n_, kEndOfInput);
  } else {
    EndInsideEarlierRecord();
  }
  return false;
}

// From the exact state `start` at d[0]: first the rest of the record that
// spans the start (it belongs to an earlier range), then the records of the
// range.
template <class Sink>
RangeResult RangeReader<Sink>::Run(RecordState const& start) {
  start_ = start;
  if (start.broken) return result_;
  bool const lineFormat = format_ == kLines || format_ == kJsonLines;
  std::uint64_t i = 0;
  // Before the range only bytes that match the byte order mark, if any.
  bool inputStart = !start.hasPrev && start.bom == start.offset && start.offset < 3;
  bool midLine = false;
  if (inputStart) {
    std::uint64_t const want = 3 - start.offset;
    std::uint64_t k = 0;
    while (k < want && k < n_ && d_[k] == kBom[start.offset + k]) ++k;
    if (k == want) {
      i = want;
    } else if (k == n_ && !final_) {
      Resume(0);
      return result_;
    } else if (start.offset > 0) {
      // The bytes before the range were no byte order mark but the start of
      // the input's first record, which the range at offset 0 reads.
      if (!lineFormat) return result_;
      inputStart = false;
      midLine = true;
    }
  }
  if (lineFormat) {
    if (!inputStart && (midLine || (start.hasPrev && !IsBreak(start.prev)))) {
      std::uint64_t const stop = limit_ < n_ ? std::max(limit_, i) : n_;
      while (i < stop && !IsBreak(d_[i])) ++i;
      if (i == stop && stop < n_) return result_;  // the line runs on past the range
      if (i == n_) {
        EndInsideEarlierRecord();
        return result_;
      }
    }
    if (format_ == kLines) {
      Lines(i);
    } else {
      JsonLines(i);
    }
    return result_;
  }
  std::size_t const level = RecordDepth(format_);
  if (inputStart) {
    if (format_ == kJson) {
      Json(i, Top::kJsonStart);
    } else {
      Array(i, Top::kArrayPre);
    }
    return result_;
  }
  if (start.stack.size() < level) {          // outside the array
    if (start.insideString) return result_;  // a string there: past a fault
    Array(i, start.hasPrev ? Top::kArrayPost : Top::kArrayPre);
    return result_;
  }
  Top top = format_ == kJson ? Top::kJsonStart : Top::kArrayAfter;
  if (start.insideString || start.stack.size() > level) {
    if (!SkipValue(i)) return result_;
  } else if (start.hasPrev && start.adjacent && IsTokenByte(start.prev)) {
    while (i < n_ && IsTokenByte(d_[i])) ++i;  // the rest of a number or literal
    if (i == n_ && !final_) {
      EndInsideEarlierRecord();
      return result_;
    }
    if (format_ == kJson) top = Top::kJsonAfterToken;
  } else if (start.hasPrev && format_ == kArray && start.prev == '[') {
    top = Top::kArrayFirst;
  } else if (start.hasPrev && format_ == kArray && start.prev == ',') {
    top = Top::kArrayValue;
  }
  if (format_ == kJson) {
    Json(i, top);
  } else {
    Array(i, top);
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
