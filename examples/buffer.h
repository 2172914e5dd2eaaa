// The examples' file buffer. Refill(keep) keeps the bytes from `keep` on,
// moves them to the front and appends up to `chunk` bytes read from the file,
// so a record cut by the end of the buffer is whole once more has been read.
#ifndef NEWLINE_EXAMPLES_BUFFER_H
#define NEWLINE_EXAMPLES_BUFFER_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

struct Buffer {
  std::FILE* file;
  std::size_t chunk;
  std::vector<char> bytes;
  std::size_t size = 0;  // bytes[0, size) hold file data
  long long offset = 0;  // file offset of bytes[0]
  bool eof = false;      // the last Refill read nothing

  char const* begin() const { return bytes.data(); }
  char const* end() const { return bytes.data() + size; }
  long long At(char const* p) const { return offset + (p - begin()); }

  // Returns false when the file had nothing more.
  bool Refill(char const* keep) {
    std::size_t const dropped = static_cast<std::size_t>(keep - begin());
    if (dropped != 0) std::memmove(bytes.data(), bytes.data() + dropped, size - dropped);
    size -= dropped;
    offset += static_cast<long long>(dropped);
    if (bytes.size() < size + chunk) bytes.resize(size + chunk);
    std::size_t const got = std::fread(bytes.data() + size, 1, chunk, file);
    size += got;
    eof = got == 0;
    return got != 0;
  }
};

// JSON whitespace.
inline bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

#endif  // NEWLINE_EXAMPLES_BUFFER_H
