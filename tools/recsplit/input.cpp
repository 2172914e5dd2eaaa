#include "input.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decompress.h"
#include "errors.h"
#include "framed.h"

namespace recsplit {
namespace {

constexpr int kPipeSize = 1 << 20;

// Regular files up to this size are mapped with MAP_POPULATE.
constexpr off_t kPopulateLimit = off_t{64} << 20;

std::uint64_t CountLineFeeds(char const* p, std::size_t n) {
  std::uint64_t count = 0;
  __m128i const lf = _mm_set1_epi8('\n');
  std::size_t i = 0;
  // 64 bytes at a time into byte counters (a match is -1: subtracted), which
  // reach at most 4 * 63 before they are summed.
  while (n - i >= 64) {
    __m128i counters = _mm_setzero_si128();
    for (int k = 0; k < 63 && n - i >= 64; ++k, i += 64) {
      for (int j = 0; j < 4; ++j)
        counters = _mm_sub_epi8(counters,
                                _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i + 16 * j)), lf));
    }
    __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
    count += static_cast<unsigned>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

}  // namespace

Block::Block(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {
  // Reserved lazily: a large --buffer-size costs only the pages it fills.
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (size_ >= (std::size_t{2} << 20)) madvise(p, size_, MADV_HUGEPAGE);
  data_ = static_cast<char*>(p);
}

bool Block::Grow(std::size_t size) {
  void* p = mremap(data_, size_, size, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  size_ = size;
  if (size_ >= (std::size_t{2} << 20)) madvise(p, size_, MADV_HUGEPAGE);
  return true;
}

Block::~Block() {
  if (data_ != nullptr) munmap(data_, size_);
}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
  }
  return *this;
}

Failure IoFailure(std::string const& name, int error) { return {kExitIo, name + ": " + std::strerror(error)}; }

Input::Input(std::string const& name, Settings const& settings) { Open(name, settings); }

Input::~Input() {
  if (mapped_) {
    UnguardMapping();
    munmap(data_, size_);
  }
  if (ownFd_) close(fd_);
}

void Input::Open(std::string const& name, Settings const& settings) {
  if (name == "-") {
    name_ = "standard input";
    fd_ = STDIN_FILENO;
  } else {
    name_ = name;
    fd_ = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw IoFailure(name_, errno);
    ownFd_ = true;
  }
  struct stat st {};
  if (fstat(fd_, &st) != 0) throw IoFailure(name_, errno);
  if (S_ISDIR(st.st_mode)) throw IoFailure(name_, EISDIR);
  regular_ = S_ISREG(st.st_mode);
  // A larger pipe: the writer blocks, and both sides switch, once a MiB
  // rather than every 64 KiB. Only a request: the system may refuse it.
  if (S_ISFIFO(st.st_mode)) static_cast<void>(fcntl(fd_, F_SETPIPE_SZ, kPipeSize));
  decodeThreads_ = settings.decodeThreads;
  Sniff();  // compressed input is read as a stream of its decompressed bytes
  // A regular file of size 0 may still deliver bytes (files of /proc).
  if ((!regular_ || st.st_size == 0) && settings.needSize) {
    Spool();
    if (fstat(fd_, &st) != 0) throw IoFailure(name_, errno);
    regular_ = true;
  }
  // Standard input may be a file that is already partly read: the input is
  // what follows the file offset.
  off_t start = regular_ ? lseek(fd_, 0, SEEK_CUR) : 0;
  if (start < 0 || start > st.st_size) start = st.st_size;
  if (regular_ && (st.st_size > 0 || settings.needSize)) {
    sizeKnown_ = true;
    size0_ = static_cast<std::uint64_t>(st.st_size - start);
  }
  if (regular_ && settings.mapRegularFiles && st.st_size > 0 && start == 0) {
    // Small files are read in at once; a large one (maybe larger than
    // memory) is paged in as the scan reaches it, with read-ahead.
    int populate = st.st_size <= kPopulateLimit ? MAP_POPULATE : 0;
    void* m = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | populate, fd_, 0);
    if (m != MAP_FAILED) {
      madvise(m, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);
      mapped_ = true;
      eof_ = true;
      data_ = static_cast<char*>(m);
      size_ = static_cast<std::size_t>(st.st_size);
      GuardMapping(data_, size_);
      return;
    }
  }
  capacity_ = std::max<std::size_t>(settings.bufferSize, 1);
  buffer_ = Block(capacity_);
  data_ = buffer_.get();
}

