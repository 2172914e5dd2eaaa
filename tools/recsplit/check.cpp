#include "check.h"

#include <cstdio>
#include <cstring>

#include "newline.h"

namespace recsplit {

// Null when [p, end) is a JSON number or one of true, false, null; else the
// first byte where it stops being one (`end` when it is cut short).
char const* CheckToken(char const* p, char const* end) {
  if (p == end) return p;
  if (*p == '-' || IsDigit(*p)) {
    char const* q = p;
    if (*q == '-') ++q;
    if (q == end) return q;
    if (*q == '0') {
      ++q;
    } else if (IsDigit(*q)) {
      while (q < end && IsDigit(*q)) ++q;
    } else {
      return q;
    }
    if (q < end && *q == '.') {
      ++q;
      if (q == end || !IsDigit(*q)) return q;
      while (q < end && IsDigit(*q)) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end && (*q == '+' || *q == '-')) ++q;
      if (q == end || !IsDigit(*q)) return q;
      while (q < end && IsDigit(*q)) ++q;
    }
    return q == end ? nullptr : q;
  }
  for (char const* literal : {"true", "false", "null"}) {
    if (*p != *literal) continue;
    std::size_t length = std::strlen(literal);
    std::size_t i = 0;
    while (i < length && p + i < end && p[i] == literal[i]) ++i;
    if (i < length) return p + i;
    return p + length == end ? nullptr : p + length;
  }
  return p;
}

// Past the bracket that closes the object or array opening at `p`, or null
// when it does not close before `end`. Only for messages: the library has
// already matched the kinds of the brackets.
char const* StructureEnd(char const* p, char const* end) {
  std::size_t depth = 0;
  bool inString = false;
  for (char const* q = p; q < end; ++q) {
    char c = *q;
    if (inString) {
      if (c == '\\') {
        ++q;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return q + 1;
    }
  }
  return nullptr;
}

// For an object [p, end) whose last byte is '}': null when that brace is the
// one that closes the object, else the first byte after the brace that
// really closes it (the boundary functions pass over whatever stands between
// an object's closing brace and its separator). The inside of the object is
// walked again as if it stood at depth zero: the brace that closes the object
// early is then a '}' at depth zero.
char const* JunkAfterObject(char const* p, char const* end) {
  char const* q = p + 1;
  char const* const inner = end - 1;
  for (;;) {
    JsonArrayParsingResult code;
    char const* next = BufferedFindJsonObject(q, inner, 0, &code);
    if (code == EndOfBuffer) return nullptr;
    if (code == UnexpectedSymbol) {
      if (next < inner && *next == '}') return SkipWhiteSpace(next + 1, end);
      return next;
    }
    if (code == EndOfArray && next < inner && *next == ']') return next;  // a ']' at depth zero
    if (next <= q) return q;
    q = next;
  }
}

// The byte that a boundary function's UnexpectedSymbol is about: the bracket
// just before the position (and the whitespace after it) when the bracket
// closed the wrong kind of structure, else the byte at the position.
char const* Offending(char const* begin, char const* position) {
  char const* b = TrimBack(begin, position);
  if (b > begin && (b[-1] == '}' || b[-1] == ']')) return b - 1;
  return position;
}

std::string Describe(char c) {
  switch (c) {
    case '\n':
    case '\r': return "line break";
    case '\t': return "tab";
    default: break;
  }
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02x", u);
  return text;
}

}  // namespace recsplit
