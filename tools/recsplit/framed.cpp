#include "framed.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "errors.h"

#if NEWLINE_HAVE_ZLIB
#include <zlib.h>
#endif
#if NEWLINE_HAVE_ZSTD
#include <zstd.h>
#endif
#if RECSPLIT_HAVE_DEFLATE
#include <libdeflate.h>
#endif

namespace recsplit {
namespace {

constexpr std::uint64_t kPieceTarget = std::uint64_t{256} << 10;              // compressed bytes per piece, at least
constexpr std::size_t kInChunk = std::size_t{256} << 10;                      // compressed bytes read at a time
constexpr std::size_t kOutChunk = std::size_t{256} << 10;                     // decoded bytes handed over at a time
constexpr std::size_t kPieceCap = std::size_t{8} << 20;                       // decoded bytes a piece holds, at most
[[maybe_unused]] constexpr std::size_t kBgzfMaxSize = std::size_t{64} << 10;  // decoded bytes of a BGZF member, at most

// kMembers: plain gzip members, whose ends only decoding them finds.
enum class Kind { kGzip, kZstd, kMembers };

// All `n` bytes at `at`, or false.
[[maybe_unused]] bool ReadAt(int fd, unsigned char* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += static_cast<std::uint64_t>(r);
  }
  return true;
}

// The file's bytes for the scan of its frames' headers, read ahead a MiB
// at a time: one pread per header would cost a system call per frame.
class Headers {
 public:
  explicit Headers(int fd) : fd_(fd), buffer_(kAhead) {}
  // All `n` bytes at `at`, or false.
  bool Get(unsigned char* p, std::size_t n, std::uint64_t at) {
    if (at < at_ || at + n > at_ + size_) {
      if (n > buffer_.size()) buffer_.resize(n);
      at_ = at;
      size_ = 0;
      for (;;) {
        ssize_t r = pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        size_ = static_cast<std::size_t>(r);
        break;
      }
      if (n > size_) return false;
    }
    std::memcpy(p, buffer_.data() + (at - at_), n);
    return true;
  }

 private:
  static constexpr std::size_t kAhead = std::size_t{1} << 20;
  int fd_;
  std::vector<unsigned char> buffer_;
  std::uint64_t at_ = 0;
  std::size_t size_ = 0;
};

// The first offset at or after `from` where a gzip member may begin (its
// magic, deflate, no reserved flag), or `size`: where a guess of the next
// member's start is made.
std::uint64_t MemberCandidate(int fd, std::uint64_t from, std::uint64_t size) {
  constexpr std::size_t kScan = std::size_t{64} << 10;  // most members begin within a few KiB of `from`
  std::vector<unsigned char> buffer(kScan + 3);
  for (std::uint64_t at = from; at < size; at += kScan) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kScan + 3, size - at));
    if (n < 4 || !ReadAt(fd, buffer.data(), n, at)) break;
    unsigned char const* p = buffer.data();
    unsigned char const* end = p + n - 3;
    while ((p = static_cast<unsigned char const*>(std::memchr(p, 0x1f, static_cast<std::size_t>(end - p)))) !=
           nullptr) {
      if (p[1] == 0x8b && p[2] == 8 && (p[3] & 0xe0) == 0) return at + static_cast<std::uint64_t>(p - buffer.data());
      if (++p >= end) break;
    }
  }
  return size;
}

