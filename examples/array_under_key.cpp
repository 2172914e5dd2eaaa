// array_under_key: finds the array under a key of a JSON document read in small
// buffers, then splits that array into its elements.
//
//   array_under_key FILE [KEY [PATH [BUFFER_SIZE]]]
//
// KEY is the member name without quotes (default: items). PATH is the run of
// structural symbols from the start of the document to the object that holds
// the member (default: {, the document itself is that object; for
// {"a": {"items": [...]}} it would be {""{ ). BUFFER_SIZE defaults to 64 bytes.
//
// Two phases:
//   1. BufferedFindArrayByJsonPath is called once per buffer. It keeps nothing
//      itself: its progress lives in variables owned here and handed in on
//      every call. Each buffer continues the document where the last one
//      ended, so nothing needs to be kept between these calls.
//   2. From the position it returns (the array's first element), the array is
//      split with BufferedFindJsonObject; now an element cut by the end of the
//      buffer is kept and the call repeated once more of the file is read.
#include <newline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buffer.h"

namespace {

void Print(long long number, long long offset, char const* p, char const* end) {
  while (end != p && (Space(end[-1]) || end[-1] == ',')) --end;
  char const* const line = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
  int const length = static_cast<int>((line ? line : end) - p);
  std::printf("element %lld at %lld: %.*s%s\n", number, offset, length < 60 ? length : 60, p,
              line || length > 60 ? " ..." : "");
}

int Fail(char const* what, long long offset) {
  std::fprintf(stderr, "array_under_key: %s at byte %lld\n", what, offset);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [KEY [PATH [BUFFER_SIZE]]]\n", argv[0]);
    return 2;
  }
  std::FILE* file = std::fopen(argv[1], "rb");
  if (!file) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 2;
  }
  // The key is compared as the document writes it, quotes included.
  std::string key(1, '"');
  key.append(argc > 2 ? argv[2] : "items").push_back('"');
  std::string const path = argc > 3 ? argv[3] : "{";
  long const chunk = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 64;
  Buffer buffer{file, static_cast<std::size_t>(chunk > 0 ? chunk : 64), {}};

  // Phase 1. The locator's state, set up once for the search. The symbol
  // array must hold the deepest nesting of a skipped value (plus one for an
  // open string), the backslash arrays the longest run of backslashes that a
  // buffer can end in.
  int pathProgress = 0, keyPartLength = 0, symbolCount = 0, backslashCount = 0;
  bool keyPartMatches = false, insideString = false;
  static JsonControlSymbol symbols[1024];
  static int backslashPositions[4096], backslashBufferIds[4096];
  JsonArrayParsingResult code = NewLineFound;  // anything but EndOfBuffer

  char const* first = nullptr;
  char lastSeen = 0;  // last non-whitespace byte of the buffers already passed
  int bufferId = 0;
  for (;; ++bufferId) {
    if (!buffer.Refill(buffer.end())) {  // the previous buffer is done with
      std::printf("the document ended before the key was found\n");
      return 1;
    }
    first = BufferedFindArrayByJsonPath(buffer.begin(), buffer.end(), bufferId, path.data(), path.data() + path.size(),
                                        key.data(), key.data() + key.size(), &pathProgress, &keyPartLength,
                                        &keyPartMatches, symbols, &symbolCount, 1024, &insideString, backslashPositions,
                                        backslashBufferIds, &backslashCount, 4096, &code);
    if (!first) {
      if (code == UnexpectedSymbol) return Fail("malformed JSON (or too deep to skip)", buffer.At(buffer.end()));
      if (pathProgress < static_cast<int>(path.size()))
        std::printf("the document does not begin with the path %s (%d symbols matched)\n", path.c_str(), pathProgress);
      else
        std::printf("no member %s in that object\n", key.c_str());
      return 1;
    }
    if (code != EndOfBuffer && pathProgress == static_cast<int>(path.size())) break;  // found
    for (char const* q = buffer.end(); q != buffer.begin();)
      if (!Space(*--q)) {
        lastSeen = *q;
        break;
      }
  }

  // The position is the value's first byte, or for an array its first element.
  // Which one it is shows in the byte before it: `[` or the member's colon.
  char before = lastSeen;
  for (char const* q = first; q != buffer.begin();)
    if (!Space(*--q)) {
      before = *q;
      break;
    }
  std::printf("found %s at byte %lld%s\n", key.c_str(), buffer.At(first),
              code == Found ? " (the match spanned buffers)" : "");
  if (before != '[') {
    std::printf("its value is not an array\n");
    return 1;
  }

  // Phase 2: split the array from `first`, keeping unfinished elements.
  long long elements = 0;
  bool afterArrayElement = false;  // just past an element that is an array
  for (char const* p = first;;) {
    while (p != buffer.end() && Space(*p)) ++p;
    if (p == buffer.end()) {
      if (!buffer.Refill(p)) return Fail("the array is not closed", buffer.At(p));
      p = buffer.begin();
      ++bufferId;
      continue;
    }
    if (*p == ']') break;  // the end of the array (also of an empty one)
    if (afterArrayElement) {
      if (*p != ',') return Fail("expected a comma or closing bracket", buffer.At(p));
      ++p;
      afterArrayElement = false;
      continue;
    }
    JsonArrayParsingResult result;
    char const* next = BufferedFindJsonObject(p, buffer.end(), bufferId, &result);
    if (result == EndOfBuffer) {
      if (!buffer.Refill(p)) return Fail("the array is not closed", buffer.At(buffer.end()));
      p = buffer.begin();
      ++bufferId;
      continue;
    }
    if (result == UnexpectedSymbol) return Fail("malformed JSON", buffer.At(next));
    Print(++elements, buffer.At(p), p, next);
    afterArrayElement = result == EndOfArray;  // the closing bracket, or past an array element
    p = next;
  }
  std::fclose(file);
  std::printf("%lld elements\n", elements);
  return 0;
}
