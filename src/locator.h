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

// Rebuilds a working state from the caller's arrays. Fails (and reads nothing
// further) when the counts exceed the capacities or the state is not one that
// StoreScanState can have written.
inline bool LoadScanState(CallerScanState const& c, char const* begin, ScanState& s) {
  int count = *c.symbolCount > 0 ? *c.symbolCount : 0;
  int run = *c.backslashCount > 0 ? *c.backslashCount : 0;
  if (count > NonNegative(c.symbolCapacity) || run > NonNegative(c.backslashCapacity)) return false;
  bool inside = *c.insideString;
  int first = 0;
  if (inside) {
    if (count == 0 || c.symbols[0] != DoubleQuotes) return false;
    first = 1;
  }
  for (int i = count - 1; i >= first; --i) {
    if (c.symbols[i] == OpeningCurlyBracket) {
      s.symbols.push('{');
    } else if (c.symbols[i] == OpeningSquareBracket) {
      s.symbols.push('[');
    } else {
      return false;
    }
  }
  s.insideString = inside;
  s.backslashRun = inside ? static_cast<std::uint64_t>(run) : 0;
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
// Fails, writing nothing, when the state does not fit the arrays.
inline bool StoreScanState(CallerScanState const& c, ScanState const& s, char const* origin, char const* begin,
                           char const* end, int bufferId, std::size_t carriedRun) {
  std::size_t count = s.symbols.size() + (s.insideString ? 1 : 0);
  if (count > static_cast<std::size_t>(NonNegative(c.symbolCapacity))) return false;
  char const* runStart = end;
  std::size_t carried = 0;
  if (s.insideString) {
    while (runStart > begin && runStart[-1] == '\\') --runStart;
    if (runStart == begin) carried = carriedRun;
  }
  std::size_t run = carried + static_cast<std::size_t>(end - runStart);
  if (run > static_cast<std::size_t>(NonNegative(c.backslashCapacity))) return false;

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
// `origin`, on the caller-held state (or, when
// `fresh`, on an empty one), stored back afterwards. Whitespace at `begin` is
// passed over unless the run starts inside a string. A state that does not
// fit its arrays ends the run with UnexpectedSymbol, the arrays untouched.
template <class Policy>
inline ScanResult ResumeMachine(char const* origin, char const* begin, char const* end, int bufferId,
                                CallerScanState const& c, bool fresh) {
  ScanState s;
  if (!fresh && !LoadScanState(c, begin, s)) return {UnexpectedSymbol, begin};
  std::size_t carriedRun = s.backslashRun;
  char const* p = begin;
  if (!s.insideString) SkipWhiteSpaces(p, end);
  ScanResult r = RunMachine<Policy>(p, end, s);
  if (!StoreScanState(c, s, origin, begin, end, bufferId, carriedRun)) return {UnexpectedSymbol, begin};
  return r;
}

// Where the member loop stands when a range ends; kept in keyPartLength
// between calls. A positive value is a pending key string (its length so
// far), zero a pending value skip.
enum MemberPhase : int {
  kKeyPending = 1,  // any positive length
  kValuePending = 0,
  kBeforeFirstKey = -1,
  kAfterComma = -2,
  kAfterColon = -3,
  kAfterMatchedColon = -4,
  kAfterValue = -5,
};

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

// Appends a piece of a key string to the comparison with the sought key.
inline void CompareKeyPart(LocatorArgs const& a, char const* piece, char const* pieceEnd, int& length,
                           bool& matches) {
  std::size_t n = static_cast<std::size_t>(pieceEnd - piece);
  std::size_t keyLength = static_cast<std::size_t>(a.keyEnd > a.keyBegin ? a.keyEnd - a.keyBegin : 0);
  std::size_t seen = static_cast<std::size_t>(length);
  if (matches) matches = seen + n <= keyLength && std::memcmp(a.keyBegin + seen, piece, n) == 0;
  length = n > static_cast<std::size_t>(INT_MAX - length) ? INT_MAX : length + static_cast<int>(n);
}

// The locator proper: returns the first byte of the matched member's value,
// `end` when the range ran out (with EndOfBuffer, or with the path still
// incomplete), or null when the search is over without a match.
inline char const* BufferedFindJsonArrayNodeMultiLine(char const* begin, char const* end, int bufferId,
                                                      LocatorArgs const& a) {
  JsonArrayParsingResult& result = *a.result;
  CallerScanState const& scan = a.scan;
  int const savedCount = *scan.symbolCount, savedRun = *scan.backslashCount;
  bool const savedInside = *scan.insideString;
  auto malformed = [&]() -> char const* {
    *scan.symbolCount = savedCount;
    *scan.backslashCount = savedRun;
    *scan.insideString = savedInside;
    result = UnexpectedSymbol;
    return nullptr;
  };
  auto absent = [&]() -> char const* {
    if (result == EndOfBuffer) result = NewLineFound;
    return nullptr;
  };

  std::ptrdiff_t n = a.pathEnd > a.pathBegin ? a.pathEnd - a.pathBegin : 0;
  int k = *a.pathProgress;
  if (k < 0 || k > n) return malformed();

  constexpr int kScalar = -6;  // a number or literal being passed; stored as kValuePending
  char const* p = begin;
  int phase = kBeforeFirstKey;
  int keyLength = 0;
  bool keyMatches = false;
  bool resume = false;  // the first value skip or key continues the caller-held scan state
  if (k < n) {
    while (k < n) {
      ScanResult r = BufferedFindBracketQuoteBackSlashSkipNewLines(p, end);
      if (r.code == EndOfBuffer) return end;
      if (*r.position != a.pathBegin[k]) return nullptr;
      *a.pathProgress = ++k;
      p = r.position + 1;
    }
  } else if (result == EndOfBuffer) {
    phase = *a.keyPartLength;
    if (phase < kAfterValue) return malformed();
    if (phase > 0) {
      keyLength = phase;
      keyMatches = *a.keyPartMatches;
    } else if (phase == kValuePending && *scan.symbolCount == 0 && !*scan.insideString) {
      phase = kScalar;
    }
    resume = true;
  }

  auto pending = [&](int state) -> char const* {
    bool scanStateLive = state == kValuePending || (state > 0 && *scan.insideString);
    if (!scanStateLive) {
      *scan.symbolCount = 0;
      *scan.insideString = false;
      *scan.backslashCount = 0;
    }
    *a.keyPartLength = state;
    *a.keyPartMatches = state > 0 && keyMatches;
    result = EndOfBuffer;
    return end;
  };

  for (;;) {
    if (phase > 0) {  // a key string, then its colon
      bool inKey = resume ? *scan.insideString : keyLength == 0;
      if (inKey) {
        ScanResult r = ResumeMachine<ValueMachine>(begin, p, end, bufferId, scan, !resume);
        resume = false;
        if (r.code == UnexpectedSymbol) return malformed();
        char const* pieceEnd = r.code == EndOfBuffer ? end : r.position;
        CompareKeyPart(a, p, pieceEnd, keyLength, keyMatches);
        if (r.code == EndOfBuffer) return pending(keyLength);
        p = pieceEnd;
      }
      resume = false;
      SkipWhiteSpaces(p, end);
      if (p == end) return pending(keyLength);
      if (*p != ':') return malformed();
      ++p;
      bool matched = keyMatches && keyLength == a.keyEnd - a.keyBegin;
      phase = matched ? kAfterMatchedColon : kAfterColon;
      continue;
    }
    switch (phase) {
      case kBeforeFirstKey:
      case kAfterComma:
        SkipWhiteSpaces(p, end);
        if (p == end) return pending(phase);
        if (*p == '"') {
          phase = kKeyPending;
          keyLength = 0;
          keyMatches = true;
          resume = false;  // a new key starts here, not in the caller-held state
          continue;
        }
        if (*p == '}' && phase == kBeforeFirstKey) return absent();
        return malformed();
      case kAfterMatchedColon:
        SkipWhiteSpaces(p, end);
        if (p == end) return pending(phase);
        if (!StartsValue(*p)) return malformed();
        *a.keyPartLength = 0;
        *a.keyPartMatches = false;
        if (result == EndOfBuffer) result = Found;
        return p;
      case kAfterColon:
        SkipWhiteSpaces(p, end);
        if (p == end) return pending(phase);
        if (!StartsValue(*p)) return malformed();
        phase = StartsScalar(*p) ? kScalar : kValuePending;
        resume = false;  // the value starts here
        continue;
      case kValuePending: {  // an object, array or string, skipped to its end
        ScanResult r = ResumeMachine<ValueMachine>(begin, p, end, bufferId, scan, !resume);
        resume = false;
        if (r.code == UnexpectedSymbol) return malformed();
        if (r.code == EndOfBuffer) return pending(kValuePending);
        result = r.code;
        p = r.position;
        phase = kAfterValue;
        continue;
      }
      case kScalar:
        resume = false;
        while (p < end && !EndsScalar(*p)) ++p;
        if (p == end) return pending(kValuePending);
        result = NewLineFound;
        phase = kAfterValue;
        continue;
      case kAfterValue:
        SkipWhiteSpaces(p, end);
        if (p == end) return pending(phase);
        if (*p == ',') {
          ++p;
          phase = kAfterComma;
          continue;
        }
        if (*p == '}') return absent();
        return malformed();
      default:
        return malformed();
    }
  }
}

// The caller-held scalars of one locator call, put back by the destructor
// unless Keep() was called: an exception leaves the caller's state as it was.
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
    *a_.scan.symbolCount = symbolCount_;
    *a_.scan.backslashCount = backslashCount_;
    *a_.keyPartMatches = keyPartMatches_;
    *a_.scan.insideString = insideString_;
    *a_.result = result_;
  }
  void Keep() { kept_ = true; }

 private:
  LocatorArgs const& a_;
  int pathProgress_, keyPartLength_, symbolCount_, backslashCount_;
  bool keyPartMatches_, insideString_;
  JsonArrayParsingResult result_;
  bool kept_ = false;
};

}  // namespace

#endif  // NEWLINE_SRC_LOCATOR_H
