// A program outside the newline source tree that uses the installed library:
// it is built once through find_package(newline) and once through pkg-config.
// It prints one summary line that tests/consumer/run.sh compares.
#include <newline.h>

#include <cstdio>
#include <cstring>

int main() {
  // Three lines; the CR LF pair and the blank line after it are one separator.
  char text[] = "alpha\nbeta\r\n\r\ngamma";
  char* const textEnd = text + std::strlen(text);
  int lines = 0;
  for (char* p = text; p != textEnd; p = FindNewline(p, textEnd)) ++lines;

  // Three objects; braces, brackets and an escaped quote inside strings do
  // not end anything.
  char const json[] = R"([{"a": "}]"}, {"b": {"c": [1, 2]}}, {"d": "\"{"}])";
  char const* const jsonEnd = json + std::strlen(json);
  int objects = 0;
  JsonArrayParsingResult code = NewLineFound;
  for (char const* p = FindBeginningOfJsonArrayMultiLine(json, jsonEnd); code == NewLineFound;) {
    p = BufferedFindJsonObject(p, jsonEnd, 0, &code);
    if (code == NewLineFound || code == EndOfArray) ++objects;
    if (code == EndOfArray && *p != ']') code = UnexpectedSymbol;  // must stop at the closing bracket
  }

  std::printf("lines=%d objects=%d last=%d\n", lines, objects, static_cast<int>(code));
  return lines == 3 && objects == 3 && code == EndOfArray ? 0 : 1;
}
