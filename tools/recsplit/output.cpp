#include "output.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "errors.h"
#include "input.h"
#include "signals.h"

namespace recsplit {

Writer::Writer(int fd, std::string name, std::size_t capacity)
    : fd_(fd), name_(std::move(name)), buffer_(new char[capacity]), capacity_(capacity) {}

void Writer::WriteAll(char const* p, std::size_t n) {
  // After a failed write the output's end is unknown: nothing more is written.
  if (error_ != 0) throw IoFailure(name_, error_);
  while (n > 0) {
    ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;  // the lines already begun are finished first
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd_, POLLOUT, 0};
        poll(&wait, 1, -1);
        continue;
      }
      if (errno == EPIPE) {
        // SIGPIPE was ignored or blocked: end the way an unhandled one would.
        DieOf(SIGPIPE);
      }
      error_ = errno;
      throw IoFailure(name_, error_);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Writer::Flush() {
  std::size_t n = complete_;
  if (n == 0) return;
  WriteAll(buffer_.get(), n);
  std::memmove(buffer_.get(), buffer_.get() + n, used_ - n);
  used_ -= n;
  complete_ = 0;
}

void Writer::Spill() {
  Flush();
  if (used_ < capacity_) return;
  // One line fills the buffer: it goes out in pieces.
  std::size_t n = used_;
  used_ = 0;
  WriteAll(buffer_.get(), n);
}

void Writer::Append(char const* p, std::size_t n) {
  if (n > capacity_ - used_) {
    Flush();
    if (n > capacity_ - used_) {  // a line longer than the buffer
      std::size_t begun = used_;
      used_ = 0;
      WriteAll(buffer_.get(), begun);
      WriteAll(p, n);
      return;
    }
  }
  std::memcpy(buffer_.get() + used_, p, n);
  used_ += n;
}

void Writer::AppendFlattened(char const* p, std::size_t n) {
  __m128i const lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), space = _mm_set1_epi8(' ');
  while (n > 0) {
    if (used_ == capacity_) Spill();
    std::size_t take = std::min(n, capacity_ - used_);
    char* out = buffer_.get() + used_;
    std::size_t i = 0;
    for (; i + 16 <= take; i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
      __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
      v = _mm_or_si128(_mm_andnot_si128(breaks, v), _mm_and_si128(breaks, space));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    }
    for (; i < take; ++i) out[i] = p[i] == '\n' || p[i] == '\r' ? ' ' : p[i];
    used_ += take;
    p += take;
    n -= take;
  }
}

void Writer::AppendNumber(std::uint64_t value) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, value);
  Append(digits, static_cast<std::size_t>(r.ptr - digits));
}

bool ChunkPlanner::BeginsChunk(std::uint64_t offset) {
  using Wide = unsigned __int128;
  if (first_) {  // the first chunk holds at least the first record
    first_ = false;
    return false;
  }
  if (next_ >= parts_) return false;
  if (Wide{offset} * parts_ < Wide{next_} * size_) return false;
  do ++next_;
  while (next_ < parts_ && Wide{offset} * parts_ >= Wide{next_} * size_);
  return true;
}

namespace {

class PrintSink final : public RecordSink {
 public:
  explicit PrintSink(Writer& out) : out_(out) {}
  void Record(std::uint64_t, char const* p, std::size_t n) override {
    out_.AppendFlattened(p, n);
    out_.EndLine();
  }
  void Finish(std::uint64_t) override {}
  void Flush() override { out_.Flush(); }

 private:
  Writer& out_;
};

class CountSink final : public RecordSink {
 public:
  explicit CountSink(Writer& out) : out_(out) {}
  void Record(std::uint64_t, char const*, std::size_t) override { ++count_; }
  void Finish(std::uint64_t) override { Write(); }
  void Stop() override { Write(); }  // the records before the malformed byte
  void Flush() override {}

 private:
  void Write() {
    out_.AppendNumber(count_);
    out_.EndLine();
  }
  Writer& out_;
  std::uint64_t count_ = 0;
};

class OffsetsSink final : public RecordSink {
 public:
  explicit OffsetsSink(Writer& out) : out_(out) {}
  void Record(std::uint64_t offset, char const*, std::size_t n) override {
    out_.AppendNumber(offset);
    out_.Put('\t');
    out_.AppendNumber(n);
    out_.EndLine();
  }
  void Finish(std::uint64_t) override {}
  void Flush() override { out_.Flush(); }

 private:
  Writer& out_;
};

class ChunksSink final : public RecordSink {
 public:
  ChunksSink(Writer& out, std::uint64_t parts, std::uint64_t size) : out_(out), planner_(parts, size) {}
  void Record(std::uint64_t offset, char const*, std::size_t) override {
    if (!planner_.BeginsChunk(offset)) return;
    Write(offset);
  }
  void Finish(std::uint64_t inputSize) override {
    if (inputSize > start_) Write(inputSize);
  }
  void Flush() override { out_.Flush(); }

