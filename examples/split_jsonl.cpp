// split_jsonl: splits a JSON Lines file into its records while reading it in
// small buffers, the way a program that streams a large file would.
//
//   split_jsonl FILE [BUFFER_SIZE]     (default 64 bytes, so refills happen)
//
// BufferedFindNewJsonLine returns the first byte of the next record. When the
// record does not end inside the buffer it says EndOfBuffer and keeps nothing:
// the unfinished record is kept at the front of the buffer, more of the file
// is read behind it, and the same call is made again from the record's start.
#include <newline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "buffer.h"

namespace {

bool Blank(char const* p, char const* end) {
  for (; p != end; ++p)
    if (!Space(*p)) return false;
  return true;
}

void Print(long long number, long long offset, char const* p, char const* end) {
  while (end != p && Space(end[-1])) --end;
  int const length = static_cast<int>(end - p);
  std::printf("record %lld at %lld: %.*s%s\n", number, offset, length < 60 ? length : 60, p, length > 60 ? " ..." : "");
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

  long long records = 0;
  int bufferId = 0;  // names the buffer fill; the result does not depend on it
  buffer.Refill(buffer.begin());
  char const* p = buffer.begin();
  for (;;) {
    JsonArrayParsingResult code;
    char const* next = BufferedFindNewJsonLine(p, buffer.end(), bufferId, &code);
    if (code == EndOfBuffer) {
      if (buffer.Refill(p)) {
        p = buffer.begin();
        ++bufferId;
        continue;  // the same record again, now with more bytes behind it
      }
      // End of file: what is left is the last record, unless it is blank.
      p = buffer.begin();
      if (!Blank(p, buffer.end())) Print(++records, buffer.offset + (p - buffer.begin()), p, buffer.end());
      break;
    }
    if (code == UnexpectedSymbol || next == p) {
      std::fprintf(stderr, "%s: malformed JSON Lines near byte %lld\n", argv[0],
                   buffer.offset + (next - buffer.begin()));
      return 1;
    }
    // NewLineFound (an object or other value) or EndOfArray (the record was an
    // array): [p, next) is one record with the line break after it.
    Print(++records, buffer.offset + (p - buffer.begin()), p, next);
    p = next;
  }
  std::fclose(file);
  std::printf("%lld records\n", records);
  return 0;
}
