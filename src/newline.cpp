// The library's exported functions. Everything else lives in the internal
// headers, with internal linkage, so the whole library is this one
// translation unit.
#include "newline.h"

#include "locator.h"
#include "machines.h"
#include "scanners.h"

// Wraps the internal scanners for callers who hold a byte range [begin, end) and want a pointer
// back into it. The buffered functions also report through `*result` how the scan stopped, and
// they answer `end` whenever that is EndOfBuffer, so the code has to be read together with the
// pointer. The object and line scans start from a fresh ScanState on each call, while the JSON
// path scan keeps its progress in variables that the caller owns.
char* FindNewline(char* begin, char* end) { return const_cast<char*>(FindLineStart(begin, end)); }

char const* FindBeginningOfJsonArrayMultiLine(char const* begin, char const* end) { return FindArrayStart(begin, end); }

char const* BufferedFindJsonObject(char const* begin, char const* end, int /*bufferId*/,
                                   JsonArrayParsingResult* result) {
  ScanState state;
  ScanResult r = BufferedFindNewJsonArrayLineMultiLineInternal(begin, end, state);
  *result = r.code;
  if (r.code == EndOfBuffer) return end;
  // A range that begins on a closing bracket and stops on one has no object left, so the answer is
  // `end` and not a pointer to the `]`.
  if (r.code == EndOfArray && *begin == ']' && r.position < end && *r.position == ']') return end;
  return r.position;
}

char const* BufferedFindNewJsonLine(char const* begin, char const* end, int /*bufferId*/,
                                    JsonArrayParsingResult* result) {
  ScanState state;
  ScanResult r = BufferedFindNewJsonLineInternal(begin, end, state);
  *result = r.code;
  if (r.code == EndOfBuffer) return end;
  char const* p = r.position;
  SkipWhiteSpaces(p, end);
  return p;
}

char const* BufferedFindArrayByJsonPath(char const* begin, char const* end, int bufferId, char const* pathBegin,
                                        char const* pathEnd, char const* keyBegin, char const* keyEnd,
                                        int* pathProgress, int* keyPartLength, bool* keyPartMatches,
                                        JsonControlSymbol* symbols, int* symbolCount, int symbolCapacity,
                                        bool* insideString, int* backslashPositions, int* backslashBufferIds,
                                        int* backslashCount, int backslashCapacity, JsonArrayParsingResult* result) {
  LocatorArgs args{pathBegin,
                   pathEnd,
                   keyBegin,
                   keyEnd,
                   pathProgress,
                   keyPartLength,
                   keyPartMatches,
                   {symbols, symbolCount, symbolCapacity, insideString, backslashPositions, backslashBufferIds,
                    backslashCount, backslashCapacity},
                   result};
  char const* r = BufferedFindJsonArrayNodeMultiLine(begin, end, bufferId, args);
  if (*result == EndOfBuffer) return end;
  // EndOfBuffer was tested first, so a null here comes with another code; it goes to the caller as
  // null and never reaches FindArrayStart.
  if (r == nullptr) return nullptr;
  return FindArrayStart(r, end);
}
