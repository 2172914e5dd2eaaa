// The splitters: they walk the input with the library's boundary functions
// and hand every record to a sink.
#ifndef RECSPLIT_SPLITTERS_H
#define RECSPLIT_SPLITTERS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "input.h"
#include "options.h"
#include "output.h"
#include "progress.h"

namespace recsplit {

// Counts records on their way to the sink and keeps the progress line going.
class Emitter {
 public:
  Emitter(RecordSink& sink, Progress& progress) : sink_(sink), progress_(progress) {}
  void Emit(std::uint64_t offset, char const* p, std::size_t n) {
    sink_.Record(offset, p, n);
    ++records_;
    progress_.Tick(offset + n, records_);
  }
  std::uint64_t Records() const { return records_; }

 private:
  RecordSink& sink_;
  Progress& progress_;
  std::uint64_t records_ = 0;
};

// Splits the whole input (from the window's start) in the given format;
// Format::Auto looks at the first non-whitespace byte. With options.locate
// it splits the array under options.key instead. Throws Malformed or
// Failure; every record before the problem has been emitted.
void Split(Input& in, Emitter& emit, Options const& options);

}  // namespace recsplit

#endif  // RECSPLIT_SPLITTERS_H
