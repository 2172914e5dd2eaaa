// split_array: splits a JSON array into its elements while reading the file in
// small buffers.
//
//   split_array FILE [BUFFER_SIZE]     (default 64 bytes, so refills happen)
//
// FindBeginningOfJsonArrayMultiLine steps over the opening bracket; then each
// BufferedFindJsonObject call returns the first byte of the next element
// (NewLineFound) or stops at the end of the array (EndOfArray). Elements are
// meant to be objects. Two things a caller has to handle:
//   - An element that is itself an array ends with EndOfArray too, but just
//     past its own closing bracket rather than at the closing bracket of the
//     whole array; the comma after it is the caller's to step over.
//   - Numbers, strings and literals are not pieces of their own: they join
//     the piece of the next object (or the last piece).
// On EndOfBuffer nothing is kept by the library: the element is kept at the
// front of the buffer, more is read behind it, and the call is repeated.
#include <newline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer.h"

namespace {

// Prints an element without the comma and whitespace that follow it, cut to
// its first line.
void Print(long long number, long long offset, char const* p, char const* end) {
  while (end != p && (Space(end[-1]) || end[-1] == ',')) --end;
  char const* const line = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  int const length = static_cast<int>((line ? line : end) - p);
  std::printf("element %lld at %lld, %lld bytes: %.*s%s\n", number, offset, static_cast<long long>(end - p),
              length < 60 ? length : 60, p, line || length > 60 ? " ..." : "");
}

int Fail(char const* what, long long offset) {
  std::fprintf(stderr, "split_array: %s at byte %lld\n", what, offset);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [BUFFER_SIZE]\n", argv[0]);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 2;
  }
  long const chunk = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 64;
  Buffer buffer{file, static_cast<std::size_t>(chunk > 0 ? chunk : 64), {}};

  // Step into the array. The bracket is optional to the library, so check it
  // is there; read on while the buffer holds nothing but whitespace and the
  // bracket.
  char const* p;
  for (buffer.Refill(buffer.begin());;) {
    p = FindBeginningOfJsonArrayMultiLine(buffer.begin(), buffer.end());
    if (p != buffer.end()) break;
    if (!buffer.Refill(buffer.begin())) return Fail("no array element or closing bracket", buffer.At(p));
  }
  char const* first = buffer.begin();
  while (Space(*first)) ++first;
  if (*first != '[') return Fail("not a JSON array", buffer.At(first));

  long long elements = 0;
  int bufferId = 0;                // names the buffer fill; the result does not depend on it
  bool afterArrayElement = false;  // just past an element that is an array
  for (;;) {
    // Whitespace, and after an array element its comma, are stepped over here;
    // a closing bracket here ends the array (also after a trailing comma).
    while (p != buffer.end() && Space(*p)) ++p;
    if (p == buffer.end()) {
      if (!buffer.Refill(p)) return Fail("the array is not closed", buffer.At(p));
      p = buffer.begin();
      ++bufferId;
      continue;
    }
    if (*p == ']') break;
    if (afterArrayElement) {
      if (*p != ',') return Fail("expected a comma or closing bracket", buffer.At(p));
      ++p;
      afterArrayElement = false;
      continue;
    }

    JsonArrayParsingResult code;
    char const* next = BufferedFindJsonObject(p, buffer.end(), bufferId, &code);
    switch (code) {
      case NewLineFound:  // [p, next): the element, its comma and whitespace
        Print(++elements, buffer.At(p), p, next);
        p = next;
        break;
      case EndOfArray:
        // Either `next` is the array's closing bracket, and [p, next) is the
        // last element, or the element was an array and `next` is just past
        // it. The loop head tells them apart: it finds the bracket, or a comma.
        Print(++elements, buffer.At(p), p, next);
        p = next;
        afterArrayElement = true;
        break;
      case EndOfBuffer:  // the element runs past the buffer: read more, same call
        if (!buffer.Refill(p)) return Fail("the array is not closed", buffer.At(buffer.end()));
        p = buffer.begin();
        ++bufferId;
        break;
      default:  // UnexpectedSymbol: at or just before `next`
        return Fail("malformed JSON", buffer.At(next));
    }
  }
  std::fclose(file);
  std::printf("%lld elements\n", elements);
  return 0;
}