std::uint32_t Le32(unsigned char const* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The end of the zstd frame (or skippable frame) at `at`, from its header and
// its blocks' headers; 0 when there is none that ends by `size`.
std::uint64_t ZstdFrameEnd(Headers& file, std::uint64_t at, std::uint64_t size) {
  unsigned char h[8];
  if (size - at < 8 || !file.Get(h, 8, at)) return 0;
  std::uint32_t magic = Le32(h);
  if ((magic & 0xfffffff0u) == 0x184d2a50u) {
    std::uint64_t end = at + 8 + Le32(h + 4);
    return end <= size ? end : 0;
  }
  if (magic != 0xfd2fb528u) return 0;
  unsigned fhd = h[4];
  if ((fhd & 0x08) != 0) return 0;  // reserved bit
  bool single = (fhd >> 5 & 1) != 0;
  constexpr unsigned kDictionary[] = {0, 1, 2, 4};
  constexpr unsigned kContentSize[] = {0, 2, 4, 8};
  unsigned fcs = kContentSize[fhd >> 6];
  if (fcs == 0 && single) fcs = 1;
  std::uint64_t pos = at + 5 + (single ? 0 : 1) + kDictionary[fhd & 3] + fcs;
  for (;;) {
    unsigned char b[3];
    if (pos > size || size - pos < 3 || !file.Get(b, 3, pos)) return 0;
    std::uint32_t block = b[0] | static_cast<std::uint32_t>(b[1]) << 8 | static_cast<std::uint32_t>(b[2]) << 16;
    unsigned type = block >> 1 & 3;
    if (type == 3) return 0;
    pos += 3 + (type == 1 ? 1 : block >> 3);
    if ((block & 1) != 0) break;
  }
  if ((fhd & 0x04) != 0) pos += 4;  // content checksum
  return pos <= size ? pos : 0;
}

// The end of the BGZF member at `at` (a gzip member whose extra field "BC"
// gives its size); 0 when there is none that ends by `size`.
std::uint64_t BgzfMemberEnd(Headers& file, std::uint64_t at, std::uint64_t size) {
  unsigned char h[18];
  if (size - at < 18 || !file.Get(h, 18, at)) return 0;
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 4) == 0) return 0;
  std::size_t xlen = h[10] | static_cast<std::size_t>(h[11]) << 8;
  std::vector<unsigned char> extra(xlen);
  if (size - at - 12 < xlen || !file.Get(extra.data(), xlen, at + 12)) return 0;
  for (std::size_t i = 0; i + 4 <= xlen;) {
    std::size_t length = extra[i + 2] | static_cast<std::size_t>(extra[i + 3]) << 8;
    if (extra[i] == 'B' && extra[i + 1] == 'C' && length == 2 && i + 6 <= xlen) {
      std::uint64_t end = at + 1 + (extra[i + 4] | static_cast<std::uint64_t>(extra[i + 5]) << 8);
      return end > at + 12 + xlen && end <= size ? end : 0;
    }
    i += 4 + length;
  }
  return 0;
}

// The size of the BGZF member at the start of `p`'s `n` bytes (from its
// extra field "BC"), or 0 when there is none.
[[maybe_unused]] std::size_t BgzfMemberSize(unsigned char const* p, std::size_t n) {
  if (n < 18 || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & 4) == 0) return 0;
  std::size_t xlen = p[10] | static_cast<std::size_t>(p[11]) << 8;
  if (n - 12 < xlen) return 0;
  unsigned char const* extra = p + 12;
  for (std::size_t i = 0; i + 4 <= xlen;) {
    std::size_t length = extra[i + 2] | static_cast<std::size_t>(extra[i + 3]) << 8;
    if (extra[i] == 'B' && extra[i + 1] == 'C' && length == 2 && i + 6 <= xlen) {
      std::size_t size = 1 + (extra[i + 4] | static_cast<std::size_t>(extra[i + 5]) << 8);
      return size > 12 + xlen + 8 && size <= n ? size : 0;
    }
    i += 4 + length;
  }
  return 0;
}

// What a worker keeps from piece to piece.
struct Scratch {
  std::unique_ptr<unsigned char[]> in{new unsigned char[kInChunk]};
#if RECSPLIT_HAVE_DEFLATE
  std::vector<unsigned char> piece;  // a BGZF piece's compressed bytes
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> deflate{
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor};
#endif
};

// Decoded bytes: the first `size` of kOutChunk.
struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
};

struct Piece {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Where its decoding stopped: `end` for frames found from their headers;
  // for members, the end of the first member that reaches `end`.
  std::uint64_t stop = 0;
  bool dropped = false;      // plain members: a guess that the members before it ran past
  std::deque<Chunk> chunks;  // decoded, not yet served
  std::size_t buffered = 0;  // bytes in chunks
  bool done = false;
  bool failed = false;  // did not decode cleanly into whole frames ending at `end`
};

