#include "output.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "compact.h"
#include "errors.h"
#include "names.h"

namespace recsplit {

Writer::Writer(int fd, std::string name, std::size_t capacity)
    : fd_(fd), name_(std::move(name)), buffer_(new char[capacity]), capacity_(capacity) {}

void Writer::WriteAll(char const* p, std::size_t n) {
  if (n > 0 && beforeWrite_) beforeWrite_();
  while (n > 0) {
    ssize_t w = write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        // SIGPIPE was ignored or blocked: end the way an unhandled one would.
        signal(SIGPIPE, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(SIGPIPE);
        _exit(128 + SIGPIPE);
      }
      throw IoFailure(name_, errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Writer::Flush() {
  std::size_t n = used_;
  used_ = 0;
  WriteAll(buffer_.get(), n);
}

void Writer::Append(char const* p, std::size_t n) {
  if (n > capacity_ - used_) {
    Flush();
    if (n >= capacity_) {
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
    if (used_ == capacity_) Flush();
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
  PrintSink(Writer& out, RecordShape shape) : out_(out), shape_(shape) {}
  void Record(std::uint64_t, char const* p, std::size_t n) override { PutRecord(out_, shape_, p, n); }
  void Finish(std::uint64_t) override {}
  void Flush() override { out_.Flush(); }

 private:
  Writer& out_;
  RecordShape shape_;
};

class CountSink final : public RecordSink {
 public:
  explicit CountSink(Writer& out) : out_(out) {}
  void Record(std::uint64_t, char const*, std::size_t) override { ++count_; }
  void Finish(std::uint64_t) override { Write(); }
  void Stop() override { Write(); }
  void Flush() override {}

 private:
  void Write() {
    out_.AppendNumber(count_);
    out_.Put('\n');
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
    out_.Put('\n');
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
    out_.Put('\n');
    start_ = end;
  }
  Writer& out_;
  ChunkPlanner planner_;
  std::uint64_t start_ = 0;
};

class SplitSink final : public RecordSink {
 public:
  SplitSink(Options const& options, std::uint64_t size)
      : parts_(options.parts), planner_(options.parts, size), shape_(options) {
    FileNames names(options);
    for (std::uint64_t i = 0; i < parts_; ++i) names_.push_back(names.Next());
    // Every file exists from the start, so that there are always N of them.
    for (std::uint64_t i = 0; i < parts_; ++i) {
      std::string const& name = names_[i];
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw IoFailure(name, errno);
      if (i == 0) {
        Switch(fd, name);
      } else if (close(fd) != 0) {
        throw IoFailure(name, errno);
      }
    }
  }
  ~SplitSink() override {
    if (fd_ >= 0) close(fd_);
  }
  void Record(std::uint64_t offset, char const* p, std::size_t n) override {
    if (planner_.BeginsChunk(offset)) {
      ++index_;
      std::string const& name = names_[index_];
      int fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) throw IoFailure(name, errno);
      Switch(fd, name);
    }
    PutRecord(*out_, shape_, p, n);
  }
  void Finish(std::uint64_t) override { Switch(-1, ""); }
  void Stop() override { Switch(-1, ""); }
  void Flush() override {
    if (out_) out_->Flush();
  }

 private:
  // Finishes the current file and continues with `fd` (none when -1).
  void Switch(int fd, std::string const& name) {
    if (out_) {
      out_->Flush();
      int old = fd_;
      fd_ = -1;
      if (close(old) != 0) throw IoFailure(current_, errno);
    }
    if (fd < 0) {
      out_.reset();
      return;
    }
    out_ = std::make_unique<Writer>(fd, name);
    fd_ = fd;
    current_ = name;
  }

  std::uint64_t parts_;
  ChunkPlanner planner_;
  RecordShape shape_;
  std::vector<std::string> names_;
  std::uint64_t index_ = 0;
  std::unique_ptr<Writer> out_;
  int fd_ = -1;
  std::string current_;
};

}  // namespace

std::unique_ptr<RecordSink> MakeSink(Options const& options, Writer& out, std::uint64_t inputSize) {
  switch (options.mode) {
    case Mode::Count: return std::make_unique<CountSink>(out);
    case Mode::Offsets: return std::make_unique<OffsetsSink>(out);
    case Mode::Chunks: return std::make_unique<ChunksSink>(out, options.parts, inputSize);
    case Mode::Split: return std::make_unique<SplitSink>(options, inputSize);
    case Mode::SplitRecords: return MakeRecordSplitSink(options);
    case Mode::Print: break;
  }
  return std::make_unique<PrintSink>(out, RecordShape(options));
}

}  // namespace recsplit
