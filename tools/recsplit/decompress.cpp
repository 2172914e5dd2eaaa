#include "decompress.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "errors.h"

#if RECSPLIT_HAVE_ZLIB
#include <zlib.h>
#endif
#if RECSPLIT_HAVE_ZSTD
#include <zstd.h>
#endif
#if RECSPLIT_HAVE_LZMA
#include <lzma.h>
#endif

namespace recsplit {
namespace {

constexpr std::size_t kChunk = std::size_t{128} << 10;  // compressed bytes read at a time

struct Signature {
  char const* name;
  char const* bytes;
  std::size_t length;
};
constexpr Signature kSignatures[] = {
    {"gzip", "\x1f\x8b\x08", 3},  // deflate, the only method gzip defines
    {"zstd", "\x28\xb5\x2f\xfd", 4},
    {"xz", "\xfd\x37\x7a\x58\x5a\x00", 6},
};

// The compressed bytes: the head first, then read(2) in chunks.
class Source {
 public:
  Source(int fd, std::string name, std::string head) : fd_(fd), name_(std::move(name)), buffer_(new char[kChunk]) {
    size_ = std::min(head.size(), kChunk);
    std::memcpy(buffer_.get(), head.data(), size_);
  }
  // The unread bytes; empty at the end of the input.
  bool Fill() {
    if (used_ < size_) return true;
    used_ = size_ = 0;
    for (;;) {
      ssize_t n = read(fd_, buffer_.get(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      if (n < 0) throw IoFailure(name_, errno);
      size_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(buffer_.get()) + used_; }
  std::size_t Size() const { return size_ - used_; }
  void Consume(std::size_t n) { used_ += n; }
  bool Pending() const { return used_ < size_; }
  [[noreturn]] void Fail(std::string const& message) const { throw Failure{kExitIo, name_ + ": " + message}; }

 private:
  int fd_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::size_t size_ = 0;
};

#if RECSPLIT_HAVE_ZLIB
// Every member of a multi-member file in turn, as gzip -d reads them.
class GzipDecoder final : public Decoder {
 public:
  GzipDecoder(int fd, std::string const& name, std::string head) : in_(fd, name, std::move(head)) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~GzipDecoder() override { inflateEnd(&z_); }
  std::size_t Read(char* out, std::size_t n) override {
    ThrowDeferred();
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    uInt const room = z_.avail_out;
    try {
      Inflate(room);
    } catch (Failure const& f) {
      return Defer(f, room - z_.avail_out);
    }
    return room - z_.avail_out;
  }
  bool Pending() const override { return in_.Pending(); }

 private:
  void Inflate(uInt const room) {
    while (z_.avail_out == room) {
      if (!in_.Fill()) {
        if (inMember_) in_.Fail("unexpected end of file (the gzip stream is cut short)");
        break;
      }
      if (!inMember_ && (padded_ || *in_.Data() == 0)) {
        // Zeros after the last member (a tape block's padding), which gzip
        // -d accepts; anything behind them is not.
        unsigned char const* p = in_.Data();
        std::size_t zeros = 0;
        while (zeros < in_.Size() && p[zeros] == 0) ++zeros;
        in_.Consume(zeros);
        padded_ = true;
        if (in_.Pending()) in_.Fail("invalid gzip data: trailing garbage after the zero padding");
        continue;
      }
      if (!inMember_) {  // another member follows
        inflateReset(&z_);
        inMember_ = true;
      }
      z_.next_in = in_.Data();
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.Size(), 1u << 30));
      uInt const given = z_.avail_in;
      int r = inflate(&z_, Z_NO_FLUSH);
      in_.Consume(given - z_.avail_in);
      if (r == Z_STREAM_END) {
        inMember_ = false;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        in_.Fail(std::string("invalid gzip data: ") + (z_.msg != nullptr ? z_.msg : zError(r)));
      }
    }
  }

  Source in_;
  std::optional<Failure> fault_;
  z_stream z_{};
  bool inMember_ = true;
  bool padded_ = false;
};
#endif

#if RECSPLIT_HAVE_ZSTD
// Concatenated frames are one stream.
class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder(int fd, std::string const& name, std::string head)
      : in_(fd, name, std::move(head)), z_(ZSTD_createDCtx()) {
    if (z_ == nullptr) throw std::bad_alloc();
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(z_); }
  std::size_t Read(char* out, std::size_t n) override {
    ThrowDeferred();
    ZSTD_outBuffer o{out, n, 0};
    try {
      Decompress(o);
    } catch (Failure const& f) {
      return Defer(f, o.pos);
    }
    return o.pos;
  }
  bool Pending() const override { return flushing_ || in_.Pending(); }

 private:
  void Decompress(ZSTD_outBuffer& o) {
    while (o.pos == 0) {
      // A frame may still hold decoded bytes when all its input is in.
      if (!flushing_ && !in_.Fill()) {
        if (inFrame_) in_.Fail("unexpected end of input (the zstd stream is cut short)");
        break;
      }
      ZSTD_inBuffer i{in_.Data(), in_.Size(), 0};
      std::size_t r = ZSTD_decompressStream(z_, &o, &i);
      in_.Consume(i.pos);
      if (ZSTD_isError(r)) in_.Fail(std::string("invalid zstd data: ") + ZSTD_getErrorName(r));
      inFrame_ = r != 0;
      flushing_ = o.pos == o.size;
    }
  }

