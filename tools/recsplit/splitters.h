// The splitters: they walk the input with the library's boundary functions
// and hand every record to a sink.
#ifndef RECSPLIT_SPLITTERS_H
#define RECSPLIT_SPLITTERS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "progress.h"

namespace recsplit {

// Which records go out, over all the inputs of a run: --skip and --head.
struct Selection {
  std::uint64_t skip = 0;           // still to pass over
  std::uint64_t head = UINT64_MAX;  // still to write
  std::uint64_t malformed = 0;      // records passed over by --keep-going
};

// Thrown by the emitter once --head records are out: the run is complete.
struct HeadReached {};

// Counts records on their way to the sink and keeps the progress line going.
class Emitter {
 public:
  Emitter(RecordSink& sink, Progress& progress, Selection& selection)
      : sink_(sink), progress_(progress), selection_(selection) {}
  void Emit(std::uint64_t offset, char const* p, std::size_t n) {
    if (selection_.skip > 0) {
      --selection_.skip;
    } else {
      sink_.Record(offset, p, n);
      ++records_;
      if (--selection_.head == 0) throw HeadReached{};
    }
    progress_.Tick(offset + n, records_);
  }
  // Whether every record goes to the sink as it comes (no --skip or --head).
  bool CountsOnly() const { return selection_.skip == 0 && selection_.head == UINT64_MAX; }
  // `count` records, ending at `end`, to a sink that only counts them.
  void Counted(std::uint64_t count, std::uint64_t end) {
    sink_.Counted(count);
    records_ += count;
    progress_.Tick(end, records_);
  }
  // `count` records, ending at `end`, that went to the sink's Formatted.
  void Formatted(std::uint64_t count, std::uint64_t end) {
    records_ += count;
    progress_.Tick(end, records_);
  }
  RecordSink& Sink() const { return sink_; }
  // --keep-going passed over the malformed record that `m` is about.
  void Skip(Malformed const& m, LineColumn at);
  std::uint64_t Records() const { return records_; }

 private:
  RecordSink& sink_;
  Progress& progress_;
  Selection& selection_;
  std::uint64_t records_ = 0;
};

// Splits the whole input (from the window's start) in the given format by
// the record rules of libnewline_parallel (Format::Auto decided by them),
// on -j N threads or in one pass alike. With options.locate it splits the
// array under options.key instead. Throws Malformed or Failure; every record
// before the problem has been emitted.
void Split(Input& in, Emitter& emit, Options const& options);

}  // namespace recsplit

#endif  // RECSPLIT_SPLITTERS_H
