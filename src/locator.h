// The key-path locator: the resumable machine run over a scan state kept in
// caller-held arrays, and the member loop that meets a path, compares keys
// and skips the values of the other members, buffer by buffer.
#ifndef NEWLINE_SRC_LOCATOR_H
#define NEWLINE_SRC_LOCATOR_H

#include <climits>
#include <cstdint>
#include <cstring>

#include "machines.h"
#include "scanners.h"

namespace {

// The caller-held scan state: the symbol stack top first, the inside-string
// flag, and the live backslash run with the buffer id of each entry.
struct CallerScanState {
  JsonControlSymbol* symbols;
  int* symbolCount;
  int symbolCapacity;
  bool* insideString;
  int* backslashPositions;
  int* backslashBufferIds;
  int* backslashCount;
  int backslashCapacity;
};

inline int NonNegative(int capacity) { return capacity < 0 ? 0 : capacity; }

// Rebuilds a working state from the caller's arrays for a run over a range of
// `reach` bytes. A run can close at most one structure per byte, so only the
// top reach + 1 entries are loaded: the rest (`untouched`, counted from the
// bottom) cannot be reached by this run, and the loaded part never empties
// while they lie below it, so the run behaves exactly as over the whole stack.
// Fails (and reads nothing further) when the entries loaded are not ones that
// StoreScanState can have written; the counts were checked by the caller.
inline bool LoadScanState(CallerScanState const& c, char const* begin, std::size_t reach, ScanState& s,
                          std::size_t& untouched) {
  int const count = *c.symbolCount;
  bool const inside = *c.insideString;
  int first = 0;
  if (inside) {
    if (count == 0 || c.symbols[0] != DoubleQuotes) return false;
    first = 1;
  }
  std::size_t stacked = static_cast<std::size_t>(count - first);
  std::size_t loaded = stacked <= reach ? stacked : reach + 1;
  untouched = stacked - loaded;
  for (std::size_t k = loaded; k-- > 0;) {
    JsonControlSymbol symbol = c.symbols[static_cast<std::size_t>(first) + k];
    if (symbol == OpeningCurlyBracket) {
      s.symbols.push('{');
    } else if (symbol == OpeningSquareBracket) {
      s.symbols.push('[');
    } else {
      return false;
    }
  }
  s.insideString = inside;
  s.backslashRun = inside ? static_cast<std::uint64_t>(*c.backslashCount) : 0;
  s.runEnd = begin;
  return true;
}

// Offsets are kept modulo 2^32 as two's-complement 32-bit values.
inline int Offset32(char const* p, char const* origin) {
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(p - origin)));
}

// Writes the state back after a run over [begin, end); backslash offsets are
// measured from `origin`, the first byte of the call's range. Only a backslash run
// that is still live at `end` (inside a string, reaching the last byte) is
// stored; a run carried in that this range only extended keeps its entries.
// The `untouched` bottom entries that the load left in the caller's array stay
// there; they move (the layout puts the top first) only when the count above
// them changed. Fails, writing nothing, when the state does not fit the arrays.
inline bool StoreScanState(CallerScanState const& c, ScanState const& s, char const* origin, char const* begin,
                           char const* end, int bufferId, std::size_t carriedRun, std::size_t untouched) {
  std::size_t top = s.symbols.size() + (s.insideString ? 1 : 0);
  std::size_t count = top + untouched;
  if (count > static_cast<std::size_t>(NonNegative(c.symbolCapacity))) return false;
  char const* runStart = end;
  std::size_t carried = 0;
  if (s.insideString) {
    while (runStart > begin && runStart[-1] == '\\') --runStart;
    if (runStart == begin) carried = carriedRun;
  }
  std::size_t run = carried + static_cast<std::size_t>(end - runStart);
  if (run > static_cast<std::size_t>(NonNegative(c.backslashCapacity))) return false;

  std::size_t const oldCount = static_cast<std::size_t>(*c.symbolCount);
  if (untouched != 0 && oldCount != count) {
    std::memmove(c.symbols + (count - untouched), c.symbols + (oldCount - untouched),
                 untouched * sizeof(JsonControlSymbol));
  }
  std::size_t i = 0;
  if (s.insideString) c.symbols[i++] = DoubleQuotes;
  for (std::size_t k = s.symbols.size(); k-- > 0;) {
    c.symbols[i++] = s.symbols.at(k) == '{' ? OpeningCurlyBracket : OpeningSquareBracket;
  }
  for (std::size_t k = carried; k < run; ++k) {
    c.backslashPositions[k] = Offset32(runStart + (k - carried), origin);
    c.backslashBufferIds[k] = bufferId;
  }
  *c.symbolCount = static_cast<int>(count);
  *c.insideString = s.insideString;
  *c.backslashCount = static_cast<int>(run);
  return true;
}