class FramedDecoder final : public Decoder {
 public:
  FramedDecoder(char const* compression, Kind kind, int fd, std::uint64_t size, std::string name, unsigned threads)
      : compression_(compression),
        kind_(kind),
        fd_(fd),
        size_(size),
        name_(std::move(name)),
        limit_(threads + 2),
        headers_(fd) {
    nextEnd_ = kind_ == Kind::kMembers ? size_ : FrameEnd(0);
    framed_ = kind_ != Kind::kMembers && nextEnd_ != 0;
  }
  ~FramedDecoder() override { Stop(); }

  // Whether the file holds more than one piece: otherwise the sequential
  // decoder is the better reader.
  bool Worthwhile() {
    if (nextEnd_ == 0) return false;
    Piece first;
    if (!NextPiece(first)) return false;
    bool more = first.end < size_ && (nextEnd_ != 0 || kind_ == Kind::kMembers);
    first_ = std::move(first);
    return more;
  }

  // Whether the file begins with a frame found from its header.
  bool Framed() const { return framed_; }

  void Start(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
  }

  std::size_t Read(char* out, std::size_t n) override {
    for (;;) {
      if (fallback_) return fallback_->Read(out, n);
      if (served_ < current_.size) {
        std::size_t k = std::min(n, current_.size - served_);
        std::memcpy(out, current_.data.get() + served_, k);
        served_ += k;
        delivered_ += k;
        return k;
      }
      std::unique_lock<std::mutex> lock(m_);
      if (window_.empty()) {
        if (scanDone_ && kind_ == Kind::kMembers && expected_ < size_) {
          // The last guesses were dropped: the pieces begin again where
          // the members served end.
          scanned_ = expected_;
          scanDone_ = false;
          space_.notify_all();
          continue;
        }
        if (!scanDone_) {
          ready_.wait(lock);
          continue;
        }
        std::uint64_t tail = tail_;
        lock.unlock();
        if (tail >= size_) return 0;
        FallBack(tail, 0);
        continue;
      }
      Piece& p = *window_.front();
      if (p.begin != expected_) {
        // Plain members: a guess of where one begins that the members
        // before it ran past is dropped; when no guess is where they ended,
        // the pieces begin again from there.
        if (p.begin < expected_) {
          p.dropped = true;
          window_.pop_front();
        } else {
          for (auto& q : window_) q->dropped = true;
          window_.clear();
          scanned_ = expected_;
          scanDone_ = false;
        }
        space_.notify_all();
        continue;
      }
      if (!p.chunks.empty()) {
        if (current_.data) spare_.push_back(std::move(current_));
        current_ = std::move(p.chunks.front());
        p.chunks.pop_front();
        p.buffered -= current_.size;
        served_ = 0;
        if (p.buffered + current_.size >= kPieceCap) space_.notify_all();
        continue;
      }
      if (p.done) {
        if (p.failed) {
          // From the start: how much libzstd gives before a fault depends
          // on where its calls began.
          lock.unlock();
          FallBack(0, delivered_);
          continue;
        }
        expected_ = p.stop;
        window_.pop_front();
        space_.notify_all();
        continue;
      }
      ready_.wait(lock);
    }
  }

  unsigned Threads() const override { return static_cast<unsigned>(limit_ - 2); }

  bool Pending() const override {
    if (fallback_) return fallback_->Pending();
    if (served_ < current_.size) return true;
    std::lock_guard<std::mutex> lock(m_);
    return !window_.empty() && (!window_.front()->chunks.empty() || window_.front()->done);
  }

 private:
  std::uint64_t FrameEnd(std::uint64_t at) {
    return kind_ == Kind::kZstd ? ZstdFrameEnd(headers_, at, size_) : BgzfMemberEnd(headers_, at, size_);
  }

