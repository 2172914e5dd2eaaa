// Compressed input: gzip, zstd and xz streams, recognised by their first
// bytes and decompressed as they are read.
#ifndef RECSPLIT_DECOMPRESS_H
#define RECSPLIT_DECOMPRESS_H

#include <cstddef>
#include <memory>
#include <string>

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
  virtual unsigned Threads() const { return 1; }

 protected:
  // The read that found `failure` had made `produced` bytes: they are handed
  // over and the failure is thrown by the next read (at once when there are
  // none), so that the bytes before a fault do not depend on the reads' sizes.
  std::size_t Defer(Failure const& failure, std::size_t produced) {
    failed_ = std::make_unique<Failure>(failure);
    if (produced == 0) throw failure;
    return produced;
  }
  void ThrowDeferred() const {
    if (failed_) throw *failed_;
  }

 private:
  std::unique_ptr<Failure> failed_;
};

// The compression that `head` (the first bytes of an input) starts with:
// "gzip", "zstd", "xz", or null for none. `more` is set when `head` is a
// proper prefix of a signature, so that more bytes are needed to decide.
char const* CompressionOf(std::string const& head, bool& more);

// A decoder reading the stream from `fd`; `head` holds its first bytes,
// already read from `fd`. Up to `threads` threads decode an xz stream whose
// blocks give their sizes.
std::unique_ptr<Decoder> MakeDecoder(char const* compression, int fd, std::string const& name, std::string head,
                                     unsigned threads = 1);

}  // namespace recsplit

#endif  // RECSPLIT_DECOMPRESS_H
