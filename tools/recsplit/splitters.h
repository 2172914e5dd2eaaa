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
  bool header = false;              // --header: each FILE's first record is its header
  bool headerSeen = false;          // the first FILE's header has gone to the sink
  std::string headerText;           // its bytes, which every later FILE's must match
};

// Thrown by the emitter once --head records are out: the run is complete.
struct HeadReached {};

// Counts records on their way to the sink and keeps the progress line going.
class Emitter {
 public:
  Emitter(RecordSink& sink, Progress& progress, Selection& selection)
      : sink_(sink), progress_(progress), selection_(selection), headerPending_(selection.header) {}
  void Emit(std::uint64_t offset, char const* p, std::size_t n) {
    if (headerPending_) {
      Header(p, n);
    } else if (selection_.skip > 0) {
      --selection_.skip;
    } else {
      sink_.Record(offset, p, n);
      ++records_;
      // No --head stays so: the records after a header are counted alone.
      if (selection_.head != UINT64_MAX && --selection_.head == 0) throw HeadReached{};
    }
    progress_.Tick(offset + n, records_);
  }
  // Records at once (RecordSink::Records), once CountsOnly holds.
  void EmitAll(std::uint64_t const* starts, std::uint64_t const* lengths, std::uint64_t count, std::uint64_t shift,
               char const* first) {
    sink_.Records(starts, lengths, count, shift, first);
    records_ += count;
    progress_.Tick(starts[count - 1] + shift + lengths[count - 1], records_);
  }
  // Whether every record from here on goes to the sink as it comes (no
  // --head, nothing left to --skip, no --header still to come).
  bool CountsOnly() const { return selection_.skip == 0 && selection_.head == UINT64_MAX && !headerPending_; }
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
  // The FILE's header: the sink's for the first FILE; a later FILE's must be
  // the same bytes. --head 0 stops once it is out.
  void Header(char const* p, std::size_t n);

  RecordSink& sink_;
  Progress& progress_;
  Selection& selection_;
  std::uint64_t records_ = 0;
  bool headerPending_;  // the next record is the FILE's header
};

// Splits the whole input (from the window's start) in the given format by
// the record rules of libnewline_parallel (Format::Auto decided by them),
// on -j N threads or in one pass alike. With options.locate it splits the
// array under options.key instead. Throws Malformed or Failure; every record
// before the problem has been emitted.
void Split(Input& in, Emitter& emit, Options const& options);

}  // namespace recsplit

#endif  // RECSPLIT_SPLITTERS_H
