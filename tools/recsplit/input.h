// The input of recsplit: a window of bytes over a file or a pipe.
//
// Regular files may be memory-mapped whole; otherwise the input is read with
// read(2) into a buffer. The window always holds the bytes from some offset
// of the input on; More() drops the bytes before a position, moves the rest
// to the buffer's start and reads behind them, growing the buffer (doubling)
// when the kept bytes fill it. It also reads at least as many new bytes as
// it kept before it returns (unless the input is idle, at its end, or the
// buffer is full), so a record that is scanned again from its start after
// each refill costs time linear in its size.
#ifndef RECSPLIT_INPUT_H
#define RECSPLIT_INPUT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "errors.h"
#include "signals.h"

namespace recsplit {

class Decoder;

struct LineColumn {
  std::uint64_t line;    // from 1; lines end at LF
  std::uint64_t column;  // from 1, in bytes
};

// Anonymous memory for the read buffer, in transparent huge pages where the
// system allows: a buffer that grows to the size of a huge record is then
// faulted in a few pages at a time, not one 4 KiB page at a time.
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t size);  // throws std::bad_alloc
  ~Block();
  Block(Block&& other) noexcept : data_(other.data_), size_(other.size_) { other.data_ = nullptr; }
  Block& operator=(Block&& other) noexcept;
  char* get() const { return data_; }
  // To `size` bytes (larger), keeping the contents: the pages move, nothing
  // is copied. False when the system cannot (the block is then unchanged).
  bool Grow(std::size_t size);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

class Input {
 public:
  struct Settings {
    std::size_t bufferSize = std::size_t{1} << 20;
    bool mapRegularFiles = true;  // memory-map a regular file instead of reading it
    bool needSize = false;        // copy other input to a temporary file to learn its size
    unsigned decodeThreads = 1;   // threads for a compressed file made of frames or xz blocks
  };

  // Kept bytes up to which an idle pipe is scanned again at once rather than
  // after it delivered as many new bytes as were kept.
  static constexpr std::size_t kIdleRescanLimit = std::size_t{1} << 20;

  // Opens `name`, "-" for standard input. Throws Failure on error.
  Input(std::string const& name, Settings const& settings);
  ~Input();
  Input(Input const&) = delete;
  Input& operator=(Input const&) = delete;

  char* begin() const { return data_; }
  char* end() const { return data_ + size_; }
  std::uint64_t Offset(char const* p) const { return base_ + static_cast<std::uint64_t>(p - data_); }
  char* At(std::uint64_t offset) const { return data_ + (offset - base_); }

  // Keeps the bytes from `keep` on (and `keep` pointing at the same byte) and
  // reads more behind them. Returns false at the end of the input, when no
  // byte was added; the window is then [keep, end) or more. A read that
  // fails after bytes came in this call is reported by the next one (the
  // bytes before the fault are split first, whatever the reads' sizes); a
  // failed input fails again on every later call.
  bool More(char const*& keep);

  // For reading while other threads split the window: at least `room`
  // bytes of free space behind the window's end (the buffer may move:
  // pointers into the window are then stale; offsets stay).
  void Reserve(std::size_t room);
  // Reads what has come into the free space behind the window's end,
  // moving nothing, or waits a millisecond for it. False when nothing more
  // can be read so: the input is at its end (More then returns false too),
  // there is no room, or the read failed (More then reports it).
  bool ReadBehind();
  // Drops the bytes before `keep` (which then points at the same byte) and
  // reads nothing.
  void Drop(char const*& keep);

  // A pipe or terminal with no byte waiting.
  bool Idle() const { return !regular_ && !Readable(); }
  bool SizeKnown() const { return sizeKnown_; }
  std::uint64_t Size() const { return size0_; }  // when SizeKnown()
  std::uint64_t BytesSeen() const { return base_ + size_; }
  bool Mapped() const { return mapped_; }
  // The threads that decode a compressed input: more than one for a file
  // of frames or xz blocks.
  unsigned DecodeThreads() const;
  int Descriptor() const { return fd_; }
  std::string const& Name() const { return name_; }

  // Throws Failure when a byte before `end` could not be read from the
  // mapped file (it shrank, or a page failed): cheap unless that happened.
  void CheckIntact(std::uint64_t end) const {
    if (MappingFault() != kNoFault) CheckMapping(end);
  }
  // After the last record: the file did not shrink while it was read.
  void CheckWhole() const;
  // For records found before they are written (-j N): the bytes of the
  // mapped file from `begin` on that are still there, up to `end` at most,
  // each page touched so that a page that is gone is known (CheckIntact).
  std::uint64_t StillThere(std::uint64_t begin, std::uint64_t end) const;
  // Throws the Failure of a file that shrank to `size`.
  [[noreturn]] void ShrankTo(std::uint64_t size) const { Shrank(size); }

  // Line and column of an offset inside the window (or at its end).
  LineColumn Locate(std::uint64_t offset) const;

  // Called before a read that would wait for a slow producer (pipes,
  // terminals): the place to push out buffered output.
  void SetIdleHook(std::function<void()> hook) { idleHook_ = std::move(hook); }

 private:
  void Open(std::string const& name, Settings const& settings);
  void Sniff();
  ssize_t ReadSome(char* p, std::size_t n);
  void Spool();
  bool Readable() const;
  void Grow();
  [[noreturn]] void Shrank(std::uint64_t at) const;
  void CheckMapping(std::uint64_t end) const;
  bool Failed(Failure failure, std::size_t got);
  Failure ShrankFailure(std::uint64_t at) const;

  std::string name_;
  int fd_ = -1;
  bool ownFd_ = false;
  bool regular_ = false;
  bool mapped_ = false;
  bool sizeKnown_ = false;
  bool eof_ = false;
  std::uint64_t size0_ = 0;
  Block buffer_;
  std::size_t capacity_ = 0;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t base_ = 0;             // input offset of data_[0]
  std::uint64_t linesBefore_ = 0;      // LFs before base_
  std::uint64_t lineStartBefore_ = 0;  // offset just past the last LF before base_
  // The last offset located and its line: the next one at or after it
  // counts from there (--keep-going locates fault after fault: linear).
  struct Located {
    bool valid = false;
    std::uint64_t offset = 0;     // absolute
    std::uint64_t lines = 0;      // LFs before offset
    std::uint64_t lineStart = 0;  // offset just past the last of them
  };
  mutable Located located_;
  std::function<void()> idleHook_;
  std::unique_ptr<Failure> failed_;  // the read that failed, reported again by every later one
  // Compressed input: the decoder in front of fd_. Input that is not, read
  // from a pipe: the bytes read to tell, served first.
  std::unique_ptr<Decoder> decoder_;
  std::string head_;
  unsigned decodeThreads_ = 1;
};

}  // namespace recsplit

#endif  // RECSPLIT_INPUT_H
