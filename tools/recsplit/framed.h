// Compressed files made of independent frames, decoded by several threads.
//
// A zstd file of several frames (pzstd writes one per block of its input,
// each behind a skippable frame) or a BGZF file (bgzip: gzip members that
// give their own size) can be cut at frame boundaries without decoding it.
// The frames are grouped into pieces of about 256 KiB of compressed bytes,
// and the pieces of a window are decoded at once, each into a bounded
// buffer; the decoded bytes are served in order, as one stream, so what is
// read is the sequential decoder's stream.
//
// Where the frames are no longer recognised (garbage after them, a cut or a
// corrupted stream), the sequential decoder takes over from the start of the
// last frame; where a piece does not decode cleanly, it decodes the file
// again from its start, past the bytes already served (libzstd drops what a
// call decoded before a fault, so how much comes out before it depends on
// where the calls began). Every fault and its message, and the bytes before
// it, are that decoder's own.
//
// Memory: at most `threads` + 2 pieces in flight, each holding up to 8 MiB
// of decoded bytes and 256 KiB of compressed ones, whatever a frame expands
// to.
#ifndef RECSPLIT_FRAMED_H
#define RECSPLIT_FRAMED_H

#include <cstdint>
#include <memory>
#include <string>

#include "decompress.h"

namespace recsplit {

// A parallel decoder for the regular file `fd` (of `size` bytes from offset
// 0, its file offset at 0) compressed with `compression`, or null when it is
// not made of several frames that can be told apart (then the sequential
// decoder reads it).
std::unique_ptr<Decoder> MakeFramedDecoder(char const* compression, int fd, std::uint64_t size, std::string const& name,
                                           unsigned threads);

}  // namespace recsplit

#endif  // RECSPLIT_FRAMED_H