  // The next piece of whole frames, each followed by another frame or the
  // end of the file (the last frame before bytes that are not one is left
  // to the sequential decoder). False when there is none; tail_ is then
  // where the sequential decoder begins.
  bool NextPiece(Piece& piece) {
    piece.begin = piece.end = scanned_;
    if (kind_ == Kind::kMembers) {
      if (scanned_ >= size_) {
        tail_ = size_;
        return false;
      }
      piece.end = MemberCandidate(fd_, std::min(size_, scanned_ + kPieceTarget), size_);
      scanned_ = piece.end;
      return true;
    }
    while (nextEnd_ != 0 && piece.end - piece.begin < kPieceTarget) {
      std::uint64_t after = nextEnd_ < size_ ? FrameEnd(nextEnd_) : 0;
      if (nextEnd_ < size_ && after == 0) break;  // the frame ending at nextEnd_ is followed by something else
      piece.end = nextEnd_;
      nextEnd_ = after;
    }
    scanned_ = piece.end;
    if (piece.end == piece.begin) {
      tail_ = scanned_;
      nextEnd_ = 0;
      return false;
    }
    return true;
  }

  void Work() {
    std::unique_ptr<Scratch> scratch;  // made on the first piece, where a failed allocation is caught
    std::unique_lock<std::mutex> lock(m_);
    while (!stop_) {
      if (scanDone_) {  // until the pieces begin again, or the end
        space_.wait(lock);
        continue;
      }
      if (window_.size() >= limit_) {
        space_.wait(lock);
        continue;
      }
      auto piece = std::make_shared<Piece>();
      if (first_) {
        *piece = std::move(*first_);
        first_.reset();
      } else if (!NextPiece(*piece)) {
        scanDone_ = true;
        ready_.notify_one();
        return;
      }
      window_.push_back(piece);
      lock.unlock();
      bool clean = false;
      try {
        if (!scratch) scratch = std::make_unique<Scratch>();
        clean = Decode(*piece, *scratch);
      } catch (std::bad_alloc const&) {
        clean = false;  // the sequential decoder says what is missing
      }
      lock.lock();
      piece->failed = !clean;
      piece->done = true;
      ready_.notify_one();
    }
  }

  // Hands the first `used` bytes of `chunk` to the reader, waiting while
  // the piece holds its share.
  bool Hand(Piece& piece, Chunk& chunk, std::size_t& used) {
    chunk.size = used;
    std::unique_lock<std::mutex> lock(m_);
    space_.wait(lock, [&] { return stop_ || piece.dropped || piece.buffered < kPieceCap; });
    if (stop_ || piece.dropped) return false;
    piece.buffered += chunk.size;
    piece.chunks.push_back(std::move(chunk));
    ready_.notify_one();
    chunk = NewChunk();
    used = 0;
    return true;
  }

  // A chunk from those served, or a new one. Under the lock.
  Chunk NewChunk() {
    Chunk chunk;
    if (spare_.empty()) {
      chunk.data.reset(new char[kOutChunk]);
    } else {
      chunk = std::move(spare_.back());
      spare_.pop_back();
    }
    return chunk;
  }

  bool Decode(Piece& piece, Scratch& scratch) {
    unsigned char* in = scratch.in.get();
    Chunk out;
    {
      std::lock_guard<std::mutex> lock(m_);
      out = NewChunk();
    }
    std::size_t used = 0;
    piece.stop = piece.end;
    bool clean = kind_ == Kind::kZstd   ? DecodeZstd(piece, in, out, used)
                 : kind_ == Kind::kGzip ? DecodeBgzf(piece, scratch, out, used)
                                        : DecodeMembers(piece, in, out, used);
    if (clean && used > 0) clean = Hand(piece, out, used);
    return clean;
  }

#if NEWLINE_HAVE_ZSTD
  bool DecodeZstd(Piece& piece, unsigned char* in, Chunk& out, std::size_t& used) {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> z(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!z) return false;
    std::size_t r = 0;
    for (std::uint64_t at = piece.begin; at < piece.end;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kInChunk, piece.end - at));
      if (!ReadAt(fd_, in, n, at)) return false;
      at += n;
      ZSTD_inBuffer i{in, n, 0};
      while (i.pos < i.size) {
        ZSTD_outBuffer o{out.data.get(), kOutChunk, used};
        r = ZSTD_decompressStream(z.get(), &o, &i);
        if (ZSTD_isError(r)) return false;
        used = o.pos;
        if (used == kOutChunk && !Hand(piece, out, used)) return false;
      }
      if (stop_) return false;
    }
    // What the last frame still holds; it must end with the piece.
    while (r != 0) {
      ZSTD_inBuffer i{nullptr, 0, 0};
      ZSTD_outBuffer o{out.data.get(), kOutChunk, used};
      r = ZSTD_decompressStream(z.get(), &o, &i);
      if (ZSTD_isError(r) || o.pos == used) return false;
      used = o.pos;
      if (used == kOutChunk && !Hand(piece, out, used)) return false;
    }
    return true;
  }
