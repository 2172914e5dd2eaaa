#include "decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if NEWLINE_HAVE_ZLIB
#include <zlib.h>
#endif
#if NEWLINE_HAVE_ZSTD
#include <zstd.h>
#endif
#if NEWLINE_HAVE_LZMA
#include <lzma.h>
#endif

namespace newline_decode {
namespace {

[[noreturn, maybe_unused]] void Fail(std::string const& message) { throw Fault{message}; }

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

#if NEWLINE_HAVE_ZLIB
// Every member of a multi-member file in turn, as gzip -d reads them.
class Gzip final : public Decoder {
 public:
  Gzip(std::unique_ptr<Source> in, bool pieces) : in_(std::move(in)), pieces_(pieces) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~Gzip() override { inflateEnd(&z_); }
  bool Pending() const override { return in_->Pending(); }
  std::uint64_t Position() const override { return in_->Position(); }

 private:
  std::size_t Decode(char* out, std::size_t n) override {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    uInt const room = z_.avail_out;
    produced_ = 0;
    while (z_.avail_out == room) {
      if (!in_->Fill()) {
        if (inMember_) Fail("unexpected end of file (the gzip stream is cut short)");
        break;
      }
      if (!inMember_ && (padded_ || *in_->Data() == 0)) {
        // Zeros after the last member (a tape block's padding), which gzip
        // -d accepts; anything behind them is not. Whole members only when
        // decoding pieces.
        if (pieces_) Fail("invalid gzip data: zero padding inside the file");
        unsigned char const* p = in_->Data();
        std::size_t zeros = 0;
        while (zeros < in_->Size() && p[zeros] == 0) ++zeros;
        in_->Consume(zeros);
        padded_ = true;
        if (in_->Pending()) Fail("invalid gzip data: trailing garbage after the zero padding");
        continue;
      }
      if (!inMember_) {  // another member follows
        inflateReset(&z_);
        inMember_ = true;
      }
      z_.next_in = in_->Data();
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_->Size(), 1u << 30));
      uInt const given = z_.avail_in;
      int r = inflate(&z_, Z_NO_FLUSH);
      in_->Consume(given - z_.avail_in);
      produced_ = room - z_.avail_out;
      if (r == Z_STREAM_END) {
        inMember_ = false;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        Fail(std::string("invalid gzip data: ") + (z_.msg != nullptr ? z_.msg : zError(r)));
      }
    }
    return room - z_.avail_out;
  }

  std::unique_ptr<Source> in_;
  bool pieces_;
  z_stream z_{};
  bool inMember_ = true;
  bool padded_ = false;
};
#endif

#if NEWLINE_HAVE_ZSTD
// Concatenated frames are one stream.
class Zstd final : public Decoder {
 public:
  explicit Zstd(std::unique_ptr<Source> in) : in_(std::move(in)), z_(ZSTD_createDCtx()) {
    if (z_ == nullptr) throw std::bad_alloc();
  }
  ~Zstd() override { ZSTD_freeDCtx(z_); }
  bool Pending() const override { return flushing_ || in_->Pending(); }
  std::uint64_t Position() const override { return in_->Position(); }

 private:
  std::size_t Decode(char* out, std::size_t n) override {
    ZSTD_outBuffer o{out, n, 0};
    produced_ = 0;
    while (o.pos == 0) {
      // A frame may still hold decoded bytes when all its input is in.
      if (!flushing_ && !in_->Fill()) {
        if (inFrame_) Fail("unexpected end of input (the zstd stream is cut short)");
        break;
      }
      ZSTD_inBuffer i{in_->Data(), in_->Size(), 0};
      std::size_t r = ZSTD_decompressStream(z_, &o, &i);
      in_->Consume(i.pos);
      produced_ = o.pos;
      if (ZSTD_isError(r)) Fail(std::string("invalid zstd data: ") + ZSTD_getErrorName(r));
      inFrame_ = r != 0;
      // A full output may leave decoded bytes behind, unless the frame is
      // over (then a call without input would ask for the next frame's
      // header, as if one had begun).
      flushing_ = o.pos == o.size && r != 0;
    }
    return o.pos;
  }

