// Test inputs written out for failure messages: C-style escapes for line
// breaks, tabs, quotes and backslashes, \xNN for other control bytes and
// bytes >= 0x80, so that a failing input can be read and pasted back.
#ifndef NEWLINE_TESTS_SHOW_H
#define NEWLINE_TESTS_SHOW_H

#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace newline_test

#endif  // NEWLINE_TESTS_SHOW_H
