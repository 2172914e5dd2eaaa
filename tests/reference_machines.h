// A slow reference model of the boundary machines, for the tests: one byte at
// a time, a plain stack of open structures, an inside-string flag and the
// length of the backslash run. No blocks, no bit tricks, no scanners.
//
// The model runs over [b, e) from a state that is either empty or carried in
// from an earlier range (a resumed run), and leaves the state as the last byte
// it examined left it. A carried backslash run is taken as reaching the end of
// the previous range: it continues into backslashes at the first bytes of the
// new range and is over at any other byte. The byte before `b` is never read.
//
//   RefState s;                                   // empty: depth zero
//   RefResult r = newline_ref::ElementMachine(b, e, s);
//   // r.code == EndOfBuffer: s now holds the open structures, the string flag
//   // and the backslash run that ends the range; hand it to the next range.
//
// ElementMachine, LineMachine and ValueMachine return what the machine itself
// stops with; JsonObject and JsonLine return what BufferedFindJsonObject and
// BufferedFindNewJsonLine return for the same range.
#ifndef NEWLINE_TESTS_REFERENCE_MACHINES_H
#define NEWLINE_TESTS_REFERENCE_MACHINES_H

#include <cstddef>
#include <vector>

#include "newline.h"

namespace newline_ref {

struct RefResult {
  JsonArrayParsingResult code;
  char const* pos;
};

struct RefState {
  std::vector<char> stack;       // '{' or '[' per open object or array, innermost last
  bool inString = false;         // inside a string (on top of everything in `stack`)
  std::size_t backslashRun = 0;  // inside a string: backslashes right before the scan position
};

namespace detail {

inline bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }
inline bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || IsLineBreak(c); }

inline char const* SkipWhiteSpaces(char const* p, char const* e) {
  while (p < e && IsWhiteSpace(*p)) ++p;
  return p;
}

enum class Kind { Element, Line, Value };

// After the outermost object closed at `p`.
inline RefResult CloseObject(Kind kind, char const* p, char const* e) {
  if (kind == Kind::Value) return {NewLineFound, p + 1};
  for (char const* q = p + 1; q < e; ++q) {
    if (kind == Kind::Element) {
      if (*q == ']') return {EndOfArray, q};
      if (*q == ',') return {NewLineFound, SkipWhiteSpaces(q + 1, e)};
    } else if (IsLineBreak(*q) || *q == '{') {
      return {NewLineFound, q};
    }
  }
  return {EndOfBuffer, e};
}

inline RefResult Run(Kind kind, char const* b, char const* e, RefState& s) {
  for (char const* p = b; p < e; ++p) {
    char c = *p;
    if (kind == Kind::Line && IsLineBreak(c)) return {NewLineFound, p};  // anywhere, also in a string
    if (s.inString) {
      if (c == '\\') {
        ++s.backslashRun;
        continue;
      }
      bool escaped = c == '"' && s.backslashRun % 2 == 1;
      s.backslashRun = 0;
      if (c == '"' && !escaped) {
        s.inString = false;
        if (kind == Kind::Value && s.stack.empty()) return {NewLineFound, p + 1};
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[': s.stack.push_back(c); break;
      case '"':
        s.inString = true;
        s.backslashRun = 0;
        break;
      case '\\':
        if (s.stack.empty()) return {UnexpectedSymbol, p};
        break;  // a backslash between values is passed over
      case '}':
        if (s.stack.empty()) return {UnexpectedSymbol, p};
        if (s.stack.back() != '{') return {UnexpectedSymbol, p + 1};  // a `}` closing an array
        s.stack.pop_back();
        if (s.stack.empty()) return CloseObject(kind, p, e);
        break;
      case ']':
        if (s.stack.empty()) return {EndOfArray, p};
        if (s.stack.back() != '[') return {UnexpectedSymbol, p + 1};  // a `]` closing an object
        s.stack.pop_back();
        if (s.stack.empty()) return {EndOfArray, p + 1};
        break;
      default: break;
    }
  }
  return {EndOfBuffer, e};
}

}  // namespace detail

// The array element machine: line breaks are whitespace; an object closing at
// depth zero ends the element at the next comma (then past whitespace) or at
// the array's closing bracket.
inline RefResult ElementMachine(char const* b, char const* e, RefState& s) {
  return detail::Run(detail::Kind::Element, b, e, s);
}

// The JSON line machine: a line break ends the record wherever it stands; an
// object closing at depth zero ends the record at the next line break or `{`.
inline RefResult LineMachine(char const* b, char const* e, RefState& s) {
  return detail::Run(detail::Kind::Line, b, e, s);
}

// The value skip: an object, array or string ends right after its own closing
// byte.
inline RefResult ValueMachine(char const* b, char const* e, RefState& s) {
  return detail::Run(detail::Kind::Value, b, e, s);
}

// BufferedFindJsonObject on [b, e).
inline RefResult JsonObject(char const* b, char const* e) {
  RefState s;
  RefResult r = ElementMachine(b, e, s);
  if (r.code == EndOfArray && r.pos == b) return {EndOfArray, e};  // the range starts with `]`
  return r;
}

// BufferedFindNewJsonLine on [b, e).
inline RefResult JsonLine(char const* b, char const* e) {
  RefState s;
  RefResult r = LineMachine(b, e, s);
  if (r.code == EndOfBuffer) return r;
  return {r.code, detail::SkipWhiteSpaces(r.pos, e)};
}

}  // namespace newline_ref

#endif  // NEWLINE_TESTS_REFERENCE_MACHINES_H
