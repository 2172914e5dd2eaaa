// The records of lines, JSON Lines, a JSON array and a stream of JSON values,
// found by libnewline_parallel's record rules: one set of rules for a mapped
// file, a pipe, every buffer size and every thread count.
#ifndef RECSPLIT_RECORD_RULES_H
#define RECSPLIT_RECORD_RULES_H

#include <cstdint>

#include "errors.h"
#include "input.h"
#include "options.h"
#include "splitters.h"

namespace recsplit {

// The library's format for recsplit's (Auto stays Auto).
std::int32_t LibraryFormat(Format format);

// nlp_detect_format, deciding from the first line alone when its value does
// not end on it (so that a pretty-printed array is not read to its end).
std::int32_t DetectFormatOf(std::uint8_t const* data, std::uint64_t size, bool final, std::int32_t* format);

// The format auto stands for, from the input's first bytes (reads more as the
// rule needs, keeping everything from the window's start).
std::int32_t DetectFormat(Input& in);

// The Malformed a fault of the record rules at absolute `offset` with
// `reason` stands for; `at` is the byte there (null at the end of the input).
Malformed RuleFault(bool detected, std::uint64_t offset, std::int32_t reason, char const* at);

// Splits the input from `from` (a record's start, the input's start unless a
// parallel pass has emitted the records before it) in `format` (not Auto),
// streaming: the window holds about one record plus what has been read.
// With `counts` the records are only counted (Emitter::Counted), window by
// window. Throws Malformed (after every record before the fault) or Failure.
void SplitByRules(Input& in, Emitter& emit, std::int32_t format, bool detected, bool keepGoing, bool counts,
                  char const* from);

}  // namespace recsplit

#endif  // RECSPLIT_RECORD_RULES_H
