// recsplit -j N: the records of a memory-mapped file (or of lines and JSON
// Lines as they arrive from a pipe) found by N threads with
// libnewline_parallel, then handed to the sink in input order, so that the
// output is the one the sequential splitter gives.
//
// The parallel pass writes nothing until it has the whole answer. When it
// cannot take the input (a pipe, --key, --keep-going, a byte order mark) or
// finds the input malformed, nothing has been emitted and the sequential
// splitter runs instead: its message, exit status and records before the
// fault are then exactly those of -j 1.
#ifndef RECSPLIT_PARALLEL_SPLIT_H
#define RECSPLIT_PARALLEL_SPLIT_H

#include "input.h"
#include "options.h"
#include "splitters.h"

namespace recsplit {

// True when every record of the input has been emitted.
bool SplitInParallel(Input& in, Emitter& emit, Options const& options);

// With -j N given, lines and JSON Lines read from a pipe (or any input that
// is not mapped): windows of about N blocks of 4 MiB (or what has come when
// the pipe is idle), each cut into N pieces whose records are found at once,
// the unfinished record carried into the next window.
// True when every record has been emitted; otherwise the sequential
// splitter goes on from `from` (a record's start: every record before it
// has been emitted) in `format` (Auto resolved).
bool StreamInParallel(Input& in, Emitter& emit, Options const& options, char const*& from, Format& format);

}  // namespace recsplit

#endif  // RECSPLIT_PARALLEL_SPLIT_H
