#include "output.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "compact.h"
#include "decimal.h"
#include "errors.h"
#include "filter.h"
#include "input.h"
#include "names.h"
#include "parts.h"
#include "signals.h"

namespace recsplit {

Writer::Writer(int fd, std::string name, std::size_t capacity, OnClosedPipe onClosedPipe)
    : fd_(fd), name_(std::move(name)), buffer_(new char[capacity]), capacity_(capacity), onClosedPipe_(onClosedPipe) {}

void Writer::WriteAll(char const* p, std::size_t n) {
  // After a failed write the output's end is unknown: nothing more is written.
  if (error_ != 0) throw IoFailure(name_, error_);
  if (dropping_) return;
  if (n > 0 && beforeWrite_) beforeWrite_();
  while (n > 0) {
    std::size_t take = n;
    if (int const signal = PendingSignal()) {
      // The run is interrupted: what is begun is finished while the output
      // takes it, but an output that takes nothing for a moment (its reader
      // stopped) does not hold up the end of the run. What fits in the free
      // room of a pipe goes at a time.
      constexpr int kLastWait = 200;  // milliseconds
      pollfd wait{fd_, POLLOUT, 0};
      if (poll(&wait, 1, kLastWait) <= 0 && (wait.revents & POLLOUT) == 0) {
        dropping_ = true;
        throw Interrupted{signal};
      }
      take = std::min<std::size_t>(n, PIPE_BUF);
    }
    ssize_t w = write(fd_, p, take);
    if (w < 0) {
      if (errno == EINTR) continue;  // the records already begun are finished first
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd_, POLLOUT, 0};
        poll(&wait, 1, -1);
        continue;
      }
      if (errno == EPIPE) {
        if (onClosedPipe_ == OnClosedPipe::Drop) {
          dropping_ = true;
          return;
        }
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
  // One record fills the buffer: it goes out in pieces.
  std::size_t n = used_;
  used_ = 0;
  WriteAll(buffer_.get(), n);
}

void Writer::MakeRoom(std::size_t n) {
  Flush();
  if (n <= capacity_ - used_) return;
  // The record begun fills too much of the buffer: it goes out in pieces.
  std::size_t begun = used_;
  used_ = 0;
  WriteAll(buffer_.get(), begun);
}

void Writer::Append(char const* p, std::size_t n) {
  if (n > capacity_ - used_) {
    Flush();
    if (n > capacity_ - used_) {  // a record longer than the buffer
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

void Flatten(char const* p, std::size_t n, char* out) {
  __m128i const lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), space = _mm_set1_epi8(' ');
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i));
    __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr));
    v = _mm_or_si128(_mm_andnot_si128(breaks, v), _mm_and_si128(breaks, space));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
  for (; i < n; ++i) out[i] = p[i] == '\n' || p[i] == '\r' ? ' ' : p[i];
}

void Text::Free::operator()(char* p) const { std::free(p); }

// A large buffer is aligned to and backed by huge pages where the system
// gives them on request: the threads that fill such buffers at once would
// otherwise spend much of their time faulting in (and zeroing) small pages,
// one at a time under the process's memory lock.
void Text::Grow(std::size_t n, bool exact) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  std::size_t capacity = std::max({exact ? 0 : capacity_ * 2, used_ + n, std::size_t{4096}});
  void* p = nullptr;
  if (capacity >= kHuge) {
    capacity = (capacity + kHuge - 1) / kHuge * kHuge;
    p = std::aligned_alloc(kHuge, capacity);
    if (p != nullptr) madvise(p, capacity, MADV_HUGEPAGE);  // advice only: small pages do as well
  } else {
    p = std::malloc(capacity);
  }
  if (p == nullptr) throw std::bad_alloc();
  std::unique_ptr<char, Free> bigger(static_cast<char*>(p));
  if (used_ > 0) std::memcpy(bigger.get(), bytes_.get(), used_);
  bytes_ = std::move(bigger);
  capacity_ = capacity;
}

void Text::Append(char const* p, std::size_t n) {
  std::memcpy(Room(n), p, n);
  used_ += n;
}

