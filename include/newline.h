// newline: record boundaries in raw text held in memory.
//
// Every function works on a byte range [begin, end) inside a buffer that the
// caller owns; `end` is exclusive. No function reads a byte outside the range,
// copies text, allocates beyond its own call, keeps anything between calls or
// writes anything anywhere except through its out-parameters. Only ASCII byte
// values are compared, so UTF-8 passes through untouched.
//
// Line break means LF (0x0A) or CR (0x0D). Whitespace means exactly LF, CR,
// TAB (0x09) and space (0x20).
//
// Thread safety: the library starts no threads and holds no global state other
// than read-only constants set while it loads. Any number of calls may run at
// once, also over the same bytes. One caller-held locator state (see
// BufferedFindArrayByJsonPath) belongs to one search and one call at a time.
//
// Errors: malformed input and short ranges are reported only through the
// result code and the returned position. The only failure a call can meet is
// memory exhaustion while its scan state grows past its inline store (nesting
// deeper than a few hundred levels); std::bad_alloc then propagates, the call's
// own memory is released, and `*result` and every caller-held state are left
// as they were.
#ifndef NEWLINE_H
#define NEWLINE_H

#include <cstdint>

#if defined(NEWLINE_BUILDING_LIBRARY)
#define NEWLINE_API __attribute__((visibility("default")))
#else
#define NEWLINE_API
#endif

// An open structure on a symbol stack (the locator's caller-held scan state).
// The values are part of the interface and never change.
enum JsonControlSymbol : std::int32_t {
  OpeningSquareBracket = 3,  // an array
  OpeningCurlyBracket = 5,   // an object
  DoubleQuotes = 7,          // a string
};

// Outcome code of every Buffered function.
enum JsonArrayParsingResult : std::int32_t {
  NewLineFound = 0,      // a record boundary was found
  Found = 1,             // the locator completed a match begun in an earlier range
  EndOfArray = 2,        // a closing square bracket ended the current piece
  UnexpectedSymbol = 3,  // the input is malformed at (or just before) the position
  EndOfBuffer = 4,       // the range ended first: supply more data and call again
};

// Plain text. Returns the first byte after the first run of line breaks at or
// after `begin` (any mix of LF and CR is one separator, so blank lines never
// form a line of their own), or `end` when the range holds no line break or
// the run reaches `end`. An empty range, or `begin` after `end`, returns
// `begin` and reads nothing.
NEWLINE_API char* FindNewline(char* begin, char* end);

// Steps into a JSON array: passes whitespace, one optional opening square
// bracket and whitespace again, and returns the first byte that is not
// whitespace (the first element, or the closing bracket of an empty array),
// or `end`. Only one bracket is stepped over: when the first element is itself
// an array the result is that element's opening bracket.
NEWLINE_API char const* FindBeginningOfJsonArrayMultiLine(char const* begin, char const* end);

// The elements of a JSON array, one call per element. `begin` is the first
// byte of an element (or whitespace before it), normally the position returned
// by FindBeginningOfJsonArrayMultiLine or by the previous call. Line breaks
// are ordinary whitespace. `bufferId` has no effect on the result.
//
//   NewLineFound      the element was an object; the position is the first
//                     byte of the next element, past the comma and the
//                     whitespace after it (`end` when only whitespace follows).
//                     [begin, position) holds the element, any bytes between
//                     its closing brace and the comma, the comma and the
//                     whitespace. Numbers, literals and strings before an
//                     object join that object's piece.
//   EndOfArray        the position is the array's closing square bracket; or,
//                     when the element is itself an array, the byte just past
//                     that element's closing bracket (nothing after it is
//                     examined). A range that starts with `]` gives `end`.
//   UnexpectedSymbol  malformed: a `}` or a backslash outside any structure
//                     (the position is that byte), a `]` closing an object or
//                     a `}` closing an array (the position is just past it).
//   EndOfBuffer       the element runs past `end` (or no comma or bracket
//                     follows it within the range); the position is `end`.
//                     No progress is kept: call again from the same `begin`
//                     once the buffer holds more.
//
// `*result` is written on every return except when std::bad_alloc propagates.
NEWLINE_API char const* BufferedFindJsonObject(char const* begin, char const* end, int bufferId,
                                               JsonArrayParsingResult* result);