// Copies the whole input into an unnamed temporary file and reads that.
void Input::Spool() {
  char const* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  int tmp = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (tmp < 0) {
    std::string pattern = std::string(dir) + "/recsplit-XXXXXX";
    tmp = mkostemp(pattern.data(), O_CLOEXEC);
    if (tmp < 0) throw IoFailure(std::string("temporary file in ") + dir, errno);
    unlink(pattern.c_str());
  }
  std::unique_ptr<char[]> chunk(new char[std::size_t{1} << 20]);
  for (;;) {
    ssize_t n = ReadSome(chunk.get(), std::size_t{1} << 20);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (errno != EINTR) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, -1);
      }
      if (PendingSignal() != 0) close(tmp);
      CheckInterrupt();
      continue;
    }
    if (n < 0) {
      int error = errno;
      close(tmp);
      throw IoFailure(name_, error);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(tmp, chunk.get() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (PendingSignal() != 0) close(tmp);
        CheckInterrupt();
        continue;
      }
      if (w < 0) {
        int error = errno;
        close(tmp);
        throw IoFailure(std::string("temporary file in ") + dir, error);
      }
      done += w;
    }
  }
  if (lseek(tmp, 0, SEEK_SET) != 0) {
    int error = errno;
    close(tmp);
    throw IoFailure(std::string("temporary file in ") + dir, error);
  }
  if (ownFd_) close(fd_);
  fd_ = tmp;
  ownFd_ = true;
  decoder_.reset();
}

// Reads the first bytes, up to where they tell whether a compressed stream
// begins (a regular file is read in place, a pipe into head_).
void Input::Sniff() {
  std::string head;
  bool more = true;
  off_t at = regular_ ? lseek(fd_, 0, SEEK_CUR) : 0;
  while (more && head.size() < 8) {
    char byte[8];
    std::size_t want = regular_ ? sizeof byte : 1;
    ssize_t n = regular_ ? pread(fd_, byte, want, at + static_cast<off_t>(head.size())) : read(fd_, byte, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n < 0) throw IoFailure(name_, errno);
    if (n == 0) break;
    head.append(byte, static_cast<std::size_t>(n));
    CompressionOf(head, more);
  }
  char const* compression = CompressionOf(head, more);
  if (compression == nullptr) {
    if (!regular_) head_ = std::move(head);
    return;
  }
  if (regular_ && lseek(fd_, at, SEEK_SET) < 0) throw IoFailure(name_, errno);
  struct stat st {};
  if (regular_ && at == 0 && decodeThreads_ > 1 && fstat(fd_, &st) == 0)
    decoder_ = MakeFramedDecoder(compression, fd_, static_cast<std::uint64_t>(st.st_size), name_, decodeThreads_);
  if (!decoder_)
    decoder_ = MakeDecoder(compression, fd_, name_, regular_ ? std::string() : std::move(head), decodeThreads_);
  regular_ = false;
}

ssize_t Input::ReadSome(char* p, std::size_t n) {
  if (!head_.empty()) {
    std::size_t take = std::min(n, head_.size());
    std::memcpy(p, head_.data(), take);
    head_.erase(0, take);
    return static_cast<ssize_t>(take);
  }
  if (decoder_) return static_cast<ssize_t>(decoder_->Read(p, n));
  return read(fd_, p, n);
}

unsigned Input::DecodeThreads() const { return decoder_ ? decoder_->Threads() : 1; }