#else
  bool DecodeZstd(Piece&, unsigned char*, Chunk&, std::size_t&) { return false; }
#endif

  // BGZF members, each decoded at once by libdeflate into its place in the
  // chunk (a member's trailer gives its decoded size, at most 64 KiB). From
  // the first member that is not so plain (a larger one, a fault), zlib
  // decodes the rest of the piece.
  bool DecodeBgzf(Piece& piece, Scratch& scratch, Chunk& out, std::size_t& used) {
    std::uint64_t at = piece.begin;
#if RECSPLIT_HAVE_DEFLATE
    if (scratch.deflate) {
      std::size_t const n = static_cast<std::size_t>(piece.end - piece.begin);
      scratch.piece.resize(n);
      if (!ReadAt(fd_, scratch.piece.data(), n, piece.begin)) return false;
      unsigned char const* p = scratch.piece.data();
      std::size_t done = 0;
      while (done < n && !stop_) {
        std::size_t const member = BgzfMemberSize(p + done, n - done);
        if (member == 0) break;
        std::size_t const isize = Le32(p + done + member - 4);
        if (isize > kBgzfMaxSize) break;
        if (kOutChunk - used < isize && !Hand(piece, out, used)) return false;
        std::size_t consumed = 0;
        if (libdeflate_gzip_decompress_ex(scratch.deflate.get(), p + done, member, out.data.get() + used, isize,
                                          &consumed, nullptr) != LIBDEFLATE_SUCCESS ||
            consumed != member) {
          break;
        }
        used += isize;
        done += member;
      }
      if (stop_) return false;
      if (done == n) return true;
      at += done;
    }
#endif
    return DecodeGzip(piece, at, scratch.in.get(), out, used);
  }

#if NEWLINE_HAVE_ZLIB
  // The members from `from` to the piece's end.
  bool DecodeGzip(Piece& piece, std::uint64_t from, unsigned char* in, Chunk& out, std::size_t& used) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    bool inMember = true;
    // One call of inflate into the free part of `out`; false on a fault.
    auto step = [&]() {
      z.next_out = reinterpret_cast<Bytef*>(out.data.get() + used);
      z.avail_out = static_cast<uInt>(kOutChunk - used);
      int r = inflate(&z, Z_NO_FLUSH);
      std::size_t before = used;
      used = kOutChunk - z.avail_out;
      if (r == Z_STREAM_END) {
        inMember = false;
      } else if (r != Z_OK && !(r == Z_BUF_ERROR && used > before)) {
        return false;
      }
      return used < kOutChunk || Hand(piece, out, used);
    };
    for (std::uint64_t at = from; at < piece.end;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kInChunk, piece.end - at));
      if (!ReadAt(fd_, in, n, at)) return false;
      at += n;
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
      while (z.avail_in > 0) {
        if (!inMember) {
          inflateReset(&z);
          inMember = true;
        }
        if (!step()) return false;
      }
      if (stop_) return false;
    }
    // What the last member still holds; it must end with the piece.
    while (inMember) {
      std::size_t before = used;
      if (!step() || (inMember && used == before && z.avail_out != 0)) return false;
    }
    return true;
  }

  // Members from the piece's start, up to the end of the first one that
  // reaches the piece's end (past it, into the next pieces, if need be).
  bool DecodeMembers(Piece& piece, unsigned char* in, Chunk& out, std::size_t& used) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    for (std::uint64_t at = piece.begin;;) {  // at: the next compressed byte to read
      if (z.avail_in == 0) {
        if (at >= size_ || stop_) return false;  // cut inside a member
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kInChunk, size_ - at));
        if (!ReadAt(fd_, in, n, at)) return false;
        at += n;
        z.next_in = in;
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data.get() + used);
      z.avail_out = static_cast<uInt>(kOutChunk - used);
      int r = inflate(&z, Z_NO_FLUSH);
      used = kOutChunk - z.avail_out;
      if (r == Z_STREAM_END) {
        std::uint64_t const member = at - z.avail_in;  // where this member ends
        if (member >= piece.end) {
          piece.stop = member;
          return true;
        }
        inflateReset(&z);  // what follows must be a member too
      } else if (r != Z_OK) {
        return false;
      }
      if (used == kOutChunk && !Hand(piece, out, used)) return false;
    }
  }