// JSON Lines: one call per record. `begin` is the first byte of a record or
// whitespace before it. A line break ends a record wherever it stands; several
// objects may also share one line. `bufferId` has no effect on the result.
//
//   NewLineFound      the position is the first byte of the next record, past
//                     the line break(s) and whitespace (`end` when nothing but
//                     whitespace follows); or, when an object record is
//                     followed by another object on the same line, that
//                     object's opening brace. Bytes between an object's closing
//                     brace and the end of its line belong to that record.
//   EndOfArray        the record was an array; the position is the first byte
//                     of the next record (past whitespace and line breaks). A
//                     `]` outside any structure gives that bracket's position.
//   UnexpectedSymbol  malformed: a `}` or backslash outside any structure (the
//                     position is that byte); a `]` closing an object or a `}`
//                     closing an array (the position is just past it, then past
//                     whitespace).
//   EndOfBuffer       no boundary within the range (the record, or the line an
//                     object record ends on, runs past `end`); the position is
//                     `end`. Call again from the same `begin` with more data.
NEWLINE_API char const* BufferedFindNewJsonLine(char const* begin, char const* end, int bufferId,
                                                JsonArrayParsingResult* result);

// Locates the value under a key of one object inside a JSON document that
// arrives buffer by buffer, without parsing the document.
//
// The path [pathBegin, pathEnd) is a string of structural symbols ( [ ] { } "
// and backslash ). The document's structural symbols, from its first byte on,
// must equal it symbol by symbol; its last symbol, normally `{`, opens the
// object whose members are compared. For a document that is an object the
// path is "{"; for {"a": {"items": [...]}} the inner object is reached by the
// path {""{ and for an array whose first element is the object by [{.
//
// The key [keyBegin, keyEnd) is the member name as the document writes it,
// double quotes included ("items", seven bytes). A member matches when its
// whole key string, quotes included, equals it byte for byte; no escape is
// decoded. Only members of the object reached by the path are compared: the
// values of the others are skipped to their own end (objects and arrays to
// their matching bracket, honouring strings and escapes; strings to their
// closing quote; numbers and literals to the next whitespace, comma or `}`).
//
// Calling protocol. Set up the caller-held state once per search:
//   *pathProgress = 0, *keyPartLength = 0, *keyPartMatches = false,
//   *symbolCount = 0, *insideString = false, *backslashCount = 0,
//   *result = any value other than EndOfBuffer (NewLineFound, say),
// then call once per buffer, each range continuing the document exactly where
// the previous one ended (empty ranges are allowed), with the same path, key
// and state pointers, and hand the state in unchanged. After each call:
//   - null: the search is over and nothing was found. `*result` says why:
//       not EndOfBuffer and unchanged when the document does not begin with
//       the path (`*pathProgress` is then the number of symbols that matched);
//       UnexpectedSymbol when the document is malformed where a key, colon,
//       value or separator must stand (or a skipped value is malformed, or the
//       caller-held state does not fit its arrays, see below);
//       otherwise (the key is absent: the object closed) the code of the last
//       value skipped in this call, EndOfArray after an array value and
//       NewLineFound after any other; when this call skipped none, the value
//       `*result` had, or NewLineFound if that was EndOfBuffer.
//   - `*result` is EndOfBuffer: the position is `end`; call again with the
//     next buffer.
//   - `*pathProgress` is less than the path's length: the range ended before
//     the path was complete; the position is `end` and `*result` is unchanged;
//     call again with the next buffer.
//   - otherwise: found. For an array value the position is its first element
//     (past the opening bracket and the whitespace after it; `end` when the
//     range ends there, and the first element then starts in the next range,
//     after any whitespace). For any other value it is the value's first byte.
//     `*result` is Found when the match completed in a later call than the
//     one that began it (it was EndOfBuffer), else it keeps its value.
//
// Caller-held scan state. `symbols` holds up to `symbolCapacity` entries, top
// (innermost) first; `backslashPositions` and `backslashBufferIds` hold up to
// `backslashCapacity` entries each: the backslashes that end the range while
// inside a string, as offsets from the `begin` of the call that met them
// (modulo 2^32) and that call's `bufferId`. Size `symbols` for the deepest
// nesting a skipped value reaches plus one (for an open string) and the
// backslash arrays for the longest backslash run in one string. Nothing is read
// or written outside these capacities (a negative capacity counts as 0).
//
// Checks. The search ends with null and UnexpectedSymbol, the arrays and
// counts left as they were, when:
//   - on every call: *pathProgress is negative or above the path's length, or
//     *symbolCount or *backslashCount is negative or above its capacity;
//   - on a call with `*result` EndOfBuffer after the path was met: the state is
//     not one of the forms listed below (an unknown *keyPartLength, a pending
//     key whose string is open with other than exactly the one DoubleQuotes
//     entry, a backslash run as long as the key part, a closed key part
//     shorter than two quotes or with scan state left, *keyPartMatches set
//     outside a key or for a key part longer than the key, backslashes or a
//     stack without a pending value skip, backslashes outside a string,
//     DoubleQuotes other than on top of an open string);
//   - a stack entry that is not OpeningSquareBracket or OpeningCurlyBracket
//     (DoubleQuotes on top of an open string excepted) is met: entries are
//     checked as a range reaches them, the top ones first, and a skipped
//     value ends only after every entry of its stack was reached, so no
//     answer ever rests on an entry that was not checked;
//   - the state reached does not fit the arrays.
//
// Cost. A call costs time in its range's length; only the stack entries the
// range can reach (one more than its length) are loaded and stored. When the
// call changes the number of entries held (a bracket opened or closed, a
// string entered or left inside a skipped value) the entries below the top
// move as well, because the top comes first: that call costs time in the
// depth held too. Ranges at least as long as the deepest nesting of the
// skipped values (and a few KiB in any case) keep a whole search linear in
// the document; a one-byte range over nesting of depth d costs O(d).
//
// Forms of the state between calls with `*result` EndOfBuffer (after the path
// was met; `*pathProgress` equals the path's length):
//   *keyPartLength > 0   a key string is pending: that many of its bytes were
//                        seen; *keyPartMatches says whether they equal the
//                        start of the key. *insideString true: the key string
//                        is still open (symbols[0] is DoubleQuotes, count 1,
//                        and the backslash arrays hold its live run); false:
//                        the key closed and its colon is still to come.
//   *keyPartLength == 0  a value skip is pending, in `symbols`, `symbolCount`,
//                        `insideString` and the backslash arrays (count 0 and
//                        not inside a string: a number or literal).
//   *keyPartLength == -1 before the object's first key (or its `}`)
//   *keyPartLength == -2 after a comma, before the next key
//   *keyPartLength == -3 after the colon of a member that did not match
//   *keyPartLength == -4 after the colon of the member that matched
//   *keyPartLength == -5 after a skipped value, before its comma or `}`
//
// Example: locate the array under "items", then split it.
//
//   int progress = 0, partLength = 0, depth = 0, runLength = 0;
//   bool partMatches = false, inString = false;
//   JsonControlSymbol stack[256]; int runPos[64], runIds[64];
//   JsonArrayParsingResult code = NewLineFound;
//   const char path[] = "{", key[] = "\"items\"";
//   char const* first = nullptr;
//   for (int id = 0; Refill(buffer, &begin, &end); ++id) {  // your reader
//     first = BufferedFindArrayByJsonPath(begin, end, id, path, path + 1, key, key + 7,
//         &progress, &partLength, &partMatches, stack, &depth, 256, &inString,
//         runPos, runIds, &runLength, 64, &code);
//     if (!first || (code != EndOfBuffer && progress == 1)) break;
//   }
//   // first == nullptr: not found. Otherwise split from `first` with
//   // BufferedFindJsonObject; on EndOfBuffer keep [p, end), refill behind it
//   // and call again from p.
NEWLINE_API char const* BufferedFindArrayByJsonPath(char const* begin, char const* end, int bufferId,
                                                    char const* pathBegin, char const* pathEnd, char const* keyBegin,
                                                    char const* keyEnd, int* pathProgress, int* keyPartLength,
                                                    bool* keyPartMatches, JsonControlSymbol* symbols, int* symbolCount,
                                                    int symbolCapacity, bool* insideString, int* backslashPositions,
                                                    int* backslashBufferIds, int* backslashCount, int backslashCapacity,
                                                    JsonArrayParsingResult* result);

#endif  // NEWLINE_H
