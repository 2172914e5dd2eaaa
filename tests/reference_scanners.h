// Slow, byte-by-byte models of the library's byte scanners, for comparing
// against the real ones (tests and fuzzers). Same names and signatures as the
// library's; each reads only bytes inside [begin, end) and tests the bound
// before every read. Nothing here uses the library's code.
#ifndef NEWLINE_TESTS_REFERENCE_SCANNERS_H
#define NEWLINE_TESTS_REFERENCE_SCANNERS_H

#include <concepts>
#include <type_traits>

#include "newline.h"

namespace newline_ref {

// Outcome of the structural-symbol scanners: Found and the byte, or EndOfBuffer and `end`.
struct ScanResult {
  JsonArrayParsingResult code;
  char const* position;
  friend bool operator==(ScanResult const&, ScanResult const&) = default;
};

// Compares with any other {code, position} pair, such as the library's own ScanResult.
template <class Other>
requires(!std::is_same_v<Other, ScanResult> &&
         requires(Other const& o) {
           { o.code } -> std::convertible_to<JsonArrayParsingResult>;
           { o.position } -> std::convertible_to<char const*>;
         }) inline bool
operator==(ScanResult const& a, Other const& b) {
  return a.code == b.code && a.position == b.position;
}

// LF or CR.
inline bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
// LF, CR, TAB or space, and nothing else.
inline bool IsWhiteSpace(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }
// One of [ ] { } " and backslash.
inline bool IsStructural(char c) { return c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\\'; }

// Past the first run of line breaks at or after `begin`, or `end`; `begin` when begin >= end.
inline char* FindNewline(char* begin, char* end) {
  if (!(begin < end)) return begin;
  char* p = begin;
  while (p < end && !IsLineBreak(*p)) ++p;
  while (p < end && IsLineBreak(*p)) ++p;
  return p;
}

// Advances `cursor` over LF, CR, TAB and space, never to or past `end`.
inline void SkipWhiteSpaces(char const*& cursor, char const* end) {
  while (cursor < end && IsWhiteSpace(*cursor)) ++cursor;
}

// Whitespace, at most one `[`, whitespace: the first byte after them, or `end`; `begin` when begin >= end.
inline char const* FindBeginningOfJsonArrayMultiLine(char const* begin, char const* end) {
  if (!(begin < end)) return begin;
  char const* p = begin;
  SkipWhiteSpaces(p, end);
  if (p < end && *p == '[') {
    ++p;
    SkipWhiteSpaces(p, end);
  }
  return p;
}

// The first `,` or `]`, or `end`; `begin` when begin >= end.
inline char const* FindCommaOrClosingSquareBracketMultiLine(char const* begin, char const* end) {
  if (!(begin < end)) return begin;
  char const* p = begin;
  while (p < end && *p != ',' && *p != ']') ++p;
  return p;
}

// The first LF, CR or `{`, or `end`; `begin` when begin >= end.
inline char const* FindNewLinesOrOpeningCurlyBracket(char const* begin, char const* end) {
  if (!(begin < end)) return begin;
  char const* p = begin;
  while (p < end && !IsLineBreak(*p) && *p != '{') ++p;
  return p;
}

// (Found, first structural symbol) or (EndOfBuffer, end); line breaks are ordinary bytes.
inline ScanResult BufferedFindBracketQuoteBackSlashSkipNewLines(char const* begin, char const* end) {
  for (char const* p = begin; p < end; ++p) {
    if (IsStructural(*p)) return {Found, p};
  }
  return {EndOfBuffer, end};
}

// (Found, first structural symbol or line break) or (EndOfBuffer, end).
inline ScanResult BufferedFindBracketQuoteBackSlashNewLines(char const* begin, char const* end) {
  for (char const* p = begin; p < end; ++p) {
    if (IsStructural(*p) || IsLineBreak(*p)) return {Found, p};
  }
  return {EndOfBuffer, end};
}

}  // namespace newline_ref

#endif  // NEWLINE_TESTS_REFERENCE_SCANNERS_H
