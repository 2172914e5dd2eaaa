// What failure messages print. Test inputs: C-style escapes for line breaks,
// tabs, quotes and backslashes, \xNN for other control bytes and bytes >=
// 0x80, so that a failing input can be read and pasted back (with the places
// where it was cut into ranges, if any). Result codes: by name, also when
// GoogleTest prints a JsonArrayParsingResult, so every failure names its code.
#ifndef NEWLINE_TESTS_SUPPORT_SHOW_H
#define NEWLINE_TESTS_SUPPORT_SHOW_H

#include <cstddef>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "newline.h"

namespace newline_test {

inline std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The bytes as a quoted C string literal.
inline std::string Show(std::string_view bytes) { return "\"" + Escaped(bytes) + "\""; }

// The bytes escaped, with a `|` at each cut (offsets, non-decreasing); a long
// document as its size and the cuts.
inline std::string ShowCuts(std::string_view doc, std::vector<std::size_t> const& cuts = {}) {
  if (doc.size() > 200) {
    std::string s = std::to_string(doc.size()) + " bytes cut at";
    for (std::size_t c : cuts) s += " " + std::to_string(c);
    return s;
  }
  std::string s;
  std::size_t from = 0;
  for (std::size_t c : cuts) {
    s += Escaped(doc.substr(from, c - from)) + "|";
    from = c;
  }
  return s + Escaped(doc.substr(from));
}

// A result code by name; a value outside the enumeration (a sentinel, a
// corrupted out-parameter) as "code N".
inline std::string CodeName(int code) {
  switch (code) {
    case NewLineFound: return "NewLineFound";
    case Found: return "Found";
    case EndOfArray: return "EndOfArray";
    case UnexpectedSymbol: return "UnexpectedSymbol";
    case EndOfBuffer: return "EndOfBuffer";
  }
  return "code " + std::to_string(code);
}

}  // namespace newline_test

// Found by argument-dependent lookup, so GoogleTest's value printer and any
// stream insertion show the name.
inline std::ostream& operator<<(std::ostream& os, JsonArrayParsingResult code) {
  return os << newline_test::CodeName(code);
}

#endif  // NEWLINE_TESTS_SUPPORT_SHOW_H
