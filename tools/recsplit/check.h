// The checks recsplit makes of a record beyond what the library's boundary
// functions check: the form of numbers and literals, the end of a string,
// the bracket that really closes an object, and the description of a byte
// for messages. Each takes a range [p, end) of bytes already in memory.
#ifndef RECSPLIT_CHECK_H
#define RECSPLIT_CHECK_H

#include <cstring>
#include <string>

namespace recsplit {

inline bool IsWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline char const* TrimBack(char const* begin, char const* end) {
  while (end > begin && IsWhiteSpace(end[-1])) --end;
  return end;
}

inline char const* SkipWhiteSpace(char const* p, char const* end) {
  while (p < end && IsWhiteSpace(*p)) ++p;
  return p;
}

// Past the closing quote of the string that opens at `p`, or null when it
// does not close before `end`. A quote is escaped by an odd run of
// backslashes before it.
inline char const* StringEnd(char const* p, char const* end) {
  char const* q = p + 1;
  for (;;) {
    q = static_cast<char const*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (q == nullptr) return nullptr;
    char const* run = q;
    while (run > p + 1 && run[-1] == '\\') --run;
    if (((q - run) & 1) == 0) return q + 1;
    ++q;
  }
}

// The end of a number or literal: the first byte that cannot be part of one.
inline char const* TokenEnd(char const* p, char const* end) {
  while (p < end && !IsWhiteSpace(*p) && std::strchr(",]}[{\":\\", *p) == nullptr) ++p;
  return p;
}

// Null when [p, end) is a JSON number or one of true, false, null; else the
// first byte where it stops being one (`end` when it is cut short).
char const* CheckToken(char const* p, char const* end);

// Past the bracket that closes the object or array opening at `p`, or null
// when it does not close before `end`. Only for messages: the library has
// already matched the kinds of the brackets.
char const* StructureEnd(char const* p, char const* end);

// For an object [p, end) whose last byte is '}': null when that brace is the
// one that closes the object, else the first byte after the brace that
// really closes it.
char const* JunkAfterObject(char const* p, char const* end);

// The byte that a boundary function's UnexpectedSymbol is about.
char const* Offending(char const* begin, char const* position);

// A byte as a message names it: 'x', "line break", "tab", "byte 0xc3".
std::string Describe(char c);

}  // namespace recsplit

#endif  // RECSPLIT_CHECK_H
