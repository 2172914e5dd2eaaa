// recsplit -j N: the records of a memory-mapped file (or of lines and JSON
// Lines as they arrive from a pipe) found by N threads with
// libnewline_parallel, then handed to the sink in input order, so that the
// output is the one the sequential splitter gives.
//
// The pieces follow the same record rules as the single pass, so the
// records before a fault and the fault itself are those of -j 1: the records
// of the pieces before the first one with a fault and that piece's records
// before it are emitted, then the fault is thrown (Malformed). When the pass
// cannot take the input (a pipe, --key, --keep-going) it returns false with
// nothing emitted, and the single pass runs instead.
#ifndef RECSPLIT_PARALLEL_SPLIT_H
#define RECSPLIT_PARALLEL_SPLIT_H

#include "input.h"
#include "options.h"
#include "splitters.h"

namespace recsplit {

// True when every record of the input has been emitted.
bool SplitInParallel(Input& in, Emitter& emit, Options const& options);

// With -j N given, lines, JSON Lines and streams of values read from a pipe
// (or any input that is not mapped): windows of about N blocks of 4 MiB (or
// what has come when the pipe is idle), each cut into N pieces whose records
// are found at once while what follows the window is read, the unfinished
// record carried into the next window.
// True when every record has been emitted (throws Malformed at a fault);
// otherwise the single pass goes on from `from` (the input's start, nothing
// emitted) in `format` (Auto resolved when it could be).
bool StreamInParallel(Input& in, Emitter& emit, Options const& options, char const*& from, Format& format);

}  // namespace recsplit

#endif  // RECSPLIT_PARALLEL_SPLIT_H