bool Input::Readable() const {
  if (!head_.empty() || (decoder_ && decoder_->Pending())) return true;
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

void Input::Grow() {
  if (capacity_ > (std::size_t{1} << 62)) throw std::bad_alloc();
  std::size_t capacity = capacity_ * 2;
  // A record (or a first value) of a gigabyte doubles the buffer ten times
  // or more: moved, not copied into fresh pages each time.
  if (buffer_.get() != data_ || !buffer_.Grow(capacity)) {
    Block bigger(capacity);
    std::memcpy(bigger.get(), data_, size_);
    buffer_ = std::move(bigger);
  }
  data_ = buffer_.get();
  capacity_ = capacity;
}

void Input::Drop(char const*& keep) {
  if (mapped_) return;
  std::size_t dropped = static_cast<std::size_t>(keep - data_);
  if (dropped > 0) {
    std::uint64_t feeds = CountLineFeeds(data_, dropped);
    if (feeds > 0) {
      linesBefore_ += feeds;
      auto* last = static_cast<char const*>(memrchr(data_, '\n', dropped));
      lineStartBefore_ = base_ + static_cast<std::uint64_t>(last - data_) + 1;
    }
    std::memmove(data_, keep, size_ - dropped);
    size_ -= dropped;
    base_ += dropped;
  }
  keep = data_;
}

void Input::Reserve(std::size_t room) {
  if (mapped_) return;
  while (capacity_ - size_ < room) Grow();
}

bool Input::ReadBehind() {
  if (mapped_ || eof_ || failed_ || size_ == capacity_) return false;
  for (;;) {
    if (!regular_ && !Readable()) {
      // A short wait, so that the caller looks at its other work again.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1) <= 0) return true;
    }
    CheckInterrupt();
    ssize_t n = 0;
    try {
      n = ReadSome(data_ + size_, capacity_ - size_);
    } catch (Failure& f) {  // the decoder's: reported by the next More
      failed_ = std::make_unique<Failure>(std::move(f));
      return false;
    }
    if (n > 0) {
      size_ += static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      if (sizeKnown_ && base_ + size_ < size0_)
        failed_ = std::make_unique<Failure>(ShrankFailure(base_ + size_));
      else
        eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    failed_ = std::make_unique<Failure>(IoFailure(name_, errno));
    return false;
  }
}

bool Input::More(char const*& keep) {
  if (failed_) throw *failed_;
  if (mapped_ || eof_) return false;
  Drop(keep);
  if (size_ == capacity_) Grow();
  keep = data_;
  std::size_t kept = size_;
  std::size_t wanted = std::max<std::size_t>(kept, 1);
  std::size_t got = 0;
  while (size_ < capacity_ && got < wanted) {
    if (!regular_ && !Readable()) {
      if (got > 0 && size_ <= kIdleRescanLimit) break;
      if (idleHook_) idleHook_();
    }
    CheckInterrupt();  // one that came while the output was written
    ssize_t n = 0;
    try {
      n = ReadSome(data_ + size_, capacity_ - size_);
    } catch (Failure& f) {
      return Failed(std::move(f), got);
    }
    if (n < 0) {
      if (errno == EINTR) {
        CheckInterrupt();
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno == EINTR) CheckInterrupt();
        continue;
      }
      return Failed(IoFailure(name_, errno), got);
    }
    if (n == 0) {
      // A regular file that ends before the size it had when opened shrank
      // while it was read: what is missing cannot be told from a shorter file.
      if (sizeKnown_ && base_ + size_ < size0_) return Failed(ShrankFailure(base_ + size_), got);
      eof_ = true;
      break;
    }
    size_ += static_cast<std::size_t>(n);
    got += static_cast<std::size_t>(n);
  }
  return got > 0;
}

// A read failed after `got` bytes came: they are handed over, and the
// failure is thrown now if there are none, else by the next read.
bool Input::Failed(Failure failure, std::size_t got) {
  failed_ = std::make_unique<Failure>(std::move(failure));
  if (got == 0) throw *failed_;
  return true;
}

Failure Input::ShrankFailure(std::uint64_t at) const {
  return {kExitIo, name_ + ": the file shrank or failed while it was being read (at byte " + std::to_string(at) +
                       " of " + std::to_string(size0_) + ")"};
}

void Input::Shrank(std::uint64_t at) const { throw ShrankFailure(at); }

void Input::CheckMapping(std::uint64_t end) const {
  std::uint64_t limit = MappingFault();
  if (limit == kNoFault) return;
  struct stat st {};
  if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < limit)
    limit = static_cast<std::uint64_t>(st.st_size);
  if (end > limit) Shrank(limit);
}

std::uint64_t Input::StillThere(std::uint64_t begin, std::uint64_t end) const {
  struct stat st {};
  if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < end)
    end = std::max(begin, static_cast<std::uint64_t>(st.st_size));
  constexpr std::uint64_t kPage = 4096;
  for (std::uint64_t at = begin; at < end; at = (at | (kPage - 1)) + 1)
    static_cast<void>(*static_cast<char const volatile*>(data_ + at));
  return end;
}

void Input::CheckWhole() const {
  if (!mapped_) return;
  CheckIntact(size_);
  struct stat st {};
  if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < size_)
    Shrank(static_cast<std::uint64_t>(st.st_size));
}

LineColumn Input::Locate(std::uint64_t offset) const {
  std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(offset - base_, size_));
  std::uint64_t const end = base_ + n;
  // From the last offset located when it is still in the window and not
  // past this one, else from the window's start.
  std::size_t from = 0;
  std::uint64_t line = linesBefore_;
  std::uint64_t lineStart = lineStartBefore_;
  if (located_.valid && located_.offset >= base_ && located_.offset <= end) {
    from = static_cast<std::size_t>(located_.offset - base_);
    line = located_.lines;
    lineStart = located_.lineStart;
  }
  if (n > from) {
    line += CountLineFeeds(data_ + from, n - from);
    auto* last = static_cast<char const*>(memrchr(data_ + from, '\n', n - from));
    if (last != nullptr) lineStart = base_ + static_cast<std::uint64_t>(last - data_) + 1;
  }
  located_ = {true, end, line, lineStart};
  return {line + 1, offset - lineStart + 1};
}

}  // namespace recsplit
