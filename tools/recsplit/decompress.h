// Compressed input: gzip, zstd and xz streams, recognised by their first
// bytes and decompressed as they are read (by the decoders of decode.h,
// reading the file descriptor).
#ifndef RECSPLIT_DECOMPRESS_H
#define RECSPLIT_DECOMPRESS_H

#include <cstddef>
#include <memory>
#include <string>

#include "decode.h"
#include "errors.h"

namespace recsplit {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Up to `n` (> 0) decompressed bytes into `out`, at least one unless the
  // stream is over (0). Throws Failure (an input error naming the input and
  // giving the decompressor's message) when the stream is corrupt or cut,
  // once every byte decoded before the fault has been returned: what is read
  // before the fault does not depend on the sizes asked for.
  virtual std::size_t Read(char* out, std::size_t n) = 0;
  // Compressed bytes already read and not yet decompressed.
  virtual bool Pending() const = 0;
  // The threads that decode the stream (beside the one that reads it).
  virtual unsigned Threads() const = 0;
};

// The compression that the first bytes of an input start with.
using newline_decode::CompressionOf;

// A decoder reading the stream from `fd`; `head` holds its first bytes,
// already read from `fd`. Up to `threads` threads decode an xz stream whose
// blocks give their sizes.
std::unique_ptr<Decoder> MakeDecoder(char const* compression, int fd, std::string const& name, std::string head,
                                     unsigned threads = 1);

}  // namespace recsplit

#endif  // RECSPLIT_DECOMPRESS_H
