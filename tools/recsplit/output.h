// Where records go: a large buffered writer and one sink per output mode.
#ifndef RECSPLIT_OUTPUT_H
#define RECSPLIT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "options.h"

namespace recsplit {

// Copies n bytes to `out` with each CR and LF replaced by a space.
void Flatten(char const* p, std::size_t n, char* out);

// Records written to memory, by any thread (-j N formats each piece's
// records on the thread that found them): the writer's ways of appending,
// into a buffer that grows.
class Text {
 public:
  Text() = default;
  Text(Text const&) = delete;
  Text& operator=(Text const&) = delete;

  void Put(char c) { *Room(1) = c, ++used_; }
  void EndRecord(char terminator = '\n') { Put(terminator); }
  void Append(char const* p, std::size_t n);
  void AppendFlattened(char const* p, std::size_t n) {
    Flatten(p, n, Room(n));
    used_ += n;
  }
  void AppendNumber(std::uint64_t value);
  // At least `n` bytes of room at the returned position; Commit then keeps
  // the first `used` of them.
  char* Room(std::size_t n) {
    if (n > capacity_ - used_) Grow(n);
    return bytes_.get() + used_;
  }
  void Commit(std::size_t used) { used_ += used; }
  // As Writer's: a text is always whole records.
  void MarkComplete() {}
  // Room for `n` more bytes in one allocation (the pages are taken as they
  // are written).
  void Reserve(std::size_t n) {
    if (n > capacity_ - used_) Grow(n, true);
  }
  // How much a record's compaction takes at a time.
  std::size_t Capacity() const { return std::size_t{1} << 20; }
  char const* data() const { return bytes_.get(); }
  std::size_t size() const { return used_; }
  void clear() { used_ = 0; }

 private:
  void Grow(std::size_t n, bool exact = false);

  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
};

// Buffered output to a file descriptor, in records: a full buffer is
// written up to the end of its last complete record and the rest kept, so
// that the output is whole records whenever a later write fails or the run
// stops (a record longer than the buffer goes out in pieces). A write to a closed pipe
// ends the program through SIGPIPE, quietly, like any filter; a non-blocking
// descriptor is waited on; other write errors throw Failure naming the
// output.
class Writer {
 public:
  // What a write to a pipe without a reader does: end the program by
  // SIGPIPE, or drop this and every later write (a --filter command that
  // stopped reading).
  enum class OnClosedPipe { Die, Drop };
  Writer(int fd, std::string name, std::size_t capacity = std::size_t{1} << 20,
         OnClosedPipe onClosedPipe = OnClosedPipe::Die);
  Writer(Writer const&) = delete;
  Writer& operator=(Writer const&) = delete;

  void Put(char c) {
    if (used_ == capacity_) Spill();
    buffer_[used_++] = c;
  }
  // Ends a record with `terminator`: what is before it may be written.
  void EndRecord(char terminator = '\n') {
    Put(terminator);
    complete_ = used_;
  }
  // Everything buffered may be written (bytes that are not records).
  void MarkComplete() { complete_ = used_; }
  void Append(char const* p, std::size_t n);
  // Appends the bytes with each CR and LF replaced by a space.
  void AppendFlattened(char const* p, std::size_t n);
  void AppendNumber(std::uint64_t value);
  // Appends whole records, each ended by `terminator`, which appears nowhere
  // else in them: written as if they came one by one (a large run of them
  // goes out from where it is, in writes of about the buffer's size that end
  // at a record's end).
  void AppendRecords(char const* p, std::size_t n, char terminator);
  // At least `n` (at most capacity / 2) bytes of room at the returned
  // position; Commit then keeps the first `used` of them.
  char* Room(std::size_t n) {
    if (n > capacity_ - used_) MakeRoom(n);
    return buffer_.get() + used_;
  }
  void Commit(std::size_t used) { used_ += used; }
  std::size_t Capacity() const { return capacity_; }
  // Writes the complete records.
  void Flush();
  int fd() const { return fd_; }
  // Called before each write(2), with the bytes about to go out.
  void SetBeforeWrite(std::function<void()> hook) { beforeWrite_ = std::move(hook); }

