// Compressed streams decoded as they are read: gzip (every member in turn,
// and zero padding after the last), zstd (concatenated frames, skippable
// ones too) and xz (concatenated streams). recsplit reads its inputs through
// them and the Python package's newline._core.Decoder does too; each gives
// the compressed bytes through its own Source.
#ifndef NEWLINE_DECODE_H
#define NEWLINE_DECODE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace newline_decode {

// A fault of the compressed stream: what is said of it after the input's name.
struct Fault {
  std::string message;
};

// The compressed bytes, a chunk at a time. A source says what it gives in
// Next(); the decoders take the bytes through the rest.
class Source {
 public:
  virtual ~Source() = default;
  // The unread bytes, the next chunk once these are used; false at the end
  // of the input (Next() is not asked again after it).
  bool Fill() {
    if (used_ < size_) return true;
    used_ = size_ = 0;
    if (ended_) return false;
    size_ = Next(data_);
    consumed_ += size_;
    ended_ = size_ == 0;
    return !ended_;
  }
  unsigned char* Data() { return data_ + used_; }
  std::size_t Size() const { return size_ - used_; }
  void Consume(std::size_t n) { used_ += n; }
  bool Pending() const { return used_ < size_; }
  // Compressed bytes taken in and decoded (or skipped) so far.
  std::uint64_t Position() const { return consumed_ - (size_ - used_); }

 protected:
  // The next chunk of the input: its size (0 at the end), pointed to by
  // `data`, which stays valid until the next call.
  virtual std::size_t Next(unsigned char*& data) = 0;

 private:
  unsigned char* data_ = nullptr;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
};

// Compressed bytes asked of a source at a time.
constexpr std::size_t kChunk = std::size_t{128} << 10;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Up to `n` (> 0) decoded bytes into `out`, at least one unless the
  // stream is over (0). Throws Fault when the stream is corrupt or cut, once
  // every byte decoded before the fault has been returned: what is read
  // before the fault does not depend on the sizes asked for.
  std::size_t Read(char* out, std::size_t n);
  // Compressed bytes already read and not yet decoded.
  virtual bool Pending() const = 0;
  // Compressed bytes decoded so far.
  virtual std::uint64_t Position() const = 0;
  // The threads that decode the stream (beside the one that reads it).
  virtual unsigned Threads() const { return 1; }

 protected:
  // Decodes into `out`, keeping produced_ up to date (what a fault leaves).
  virtual std::size_t Decode(char* out, std::size_t n) = 0;
  std::size_t produced_ = 0;

 private:
  std::optional<Fault> failed_;
};

// The compression that `head` (the first bytes of an input) starts with:
// "gzip", "zstd", "xz", or null for none. `more` is set when `head` is a
// proper prefix of a signature, so that more bytes are needed to decide.
char const* CompressionOf(std::string const& head, bool& more);

// Whether decoders for `compression` ("gzip", "zstd" or "xz") were built.
bool Built(std::string const& compression);

// A decoder for `compression` reading `in`; null when it was not built.
// `pieces`: whole gzip members only, no zero padding after them. Up to
// `threads` threads decode an xz stream whose blocks give their sizes.
std::unique_ptr<Decoder> MakeDecoder(std::string const& compression, std::unique_ptr<Source> in, bool pieces = false,
                                     unsigned threads = 1);

}  // namespace newline_decode

#endif  // NEWLINE_DECODE_H