// One machine run over [begin, end), a tail of the call's range that starts at
// `origin`, on the caller-held state (or, when `fresh`, on an empty one),
// stored back afterwards unless the run met malformed input (the arrays then
// stay as they were). Whitespace at `begin` is passed over unless the run
// starts inside a string. A state that does not fit its arrays ends the run
// with UnexpectedSymbol, the arrays untouched.
template <class Policy>
inline ScanResult ResumeMachine(char const* origin, char const* begin, char const* end, int bufferId,
                                CallerScanState const& c, bool fresh) {
  ScanState s;
  std::size_t untouched = 0;
  if (!fresh && !LoadScanState(c, begin, static_cast<std::size_t>(end - begin), s, untouched)) {
    return {UnexpectedSymbol, begin};
  }
  std::size_t carriedRun = s.backslashRun;
  char const* p = begin;
  if (!s.insideString) SkipWhiteSpaces(p, end);
  ScanResult r = RunMachine<Policy>(p, end, s);
  if (r.code == UnexpectedSymbol) return r;
  if (!StoreScanState(c, s, origin, begin, end, bufferId, carriedRun, fresh ? 0 : untouched)) {
    return {UnexpectedSymbol, begin};
  }
  return r;
}

inline bool StartsScalar(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool StartsValue(char c) { return c == '{' || c == '[' || c == '"' || StartsScalar(c); }
inline bool EndsScalar(char c) { return IsWhiteSpace(c) || c == ',' || c == '}'; }

struct LocatorArgs {
  char const* pathBegin;
  char const* pathEnd;
  char const* keyBegin;
  char const* keyEnd;
  int* pathProgress;
  int* keyPartLength;
  bool* keyPartMatches;
  CallerScanState scan;
  JsonArrayParsingResult* result;
};

// The caller-held scalars as one locator call found them. A failed call puts
// back the scan state's counts and flag (RestoreScanState; the arrays are
// written only by a run's final store, so they are still as they were); an
// exception unwinding the call (memory exhausted while a skipped value nests
// deeper than the inline store) puts back every one of them, unless Keep()
// was called.
class CallerSnapshot {
 public:
  explicit CallerSnapshot(LocatorArgs const& a)
      : a_(a),
        pathProgress_(*a.pathProgress),
        keyPartLength_(*a.keyPartLength),
        symbolCount_(*a.scan.symbolCount),
        backslashCount_(*a.scan.backslashCount),
        keyPartMatches_(*a.keyPartMatches),
        insideString_(*a.scan.insideString),
        result_(*a.result) {}
  CallerSnapshot(CallerSnapshot const&) = delete;
  CallerSnapshot& operator=(CallerSnapshot const&) = delete;
  ~CallerSnapshot() {
    if (kept_) return;
    *a_.pathProgress = pathProgress_;
    *a_.keyPartLength = keyPartLength_;
    *a_.keyPartMatches = keyPartMatches_;
    *a_.result = result_;
    RestoreScanState();
  }
  void RestoreScanState() const {
    *a_.scan.symbolCount = symbolCount_;
    *a_.scan.backslashCount = backslashCount_;
    *a_.scan.insideString = insideString_;
  }
  void Keep() { kept_ = true; }

 private:
  LocatorArgs const& a_;
  int pathProgress_, keyPartLength_, symbolCount_, backslashCount_;
  bool keyPartMatches_, insideString_;
  JsonArrayParsingResult result_;
  bool kept_ = false;
};

// Where the member loop stands. Between calls the phase travels in the
// caller's keyPartLength (MemberLoop::Load and MemberLoop::Store are the one
// place that knows the encoding):
//   Key         length > 0, insideString true (the key string is open)
//   AfterKey    length > 0, insideString false (its colon is still to come)
//   Value       0, with a symbol or an open string in the scan state
//   Scalar      0, with an empty scan state
//   BeforeFirstKey -1, AfterComma -2, AfterColon -3, AfterMatchedColon -4,
//   AfterValue -5
enum class MemberPhase {
  Path,               // meeting the path's symbols
  BeforeFirstKey,     // whitespace, then a key or `}`
  AfterComma,         // whitespace, then a key
  Key,                // inside a key string
  AfterKey,           // whitespace, then the colon
  AfterColon,         // whitespace, then the value of a member that did not match
  AfterMatchedColon,  // whitespace, then the value of the member that matched
  Value,              // skipping an object, array or string value
  Scalar,             // skipping a number or literal
  AfterValue,         // whitespace, then `,` or `}`
};

// One locator call: the member loop as a state machine, one function per
// phase. A phase function either moves to another phase and returns false, or
// ends the call and returns true with the answer in `answer_`.
class MemberLoop {
 public:
  MemberLoop(char const* begin, char const* end, int bufferId, LocatorArgs const& a)
      : a_(a), begin_(begin), end_(end), p_(begin), bufferId_(bufferId), saved_(a) {}

  // The first byte of the matched member's value, `end` when the range ran
  // out (with EndOfBuffer, or with the path still incomplete), or null when
  // the search is over without a match.
  char const* Run() {
    if (Start()) {
      while (!Step()) {
      }
    }
    saved_.Keep();
    return answer_;
  }

 private:
  bool Step() {
    switch (phase_) {
      case MemberPhase::Path: return Path();
      case MemberPhase::BeforeFirstKey:
      case MemberPhase::AfterComma: return BeforeKey();
      case MemberPhase::Key: return Key();
      case MemberPhase::AfterKey: return AfterKey();
      case MemberPhase::AfterColon: return AfterColon();
      case MemberPhase::AfterMatchedColon: return AfterMatchedColon();
      case MemberPhase::Value: return Value();
      case MemberPhase::Scalar: return Scalar();
      case MemberPhase::AfterValue: return AfterValue();
    }
    return Malformed();
  }

  // Checks what the caller hands in and picks the first phase; false when the
  // call ends at once.
  bool Start() {
    CallerScanState const& c = a_.scan;
    pathLength_ = a_.pathEnd > a_.pathBegin ? static_cast<int>(a_.pathEnd - a_.pathBegin) : 0;
    int const k = *a_.pathProgress;
    bool const countsFit = *c.symbolCount >= 0 && *c.symbolCount <= NonNegative(c.symbolCapacity) &&
                           *c.backslashCount >= 0 && *c.backslashCount <= NonNegative(c.backslashCapacity);
    if (k < 0 || k > pathLength_ || !countsFit) return !Malformed();
    if (k < pathLength_) {
      phase_ = MemberPhase::Path;
    } else if (*a_.result == EndOfBuffer) {
      if (!Load()) return !Malformed();
    } else {
      phase_ = MemberPhase::BeforeFirstKey;
    }
    return true;
  }

  // The member phase from the caller's encoding, with the forms of the scan
  // state that phase allows; false for a state the library never writes.
  // The symbols themselves are checked as a run loads them.
  bool Load() {
    int const length = *a_.keyPartLength;
    int const count = *a_.scan.symbolCount, run = *a_.scan.backslashCount;
    bool const inside = *a_.scan.insideString, matches = *a_.keyPartMatches;
    carried_ = true;
    if (length > 0) {
      keyLength_ = length;
      keyMatches_ = matches;
      if (matches && length > a_.keyEnd - a_.keyBegin) return false;  // more bytes than the key can match
      if (inside) {  // the open key string alone: its quote and its live run
        phase_ = MemberPhase::Key;
        return count == 1 && run < length;
      }
      phase_ = MemberPhase::AfterKey;  // the string closed: a quote at each end
      return length >= 2 && count == 0 && run == 0;
    }
    if (matches) return false;
    if (length == 0) {
      phase_ = count == 0 && !inside ? MemberPhase::Scalar : MemberPhase::Value;
      return inside || run == 0;
    }
    static constexpr MemberPhase kWaiting[] = {MemberPhase::BeforeFirstKey, MemberPhase::AfterComma,
                                               MemberPhase::AfterColon, MemberPhase::AfterMatchedColon,
                                               MemberPhase::AfterValue};
    if (length < -5) return false;
    phase_ = kWaiting[-length - 1];
    return count == 0 && !inside && run == 0;
  }

  // The range ended in the current phase: its encoding for the next call. A
  // phase without a live scan state leaves the scan state empty.
  bool Store() {
    int length = 0;
    switch (phase_) {
      case MemberPhase::Key:
      case MemberPhase::AfterKey: length = keyLength_; break;
      case MemberPhase::Value:
      case MemberPhase::Scalar: length = 0; break;
      case MemberPhase::BeforeFirstKey: length = -1; break;
      case MemberPhase::AfterComma: length = -2; break;
      case MemberPhase::AfterColon: length = -3; break;
      case MemberPhase::AfterMatchedColon: length = -4; break;
      case MemberPhase::AfterValue: length = -5; break;
      case MemberPhase::Path: return Answer(end_);
    }
    bool const live = phase_ == MemberPhase::Value || (phase_ == MemberPhase::Key && *a_.scan.insideString);
    if (!live) {
      *a_.scan.symbolCount = 0;
      *a_.scan.insideString = false;
      *a_.scan.backslashCount = 0;
    }
    *a_.keyPartLength = length;
    *a_.keyPartMatches = length > 0 && keyMatches_;
    *a_.result = EndOfBuffer;
    return Answer(end_);
  }

  // The one way a call fails: the caller's scan state as it was handed in,
  // UnexpectedSymbol, null. (keyPartLength and keyPartMatches are written only
  // by Store and by a match.)
  bool Malformed() {
    saved_.RestoreScanState();
    *a_.result = UnexpectedSymbol;
    return Answer(nullptr);
  }

  // The object closed without the key.
  bool Absent() {
    if (*a_.result == EndOfBuffer) *a_.result = NewLineFound;
    return Answer(nullptr);
  }

  bool Answer(char const* position) {
    answer_ = position;
    return true;
  }

  // A new key or value starts at p_: it does not continue the caller's state.
  bool Enter(MemberPhase next) {
    phase_ = next;
    carried_ = false;
    return false;
  }

  // True when only whitespace remained.
  bool SkipToToken() {
    SkipWhiteSpaces(p_, end_);
    return p_ == end_;
  }

  bool Path() {
    int k = *a_.pathProgress;
    while (k < pathLength_) {
      ScanResult r = BufferedFindBracketQuoteBackSlashSkipNewLines(p_, end_);
      if (r.code == EndOfBuffer) return Answer(end_);
      if (*r.position != a_.pathBegin[k]) return Answer(nullptr);
      *a_.pathProgress = ++k;
      p_ = r.position + 1;
    }
    return Enter(MemberPhase::BeforeFirstKey);
  }

  bool BeforeKey() {
    if (SkipToToken()) return Store();
    if (*p_ == '"') {
      keyLength_ = 0;
      keyMatches_ = true;
      return Enter(MemberPhase::Key);
    }
    if (*p_ == '}' && phase_ == MemberPhase::BeforeFirstKey) return Absent();
    return Malformed();
  }

  bool Key() {
    ScanResult r = ResumeMachine<ValueMachine>(begin_, p_, end_, bufferId_, a_.scan, !carried_);
    if (r.code == UnexpectedSymbol) return Malformed();
    char const* pieceEnd = r.code == EndOfBuffer ? end_ : r.position;
    CompareKeyPart(p_, pieceEnd);
    if (r.code == EndOfBuffer) return Store();
    p_ = pieceEnd;
    return Enter(MemberPhase::AfterKey);
  }

  bool AfterKey() {
    if (SkipToToken()) return Store();
    if (*p_ != ':') return Malformed();
    ++p_;
    bool matched = keyMatches_ && keyLength_ == a_.keyEnd - a_.keyBegin;
    return Enter(matched ? MemberPhase::AfterMatchedColon : MemberPhase::AfterColon);
  }

  bool AfterMatchedColon() {
    if (SkipToToken()) return Store();
    if (!StartsValue(*p_)) return Malformed();
    *a_.keyPartLength = 0;
    *a_.keyPartMatches = false;
    if (*a_.result == EndOfBuffer) *a_.result = Found;
    return Answer(p_);
  }

  bool AfterColon() {
    if (SkipToToken()) return Store();
    if (!StartsValue(*p_)) return Malformed();
    return Enter(StartsScalar(*p_) ? MemberPhase::Scalar : MemberPhase::Value);
  }

  // An object, array or string, skipped to its end.
  bool Value() {
    ScanResult r = ResumeMachine<ValueMachine>(begin_, p_, end_, bufferId_, a_.scan, !carried_);
    if (r.code == UnexpectedSymbol) return Malformed();
    if (r.code == EndOfBuffer) return Store();
    *a_.result = r.code;
    p_ = r.position;
    return Enter(MemberPhase::AfterValue);
  }

  bool Scalar() {
    while (p_ < end_ && !EndsScalar(*p_)) ++p_;
    if (p_ == end_) return Store();
    *a_.result = NewLineFound;
    return Enter(MemberPhase::AfterValue);
  }

  bool AfterValue() {
    if (SkipToToken()) return Store();
    if (*p_ == ',') {
      ++p_;
      return Enter(MemberPhase::AfterComma);
    }
    if (*p_ == '}') return Absent();
    return Malformed();
  }

  // Appends a piece of a key string to the comparison with the sought key.
  void CompareKeyPart(char const* piece, char const* pieceEnd) {
    std::size_t n = static_cast<std::size_t>(pieceEnd - piece);
    std::size_t keyLength = static_cast<std::size_t>(a_.keyEnd > a_.keyBegin ? a_.keyEnd - a_.keyBegin : 0);
    std::size_t seen = static_cast<std::size_t>(keyLength_);
    if (keyMatches_) keyMatches_ = seen + n <= keyLength && std::memcmp(a_.keyBegin + seen, piece, n) == 0;
    keyLength_ = n > static_cast<std::size_t>(INT_MAX - keyLength_) ? INT_MAX : keyLength_ + static_cast<int>(n);
  }

  LocatorArgs const& a_;
  char const* const begin_;
  char const* const end_;
  char const* p_;
  int const bufferId_;
  CallerSnapshot saved_;
  int pathLength_ = 0;
  MemberPhase phase_ = MemberPhase::BeforeFirstKey;
  bool carried_ = false;  // the current key or value continues the caller-held scan state
  int keyLength_ = 0;     // bytes of the key string seen, quotes included
  bool keyMatches_ = false;
  char const* answer_ = nullptr;
};

// The locator proper: see MemberLoop::Run. On std::bad_alloc every
// caller-held value is left as it was, so that the same call can be repeated.
inline char const* BufferedFindJsonArrayNodeMultiLine(char const* begin, char const* end, int bufferId,
                                                      LocatorArgs const& a) {
  return MemberLoop(begin, end, bufferId, a).Run();
}

}  // namespace

#endif  // NEWLINE_SRC_LOCATOR_H