#else
  bool DecodeGzip(Piece&, std::uint64_t, unsigned char*, Chunk&, std::size_t&) { return false; }
  bool DecodeMembers(Piece&, unsigned char*, Chunk&, std::size_t&) { return false; }
#endif

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      ready_.notify_all();
      space_.notify_all();
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  // The sequential decoder from `at` (the start of a frame), past the
  // `skip` decoded bytes already served.
  void FallBack(std::uint64_t at, std::uint64_t skip) {
    Stop();
    if (lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) throw IoFailure(name_, errno);
    fallback_ = MakeDecoder(compression_, fd_, name_, std::string());
    std::vector<char> scratch(kOutChunk);
    while (skip > 0) {
      std::size_t n =
          fallback_->Read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(skip, kOutChunk)));
      if (n == 0) break;
      skip -= n;
    }
  }

  char const* compression_;
  Kind kind_;
  int fd_;
  std::uint64_t size_;
  std::string name_;
  std::size_t limit_;
  Headers headers_;  // under m_

  mutable std::mutex m_;
  std::condition_variable ready_;              // the reader waits for bytes
  std::condition_variable space_;              // the workers wait for room in the window or their piece
  std::deque<std::shared_ptr<Piece>> window_;  // pieces in file order, the first one being served
  std::vector<std::thread> workers_;
  bool stop_ = false;
  bool scanDone_ = false;
  std::uint64_t scanned_ = 0;   // where the next piece begins
  std::uint64_t nextEnd_ = 0;   // end of the frame at scanned_, 0 when it is not one
  std::uint64_t tail_ = 0;      // where the sequential decoder takes over, once scanDone_
  std::uint64_t expected_ = 0;  // where the next piece served must begin
  bool framed_ = false;
  std::optional<Piece> first_;

  std::vector<Chunk> spare_;  // chunks served, for reuse

  Chunk current_;  // the chunk being served
  std::size_t served_ = 0;
  std::uint64_t delivered_ = 0;  // bytes served
  std::unique_ptr<Decoder> fallback_;
};

}  // namespace

std::unique_ptr<Decoder> MakeFramedDecoder(char const* compression, int fd, std::uint64_t size, std::string const& name,
                                           unsigned threads) {
  std::string kind = compression;
  Kind k;
  if (kind == "zstd") {
#if !NEWLINE_HAVE_ZSTD
    return nullptr;
#endif
    k = Kind::kZstd;
  } else if (kind == "gzip") {
#if !NEWLINE_HAVE_ZLIB
    return nullptr;
#endif
    k = Kind::kGzip;
  } else {
    return nullptr;
  }
  if (threads < 2) return nullptr;
  auto decoder = std::make_unique<FramedDecoder>(compression, k, fd, size, name, threads);
  if (!decoder->Worthwhile()) {
    if (k != Kind::kGzip || decoder->Framed()) return nullptr;
    // Not BGZF: plain members, at guesses of where they begin.
    decoder = std::make_unique<FramedDecoder>(compression, Kind::kMembers, fd, size, name, threads);
    if (!decoder->Worthwhile()) return nullptr;
  }
  decoder->Start(threads);
  return decoder;
}

}  // namespace recsplit
