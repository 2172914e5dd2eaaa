// A deterministic generator of random valid JSON for the tests: strings with
// escapes, backslash runs and brackets inside, UTF-8, numbers, literals,
// nesting, compact or pretty-printed with LF or CR LF line ends.
#ifndef NEWLINE_TESTS_JSON_GEN_H
#define NEWLINE_TESTS_JSON_GEN_H

#include <cstdint>
#include <string>

#include "random.h"

namespace newline_test {

class JsonGenerator {
 public:
  struct Style {
    bool pretty = false;
    bool crlf = false;
    int maxDepth = 4;
    int maxMembers = 4;
  };

  explicit JsonGenerator(std::uint64_t seed) : JsonGenerator(seed, Style()) {}
  JsonGenerator(std::uint64_t seed, Style style) : rng_(seed), style_(style) {}

  std::string String() {
    static char const* const kPieces[] = {
        "a",        "xyz",          " ",       "{", "}", "[", "]", ",", ":", "\\\"", "\\\\", "\\n", "\\/", "\\u00e9",
        "\xc3\xa9", "\xe2\x82\xac", "\\\\\\\""};
    std::string s = "\"";
    int n = Below(8);
    for (int i = 0; i < n; ++i) s += kPieces[Below(sizeof kPieces / sizeof kPieces[0])];
    if (Below(16) == 0) s += std::string(static_cast<std::size_t>(Below(40)), 'q');
    return s + "\"";
  }

  std::string Scalar() {
    switch (Below(6)) {
      case 0: return "true";
      case 1: return "false";
      case 2: return "null";
      case 3: return std::to_string(static_cast<int>(Below(100000)) - 50000);
      case 4: return "-1.5e3";
      default: return String();
    }
  }

  std::string Object(int depth = 0) {
    int n = Below(style_.maxMembers + 1);
    std::string s = "{";
    for (int i = 0; i < n; ++i) {
      s += i ? "," : "";
      s += Break(depth + 1) + String() + ":" + (style_.pretty ? " " : "") + Value(depth + 1);
    }
    return s + (n ? Break(depth) : "") + "}";
  }

  std::string Array(int depth = 0) {
    int n = Below(style_.maxMembers + 1);
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + Break(depth + 1) + Value(depth + 1);
    return s + (n ? Break(depth) : "") + "]";
  }

  std::string Value(int depth = 0) {
    if (depth >= style_.maxDepth) return Scalar();
    switch (Below(4)) {
      case 0: return Object(depth);
      case 1: return Array(depth);
      default: return Scalar();
    }
  }

  // An array of `n` objects (or of any values when `anyValues`).
  std::string ArrayOf(int n, bool anyValues = false) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + Break(1) + (anyValues ? Value(1) : Object(1));
    return s + (n ? Break(0) : "") + "]";
  }

  // A line break and indentation (pretty style) or nothing.
  std::string Break(int depth) {
    if (!style_.pretty) return "";
    return std::string(style_.crlf ? "\r\n" : "\n") + std::string(static_cast<std::size_t>(2 * depth), ' ');
  }

  int Below(int n) { return n <= 0 ? 0 : static_cast<int>(rng_.Below(static_cast<std::size_t>(n))); }
  Random& rng() { return rng_; }

 private:
  Random rng_;
  Style style_;
};

}  // namespace newline_test

#endif  // NEWLINE_TESTS_JSON_GEN_H