 private:
  void Write(std::uint64_t end) {
    out_.AppendNumber(start_);
    out_.Put('\t');
    out_.AppendNumber(end - start_);
    out_.EndLine();
    start_ = end;
  }
  Writer& out_;
  ChunkPlanner planner_;
  std::uint64_t start_ = 0;
};

// The parts of --split. Each is written under a temporary name beside it
// and renamed into place once complete, so a file under a part's name is
// always a whole part. A failed run leaves the part it was writing, with its
// complete records, as PREFIXnn.partial (removed when writing it failed); an
// interrupted run removes it. Parts after it are not created.
class SplitSink final : public RecordSink {
 public:
  SplitSink(std::string prefix, std::uint64_t parts, std::uint64_t size, Input const& in)
      : prefix_(std::move(prefix)), parts_(parts), planner_(parts, size), in_(in) {
    std::uint64_t last = parts - 1;
    for (width_ = 1; last >= 10; last /= 10) ++width_;
    if (width_ < 2) width_ = 2;
    // Nothing is created before every name is known not to be the input.
    for (std::uint64_t i = 0; i < parts_; ++i) RefuseInput(Name(i));
    Begin(0);
  }
  ~SplitSink() override { Discard(); }
  void Record(std::uint64_t offset, char const* p, std::size_t n) override {
    if (planner_.BeginsChunk(offset)) {
      Commit(Name(index_));
      Begin(++index_);
    }
    out_->AppendFlattened(p, n);
    out_->EndLine();
  }
  void Finish(std::uint64_t) override {
    Commit(Name(index_));
    // Empty parts, so that a finished run always leaves N files.
    while (++index_ < parts_) {
      Begin(index_);
      Commit(Name(index_));
    }
  }
  void Stop() override { Fail(); }
  void Fail() override {
    if (!out_) return;
    try {
      Commit(Name(index_) + ".partial");
    } catch (Failure const&) {
      Discard();
    }
  }
  void Interrupt() override { Discard(); }
  void Flush() override {
    if (out_) out_->Flush();
  }

 private:
  std::string Name(std::uint64_t i) const {
    std::string digits = std::to_string(i);
    return prefix_ + std::string(width_ > digits.size() ? width_ - digits.size() : 0, '0') + digits;
  }
  void RefuseInput(std::string const& name) const {
    struct stat st {};
    if (stat(name.c_str(), &st) == 0 && in_.IsFile(st.st_dev, st.st_ino))
      throw Failure{kExitIo, name + ": is the input file; it would be overwritten (nothing was written)"};
  }
  // A new temporary file for part `i`: a hidden name in the part's directory.
  void Begin(std::uint64_t i) {
    std::string name = Name(i);
    std::size_t slash = name.rfind('/');
    std::size_t base = slash == std::string::npos ? 0 : slash + 1;
    for (unsigned attempt = 0;; ++attempt) {
      temp_ = name.substr(0, base) + "." + name.substr(base) + ".tmp" + std::to_string(getpid()) + "-" +
              std::to_string(attempt);
      int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        try {
          out_ = std::make_unique<Writer>(fd, name);
        } catch (...) {
          Discard();
          throw;
        }
        return;
      }
      if (errno != EEXIST || attempt > 100) {
        int error = errno;
        temp_.clear();
        throw IoFailure(name, error);
      }
    }
  }
  // Writes out the part in progress and renames it to `name`.
  void Commit(std::string const& name) {
    out_->Flush();
    int fd = fd_;
    fd_ = -1;
    out_.reset();
    if (close(fd) != 0) throw IoFailure(name, errno);
    RefuseInput(name);
    if (rename(temp_.c_str(), name.c_str()) != 0) throw IoFailure(name, errno);
    temp_.clear();
  }
  // Removes the part in progress.
  void Discard() {
    out_.reset();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
  }

  std::string prefix_;
  std::uint64_t parts_;
  ChunkPlanner planner_;
  Input const& in_;
  std::size_t width_ = 2;
  std::uint64_t index_ = 0;
  std::unique_ptr<Writer> out_;
  int fd_ = -1;
  std::string temp_;  // the part in progress, empty when none
};

}  // namespace

std::unique_ptr<RecordSink> MakeSink(Options const& options, Writer& out, std::uint64_t inputSize, Input const& in) {
  switch (options.mode) {
    case Mode::Count: return std::make_unique<CountSink>(out);
    case Mode::Offsets: return std::make_unique<OffsetsSink>(out);
    case Mode::Chunks: return std::make_unique<ChunksSink>(out, options.parts, inputSize);
    case Mode::Split: return std::make_unique<SplitSink>(options.prefix, options.parts, inputSize, in);
    case Mode::Print: break;
  }
  return std::make_unique<PrintSink>(out);
}

}  // namespace recsplit