  Source in_;
  std::optional<Failure> fault_;
  ZSTD_DCtx* z_;
  bool inFrame_ = true;
  bool flushing_ = false;
};
#endif

#if RECSPLIT_HAVE_LZMA
// Memory for each thread of the threaded xz decoder: a block of xz -6's
// 24 MiB and its 8 MiB dictionary, with room to spare.
constexpr std::uint64_t kXzThreadBudget = std::uint64_t{64} << 20;

// xz's own wording for liblzma's codes.
char const* LzmaMessage(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "memory allocation failed";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported type of integrity check";
    default: return "internal error (bug)";
  }
}

// Concatenated streams are one stream. With several threads, blocks that
// give their sizes in their headers (xz -T, xz --block-size) are decoded at
// once by liblzma's threaded decoder, which hands its output over in order
// and, at a fault, every byte before it first, as the one-thread decoder
// does; it falls back to one thread where blocks do not give their sizes
// or the memory they take passes the budget.
class XzDecoder final : public Decoder {
 public:
  XzDecoder(int fd, std::string const& name, std::string head, unsigned threads) : in_(fd, name, std::move(head)) {
    lzma_ret r;
    if (threads > 1) {
      lzma_mt mt{};
      mt.flags = LZMA_CONCATENATED;
      mt.threads = threads;
      threads_ = threads;
      mt.memlimit_threading = kXzThreadBudget * mt.threads;
      mt.memlimit_stop = UINT64_MAX;
      r = lzma_stream_decoder_mt(&z_, &mt);
    } else {
      r = lzma_stream_decoder(&z_, UINT64_MAX, LZMA_CONCATENATED);
    }
    if (r != LZMA_OK) in_.Fail(LzmaMessage(r));
  }
  ~XzDecoder() override { lzma_end(&z_); }
  std::size_t Read(char* out, std::size_t n) override {
    ThrowDeferred();
    z_.next_out = reinterpret_cast<std::uint8_t*>(out);
    z_.avail_out = n;
    try {
      Decompress(n);
    } catch (Failure const& f) {
      return Defer(f, n - z_.avail_out);
    }
    return n - z_.avail_out;
  }
  bool Pending() const override { return z_.avail_in > 0; }
  unsigned Threads() const override { return threads_; }

 private:
  void Decompress(std::size_t const n) {
    while (!done_ && z_.avail_out == n) {
      lzma_action action = LZMA_RUN;
      if (z_.avail_in == 0) {
        if (in_.Fill()) {
          z_.next_in = in_.Data();
          z_.avail_in = in_.Size();
          in_.Consume(in_.Size());  // lzma keeps its own place in the chunk
        } else {
          action = LZMA_FINISH;
        }
      }
      lzma_ret r = lzma_code(&z_, action);
      if (r == LZMA_STREAM_END) {
        done_ = true;
      } else if (r == LZMA_BUF_ERROR && action == LZMA_FINISH) {
        in_.Fail("unexpected end of input (the xz stream is cut short)");
      } else if (r != LZMA_OK) {
        in_.Fail(std::string("invalid xz data: ") + LzmaMessage(r));
      }
    }
  }

  Source in_;
  std::optional<Failure> fault_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  unsigned threads_ = 1;
  bool done_ = false;
};
#endif

}  // namespace

char const* CompressionOf(std::string const& head, bool& more) {
  more = false;
  // A zstd file may begin with a skippable frame (pzstd writes one before
  // each frame): magic 0x184D2A50 to 0x184D2A5F.
  if (!head.empty() && (static_cast<unsigned char>(head[0]) & 0xf0) == 0x50) {
    std::size_t n = std::min<std::size_t>(head.size(), 4);
    if (std::memcmp(head.data() + 1, "\x2a\x4d\x18", n - 1) == 0) {
      if (n == 4) return "zstd";
      more = true;
    }
  }
  for (Signature const& s : kSignatures) {
    std::size_t n = std::min(head.size(), s.length);
    if (std::memcmp(head.data(), s.bytes, n) != 0) continue;
    if (n == s.length) return s.name;
    more = true;
  }
  return nullptr;
}

std::unique_ptr<Decoder> MakeDecoder(char const* compression, int fd, std::string const& name, std::string head,
                                     unsigned threads) {
  std::string kind = compression;
#if RECSPLIT_HAVE_ZLIB
  if (kind == "gzip") return std::make_unique<GzipDecoder>(fd, name, std::move(head));
#endif
#if RECSPLIT_HAVE_ZSTD
  if (kind == "zstd") return std::make_unique<ZstdDecoder>(fd, name, std::move(head));
#endif
#if RECSPLIT_HAVE_LZMA
  if (kind == "xz") return std::make_unique<XzDecoder>(fd, name, std::move(head), threads);
#endif
  (void)threads;
  (void)fd;
  (void)head;
  throw Failure{kExitIo, name + ": " + kind + "-compressed input, and this recsplit was built without " + kind};
}

}  // namespace recsplit