 private:
  void Spill();
  void MakeRoom(std::size_t n);
  void WriteAll(char const* p, std::size_t n);

  int fd_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::function<void()> beforeWrite_;
  std::size_t complete_ = 0;  // bytes of complete records at the buffer's start
  int error_ = 0;             // of the write that failed
  OnClosedPipe onClosedPipe_;
  bool dropping_ = false;
};

// Chooses where chunks begin: the first record whose offset s satisfies
// s * N >= k * size begins chunk k (k = 1 .. N-1); a record that satisfies
// several of these begins one chunk only, and the first record none. With
// `fromFirst` (--header: the chunks cover the rows after it) offsets and
// size are counted from the first record's offset instead of 0.
class ChunkPlanner {
 public:
  ChunkPlanner(std::uint64_t parts, std::uint64_t size, bool fromFirst = false)
      : parts_(parts), size_(size), fromFirst_(fromFirst) {}
  bool BeginsChunk(std::uint64_t offset);

 private:
  std::uint64_t parts_;
  std::uint64_t size_;
  bool fromFirst_;
  std::uint64_t base_ = 0;
  std::uint64_t next_ = 1;
  bool first_ = true;
};

// Receives the records in input order: the offset of each record's first
// byte and its bytes.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void Record(std::uint64_t offset, char const* p, std::size_t n) = 0;
  // --header: the header row of the first FILE, before any record; a sink
  // that writes rows writes it first, and at the top of every part.
  virtual void Header(char const* p, std::size_t n) { (void)p, (void)n; }
  // After the last record; `inputSize` is where the input ends.
  virtual void Finish(std::uint64_t inputSize) = 0;
  // Malformed input stopped the run: write out what is complete.
  virtual void Stop() {}
  // Before Stop: what a single pass would have finished before it came to
  // the fault is finished, and a failure of that is thrown (it came first).
  virtual void Settle() {}
  // Any other failure stopped it: write out the complete records (no count
  // or range that would look like a result).
  virtual void Fail() {}
  // A signal stopped it: like Fail, but a part file in progress is removed.
  virtual void Interrupt() { Fail(); }
  // `count` more records at once, for a sink that only counts (--count).
  virtual void Counted(std::uint64_t count) { (void)count; }
  // Pushes buffered output out (the input is waiting for more bytes).
  virtual void Flush() = 0;
  // A FILE begins; `held`: the bytes of its records stay where they are
  // until InputDone, which comes before they go (a mapped input).
  // `interrupted`: the FILE ends by a signal, its records may be dropped.
  virtual void Input(bool held) { (void)held; }
  virtual void InputDone(bool interrupted) { (void)interrupted; }
  // For a sink that writes each record to the output and does nothing else
  // with it, each record's bytes ending with a terminator that appears nowhere
  // else in them: true, and Format gives those bytes (on any thread, the sink
  // untouched), Formatted takes the bytes of records in input order as if
  // each had come to Record.
  virtual bool FormatsAlone() const { return false; }
  virtual void Format(Text& text, std::uint64_t offset, char const* p, std::size_t n) const {
    (void)text, (void)offset, (void)p, (void)n;
  }
  virtual void Formatted(char const* p, std::size_t n) { (void)p, (void)n; }
  // `count` records at once, in input order, as if each had come to Record:
  // record i starts at offset starts[i] + shift, its bytes at
  // first + (starts[i] - starts[0]).
  virtual void Records(std::uint64_t const* starts, std::uint64_t const* lengths, std::uint64_t count,
                       std::uint64_t shift, char const* first) {
    for (std::uint64_t i = 0; i < count; ++i)
      Record(starts[i] + shift, first + (starts[i] - starts[0]), static_cast<std::size_t>(lengths[i]));
  }
};

class InputFiles;

// N records per file (--split-records), in files named like GNU split's.
std::unique_ptr<RecordSink> MakeRecordSplitSink(Options const& options, InputFiles const& in);

// `inputSize` is needed by Chunks and Split only; the sinks that write files
// refuse to write to `in`.
std::unique_ptr<RecordSink> MakeSink(Options const& options, Writer& out, std::uint64_t inputSize,
                                     InputFiles const& in);

}  // namespace recsplit

#endif  // RECSPLIT_OUTPUT_H
