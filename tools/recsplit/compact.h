// How a record is written: as it is with each raw line break turned into a
// space (the default), compacted like `jq -c` (--compact), or as it is (a CSV
// row, whose line breaks are inside quotes), and ended by a line break or by
// NUL (-z, which also keeps raw line breaks).
#ifndef RECSPLIT_COMPACT_H
#define RECSPLIT_COMPACT_H

#include <cstddef>
#include <cstdint>

#include "options.h"
#include "output.h"

namespace recsplit {

struct RecordShape {
  bool compact = false;
  bool zeroTerminated = false;
  bool asIs = false;  // CSV: the bytes unchanged
  explicit RecordShape(Options const& o) : compact(o.compact), zeroTerminated(o.zeroTerminated), asIs(o.csv) {}
  RecordShape() = default;
};

// Drops the whitespace outside strings of a JSON text that is cut into
// pieces: the state (inside a string, an escaped byte next) passes from one
// piece to the next. Sixty-four bytes at a time: the quotes that are not
// escaped give the string mask, and the kept bytes are stored run by run.
class Compactor {
 public:
  explicit Compactor(bool flattenBreaks) : flatten_(flattenBreaks) {}
  // Writes the kept bytes of [p, p + n) to `out`, which has room for n + 64
  // bytes (the bytes past the result are scratch). Returns the count kept.
  // Reads nothing outside [p, p + n).
  std::size_t Run(char const* p, std::size_t n, char* out);

 private:
  char* Block(char const* p, std::uint64_t valid, char* out);

  bool flatten_;               // raw CR and LF inside strings become spaces
  std::uint64_t inside_ = 0;   // all ones while inside a string
  std::uint64_t escaped_ = 0;  // 1 when the next byte is escaped
};

// Writes one record and its terminator (to a Writer or a Text).
template <class Out>
void PutRecord(Out& out, RecordShape shape, char const* p, std::size_t n);

}  // namespace recsplit

#endif  // RECSPLIT_COMPACT_H
