/*
 * Adapts the shared newline_decode decoders to a file descriptor and to recsplit's errors.
 * MakeDecoder puts an FdSource beneath the shared decoder and an FdDecoder above it. Compressed
 * bytes come in through Next, decoded bytes leave through Read, and a Fault becomes a Failure that
 * names the input.
 */
#include "decompress.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "errors.h"

namespace recsplit {
namespace {

// The compressed bytes: the head first, then read(2) in chunks. A failed
// read is a fault of the stream: it too comes after the bytes before it.
class FdSource final : public newline_decode::Source {
 public:
  FdSource(int fd, std::string head) : fd_(fd), head_(std::move(head)), buffer_(new unsigned char[kChunk]) {}

 private:
  static constexpr std::size_t kChunk = newline_decode::kChunk;

  // Returns 0 at the end of the file, as read does. `data` points into the one buffer, so the next
  // call overwrites it.
  std::size_t Next(unsigned char*& data) override {
    data = buffer_.get();
    if (!head_.empty()) {
      std::size_t n = std::min(head_.size(), kChunk);
      std::memcpy(buffer_.get(), head_.data(), n);
      head_.clear();
      return n;
    }
    for (;;) {
      ssize_t n = read(fd_, buffer_.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      // A non-blocking descriptor has nothing yet: poll sleeps without a time limit, and its
      // result can be ignored because read is tried again either way.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      if (n < 0) throw newline_decode::Fault{std::strerror(errno)};
      return static_cast<std::size_t>(n);
    }
  }

  // Borrowed: nothing here closes it, so it must stay open while the decoder reads.
  int fd_;
  std::string head_;
  std::unique_ptr<unsigned char[]> buffer_;
};

// The shared decoder, its faults worded as recsplit's input errors.
class FdDecoder final : public Decoder {
 public:
  FdDecoder(std::unique_ptr<newline_decode::Decoder> decoder, std::string name)
      : decoder_(std::move(decoder)), name_(std::move(name)) {}
  std::size_t Read(char* out, std::size_t n) override {
    try {
      return decoder_->Read(out, n);
    } catch (newline_decode::Fault const& f) {
      throw Failure{kExitIo, name_ + ": " + f.message};
    }
  }
  bool Pending() const override { return decoder_->Pending(); }
  unsigned Threads() const override { return decoder_->Threads(); }

 private:
  std::unique_ptr<newline_decode::Decoder> decoder_;
  std::string name_;
};

}  // namespace

std::unique_ptr<Decoder> MakeDecoder(char const* compression, int fd, std::string const& name, std::string head,
                                     unsigned threads) {
  std::string kind = compression;
  std::unique_ptr<newline_decode::Decoder> decoder;
  // FdDecoder::Read cannot catch faults thrown while the decoder is being made, so they are
  // translated here.
  try {
    decoder = newline_decode::MakeDecoder(kind, std::make_unique<FdSource>(fd, std::move(head)), false, threads);
  } catch (newline_decode::Fault const& f) {
    throw Failure{kExitIo, name + ": " + f.message};
  }
  // A null decoder is reported as a kind left out of this build: "xz" ends the message with "built
  // without xz".
  if (!decoder)
    throw Failure{kExitIo, name + ": " + kind + "-compressed input, and this recsplit was built without " + kind};
  return std::make_unique<FdDecoder>(std::move(decoder), name);
}

}  // namespace recsplit
