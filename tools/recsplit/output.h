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

// Buffered output to a file descriptor. A write to a closed pipe ends the
// program through SIGPIPE, quietly, like any filter; other write errors
// throw Failure naming the output.
class Writer {
 public:
  Writer(int fd, std::string name, std::size_t capacity = std::size_t{1} << 20);
  Writer(Writer const&) = delete;
  Writer& operator=(Writer const&) = delete;

  void Put(char c) {
    if (used_ == capacity_) Flush();
    buffer_[used_++] = c;
  }
  void Append(char const* p, std::size_t n);
  // Appends the bytes with each CR and LF replaced by a space.
  void AppendFlattened(char const* p, std::size_t n);
  void AppendNumber(std::uint64_t value);
  // At least `n` (at most capacity / 2) bytes of room at the returned
  // position; Commit then keeps the first `used` of them.
  char* Room(std::size_t n) {
    if (n > capacity_ - used_) Flush();
    return buffer_.get() + used_;
  }
  void Commit(std::size_t used) { used_ += used; }
  std::size_t Capacity() const { return capacity_; }
  void Flush();
  int fd() const { return fd_; }
  // Called before each write(2), with the bytes about to go out.
  void SetBeforeWrite(std::function<void()> hook) { beforeWrite_ = std::move(hook); }

 private:
  void WriteAll(char const* p, std::size_t n);

  int fd_;
  std::string name_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  std::function<void()> beforeWrite_;
};

// Chooses where chunks begin: the first record whose offset s satisfies
// s * N >= k * size begins chunk k (k = 1 .. N-1); a record that satisfies
// several of these begins one chunk only, and the first record none.
class ChunkPlanner {
 public:
  ChunkPlanner(std::uint64_t parts, std::uint64_t size) : parts_(parts), size_(size) {}
  bool BeginsChunk(std::uint64_t offset);

 private:
  std::uint64_t parts_;
  std::uint64_t size_;
  std::uint64_t next_ = 1;
  bool first_ = true;
};

// Receives the records in input order: the offset of each record's first
// byte and its bytes.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void Record(std::uint64_t offset, char const* p, std::size_t n) = 0;
  // After the last record; `inputSize` is where the input ends.
  virtual void Finish(std::uint64_t inputSize) = 0;
  // Malformed input stopped the run: write out what is complete.
  virtual void Stop() {}
  // Pushes buffered output out (the input is waiting for more bytes).
  virtual void Flush() = 0;
};

// N records per file (--split-records), in files named like GNU split's.
std::unique_ptr<RecordSink> MakeRecordSplitSink(Options const& options);

// `inputSize` is needed by Chunks and Split only.
std::unique_ptr<RecordSink> MakeSink(Options const& options, Writer& out, std::uint64_t inputSize);

}  // namespace recsplit

#endif  // RECSPLIT_OUTPUT_H
