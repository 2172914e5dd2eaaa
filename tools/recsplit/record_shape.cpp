// Writing one record in the shape the options ask for.
#include <algorithm>

#include "compact.h"

namespace recsplit {

template <class Out>
void PutRecord(Out& out, RecordShape shape, char const* p, std::size_t n) {
  if (shape.compact) {
    Compactor compactor(!shape.zeroTerminated);
    // A long record goes through in pieces, cut at any byte, with one compactor spanning them all.
    // A capacity of 65536 gives pieces of 32704, so each request for room, 64 bytes larger than
    // its piece, is at most half the buffer.
    std::size_t piece = std::max<std::size_t>(out.Capacity() / 2 - 64, 64);
    while (n > 0) {
      std::size_t take = std::min(n, piece);
      char* room = out.Room(take + 64);
      out.Commit(compactor.Run(p, take, room));
      p += take;
      n -= take;
    }
  } else if (shape.zeroTerminated || shape.asIs) {
    out.Append(p, n);
  } else {
    out.AppendFlattened(p, n);
  }
  out.EndRecord(shape.zeroTerminated ? '\0' : '\n');
}

template void PutRecord(Writer&, RecordShape, char const*, std::size_t);
template void PutRecord(Text&, RecordShape, char const*, std::size_t);

}  // namespace recsplit