  std::unique_ptr<Source> in_;
  ZSTD_DCtx* z_;
  bool inFrame_ = true;
  bool flushing_ = false;
};
#endif

#if NEWLINE_HAVE_LZMA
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

// Memory for each thread of the threaded xz decoder: a block of xz -6's
// 24 MiB and its 8 MiB dictionary, with room to spare.
constexpr std::uint64_t kXzThreadBudget = std::uint64_t{64} << 20;

// Concatenated streams are one stream. With several threads, blocks that
// give their sizes in their headers (xz -T, xz --block-size) are decoded at
// once by liblzma's threaded decoder, which hands its output over in order
// and, at a fault, every byte before it first, as the one-thread decoder
// does; it falls back to one thread where blocks do not give their sizes
// or the memory they take passes the budget.
class Xz final : public Decoder {
 public:
  Xz(std::unique_ptr<Source> in, unsigned threads) : in_(std::move(in)) {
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
    if (r != LZMA_OK) Fail(LzmaMessage(r));
  }
  ~Xz() override { lzma_end(&z_); }
  bool Pending() const override { return z_.avail_in > 0; }
  std::uint64_t Position() const override { return in_->Position() - z_.avail_in; }
  unsigned Threads() const override { return threads_; }

 private:
  std::size_t Decode(char* out, std::size_t n) override {
    z_.next_out = reinterpret_cast<std::uint8_t*>(out);
    z_.avail_out = n;
    produced_ = 0;
    while (!done_ && z_.avail_out == n) {
      lzma_action action = LZMA_RUN;
      if (z_.avail_in == 0) {
        if (in_->Fill()) {
          z_.next_in = in_->Data();
          z_.avail_in = in_->Size();
          in_->Consume(in_->Size());  // lzma keeps its own place in the chunk
        } else {
          action = LZMA_FINISH;
        }
      }
      lzma_ret r = lzma_code(&z_, action);
      produced_ = n - z_.avail_out;
      if (r == LZMA_STREAM_END) {
        done_ = true;
      } else if (r == LZMA_BUF_ERROR && action == LZMA_FINISH) {
        Fail("unexpected end of input (the xz stream is cut short)");
      } else if (r != LZMA_OK) {
        Fail(std::string("invalid xz data: ") + LzmaMessage(r));
      }
    }
    return n - z_.avail_out;
  }

  std::unique_ptr<Source> in_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  unsigned threads_ = 1;
  bool done_ = false;
};
#endif

}  // namespace

std::size_t Decoder::Read(char* out, std::size_t n) {
  if (failed_) throw *failed_;
  try {
    return Decode(out, n);
  } catch (Fault const& f) {
    // The bytes before the fault now, the fault at the next read.
    failed_ = f;
    if (produced_ == 0) throw;
    return produced_;
  }
}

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

bool Built(std::string const& compression) {
#if NEWLINE_HAVE_ZLIB
  if (compression == "gzip") return true;
#endif
#if NEWLINE_HAVE_ZSTD
  if (compression == "zstd") return true;
#endif
#if NEWLINE_HAVE_LZMA
  if (compression == "xz") return true;
#endif
  (void)compression;
  return false;
}

std::unique_ptr<Decoder> MakeDecoder(std::string const& compression, std::unique_ptr<Source> in, bool pieces,
                                     unsigned threads) {
#if NEWLINE_HAVE_ZLIB
  if (compression == "gzip") return std::make_unique<Gzip>(std::move(in), pieces);
#endif
#if NEWLINE_HAVE_ZSTD
  if (compression == "zstd") return std::make_unique<Zstd>(std::move(in));
#endif
#if NEWLINE_HAVE_LZMA
  if (compression == "xz") return std::make_unique<Xz>(std::move(in), threads);
#endif
  (void)compression;
  (void)in;
  (void)pieces;
  (void)threads;
  return nullptr;
}

}  // namespace newline_decode