void Text::AppendNumber(std::uint64_t value) {
  char* at = Room(24);
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void Writer::AppendFlattened(char const* p, std::size_t n) {
  while (n > 0) {
    if (used_ == capacity_) Spill();
    std::size_t take = std::min(n, capacity_ - used_);
    Flatten(p, take, buffer_.get() + used_);
    used_ += take;
    p += take;
    n -= take;
  }
}

void Writer::AppendNumber(std::uint64_t value) {
  char* at = Room(24);  // the digits straight into the buffer
  used_ += static_cast<std::size_t>(std::to_chars(at, at + 24, value).ptr - at);
}

void Writer::AppendRecords(char const* p, std::size_t n, char terminator) {
  if (n >= capacity_ && complete_ == used_) {
    Flush();
    // Straight from the records: each write ends at the last record end in
    // its first `capacity_` bytes (a record longer than that goes out in
    // pieces, as from the buffer).
    while (n >= capacity_) {
      auto const* last = static_cast<char const*>(memrchr(p, terminator, capacity_));
      std::size_t take = last != nullptr ? static_cast<std::size_t>(last - p) + 1 : capacity_;
      WriteAll(p, take);
      p += take;
      n -= take;
    }
  }
  while (n > 0) {
    if (used_ == capacity_) Spill();
    std::size_t take = std::min(n, capacity_ - used_);
    char* at = buffer_.get() + used_;
    std::memcpy(at, p, take);
    used_ += take;
    if (auto const* last = static_cast<char const*>(memrchr(at, terminator, take)))
      complete_ = static_cast<std::size_t>(last - buffer_.get()) + 1;
    p += take;
    n -= take;
  }
}

bool ChunkPlanner::BeginsChunk(std::uint64_t offset) {
  using Wide = unsigned __int128;
  if (first_) {  // the first chunk holds at least the first record
    first_ = false;
    if (fromFirst_) base_ = std::min(offset, size_);
    return false;
  }
  if (next_ >= parts_) return false;
  Wide const at = Wide{offset - base_} * parts_, size = size_ - base_;
  if (at < next_ * size) return false;
  do ++next_;
  while (next_ < parts_ && at >= next_ * size);
  return true;
}

namespace {

class PrintSink final : public RecordSink {
 public:
  PrintSink(Writer& out, RecordShape shape) : out_(out), shape_(shape) {}
  void Record(std::uint64_t, char const* p, std::size_t n) override { PutRecord(out_, shape_, p, n); }
  void Header(char const* p, std::size_t n) override { PutRecord(out_, shape_, p, n); }
  void Finish(std::uint64_t) override {}
  void Flush() override { out_.Flush(); }
  // Raw line breaks become spaces, or go when compacted; with -z, records
  // may hold the NUL that ends them, and CSV rows line breaks in quotes.
  bool FormatsAlone() const override { return !shape_.zeroTerminated && !shape_.asIs; }
  void Format(Text& text, std::uint64_t, char const* p, std::size_t n) const override { PutRecord(text, shape_, p, n); }
  void Formatted(char const* p, std::size_t n) override { out_.AppendRecords(p, n, '\n'); }

 private:
  Writer& out_;
  RecordShape shape_;
};

class CountSink final : public RecordSink {
 public:
  explicit CountSink(Writer& out) : out_(out) {}
  void Record(std::uint64_t, char const*, std::size_t) override { ++count_; }
  void Counted(std::uint64_t count) override { count_ += count; }
  void Finish(std::uint64_t) override { Write(); }
  void Stop() override { Write(); }  // the records before the malformed byte
  void Flush() override {}

 private:
  void Write() {
    out_.AppendNumber(count_);
    out_.EndRecord();
  }
  Writer& out_;
  std::uint64_t count_ = 0;
};

class OffsetsSink final : public RecordSink {
 public:
  explicit OffsetsSink(Writer& out) : out_(out) {}
  // The line in one piece of room: two numbers of at most 20 digits, a tab
  // and a line feed.
  template <class Out>
  static void Line(Out& out, std::uint64_t offset, std::size_t n) {
    char* const begin = out.Room(42);
    char* at = std::to_chars(begin, begin + 20, offset).ptr;
    End(out, begin, at, n);
  }
  template <class Out>
  static void End(Out& out, char* begin, char* at, std::size_t n) {
    *at++ = '\t';
    at = std::to_chars(at, at + 20, n).ptr;
    *at++ = '\n';
    out.Commit(static_cast<std::size_t>(at - begin));
    out.MarkComplete();
  }
  // The records in order, one by one: their offsets rise.
  void Record(std::uint64_t offset, char const*, std::size_t n) override {
    char* const begin = out_.Room(42);
    End(out_, begin, offsets_.Write(begin, offset), n);
  }
  void Records(std::uint64_t const* starts, std::uint64_t const* lengths, std::uint64_t count, std::uint64_t shift,
               char const*) override {
    // A few thousand lines in one piece of room at a time.
    constexpr std::uint64_t kBatch = 4096;
    for (std::uint64_t i = 0; i < count;) {
      std::uint64_t const stop = count - i < kBatch ? count : i + kBatch;
      char* const begin = out_.Room(static_cast<std::size_t>(42 * (stop - i)));
      char* at = begin;
      for (; i < stop; ++i) {
        at = offsets_.Write(at, starts[i] + shift);
        *at++ = '\t';
        at = std::to_chars(at, at + 20, lengths[i]).ptr;
        *at++ = '\n';
      }
      out_.Commit(static_cast<std::size_t>(at - begin));
      out_.MarkComplete();
    }
  }
  void Finish(std::uint64_t) override {}
  void Flush() override { out_.Flush(); }
  bool FormatsAlone() const override { return true; }
  void Format(Text& text, std::uint64_t offset, char const*, std::size_t n) const override { Line(text, offset, n); }
  void Formatted(char const* p, std::size_t n) override { out_.AppendRecords(p, n, '\n'); }

 private:
  Writer& out_;
  RisingDecimal offsets_;
};

class ChunksSink final : public RecordSink {
 public:
  // With `header` the chunks cover the rows after it: the first starts at
  // the first of them, and there is none without rows.
  ChunksSink(Writer& out, std::uint64_t parts, std::uint64_t size, bool header)
      : out_(out), planner_(parts, size, header), header_(header) {}
  void Record(std::uint64_t offset, char const*, std::size_t) override {
    if (header_ && !any_) start_ = offset;
    any_ = true;
    if (!planner_.BeginsChunk(offset)) return;
    Write(offset);
  }
  void Finish(std::uint64_t inputSize) override {
    if ((any_ || !header_) && inputSize > start_) Write(inputSize);
  }
  void Flush() override { out_.Flush(); }

 private:
  void Write(std::uint64_t end) {
    out_.AppendNumber(start_);
    out_.Put('\t');
    out_.AppendNumber(end - start_);
    out_.EndRecord();
    start_ = end;
  }
  Writer& out_;
  ChunkPlanner planner_;
  bool header_;
  bool any_ = false;  // a record has come
  std::uint64_t start_ = 0;
};

// The parts of --split (see parts.h). A failed run leaves the part it was
// writing, with its complete records, as NAME.partial; an interrupted run
// removes it. Parts after it are not created.
class SplitSink final : public RecordSink {
 public:
  SplitSink(Options const& options, std::uint64_t size, InputFiles const& in)
      : parts_(options.parts), planner_(options.parts, size, options.header), shape_(options), part_(in) {
    FileNames names(options);
    for (std::uint64_t i = 0; i < parts_; ++i) names_.push_back(names.Next());
    // Nothing is created before every name is known not to be the input.
    for (std::string const& name : names_) part_.RefuseInput(name);
    part_.Begin(names_[0]);
  }
  void Record(std::uint64_t offset, char const* p, std::size_t n) override {
    if (planner_.BeginsChunk(offset)) {
      part_.Commit();
      Begin(names_[++index_]);
    }
    PutRecord(part_.Out(), shape_, p, n);
  }
  void Header(char const* p, std::size_t n) override {
    header_.assign(p, n);
    hasHeader_ = true;
    PutRecord(part_.Out(), shape_, p, n);  // the first part is open
  }
  void Finish(std::uint64_t) override {
    part_.Commit();
    // Empty parts, so that a finished run always leaves N files.
    while (++index_ < parts_) {
      Begin(names_[index_]);
      part_.Commit();
    }
  }
  void Stop() override { part_.KeepPartial(); }
  void Fail() override { part_.KeepPartial(); }
  void Interrupt() override { part_.Discard(); }
  void Flush() override {
    if (part_.Open()) part_.Out().Flush();
  }

 private:
  std::uint64_t parts_;
  ChunkPlanner planner_;
  RecordShape shape_;
  PartFile part_;
  std::vector<std::string> names_;
  std::uint64_t index_ = 0;
  std::string header_;  // --header: written at the top of every part
  bool hasHeader_ = false;

  void Begin(std::string const& name) {
    part_.Begin(name);
    if (hasHeader_) PutRecord(part_.Out(), shape_, header_.data(), header_.size());
  }
};

}  // namespace

std::unique_ptr<RecordSink> MakeSink(Options const& options, Writer& out, std::uint64_t inputSize,
                                     InputFiles const& in) {
  switch (options.mode) {
    case Mode::Count: return std::make_unique<CountSink>(out);
    case Mode::Offsets: return std::make_unique<OffsetsSink>(out);
    case Mode::Chunks: return std::make_unique<ChunksSink>(out, options.parts, inputSize, options.header);
    case Mode::Split:
      if (!options.filter.empty()) return MakeFilterSink(options, out, inputSize);
      return std::make_unique<SplitSink>(options, inputSize, in);
    case Mode::SplitRecords:
      if (!options.filter.empty()) return MakeFilterSink(options, out, inputSize);
      return MakeRecordSplitSink(options, in);
    case Mode::Print: break;
  }
  return std::make_unique<PrintSink>(out, RecordShape(options));
}

}  // namespace recsplit
