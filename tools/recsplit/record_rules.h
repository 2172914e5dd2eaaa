// The records of lines, JSON Lines, a JSON array and a stream of JSON values,
// found by libnewline_parallel's record rules: one set of rules for a mapped
// file, a pipe, every buffer size and every thread count.
#ifndef RECSPLIT_RECORD_RULES_H
#define RECSPLIT_RECORD_RULES_H

#include <cstdint>
#include <string>

#include "errors.h"
#include "input.h"
#include "newline_parallel.h"
#include "options.h"
#include "splitters.h"

namespace recsplit {

// The library's format for recsplit's (Auto stays Auto).
std::int32_t LibraryFormat(Format format);

// The library's options for reading in options.format (Auto stays AUTO):
// the format and, for CSV and TSV, the dialect; one thread.
nlp_options LibraryOptions(Options const& options);

// nlp_detect_format, deciding from the first line alone when its value does
// not end on it (so that a pretty-printed array is not read to its end).
std::int32_t DetectFormatOf(std::uint8_t const* data, std::uint64_t size, bool final, std::int32_t* format);

// The format auto stands for, from the input's first bytes (reads more as the
// rule needs, keeping everything from the window's start).
std::int32_t DetectFormat(Input& in);

// A byte as a message names it: 'x', "line break", "tab", "byte 0xc3".
std::string Describe(char c);

// The Malformed a fault of the record rules (read with the library options
// `o`) at absolute `offset` with `reason` stands for; `at` is the byte there
// (null at the end of the input).
Malformed RuleFault(nlp_options const& o, bool detected, std::uint64_t offset, std::int32_t reason, char const* at);

// How a streamed run of the record rules ended: at the end of the input, or
// at the first fault (absolute offset, NLP_REASON_*).
struct RulesEnd {
  bool malformed = false;
  std::uint64_t offset = 0;
  std::int32_t reason = 0;
};

// The last record emitted by StreamRecords, for --keep-going to tell where
// the malformed value after it began.
struct LastRecord {
  bool any = false;
  bool oneLine = false;   // it holds no line feed
  std::uint64_t end = 0;  // absolute offset just past it
};

// Emits the records of the input from `from` on with the library options `o`
// (a format that is not AUTO), as if the input began at `from`, streaming:
// the window holds about one record plus what has been read. With `counts`
// the records are only counted (Emitter::Counted), window by window, from
// the first window after the emitter's CountsOnly holds (a --header or
// --skip passes its records one by one before). Returns
// at the end of the input or at the first fault, every record before it
// emitted; throws Failure. With `noted`, the last record emitted is noted
// there (record by record: not with `counts`).
RulesEnd StreamRecords(Input& in, Emitter& emit, nlp_options o, bool counts, char const* from,
                       LastRecord* noted = nullptr);

// Splits the input from `from` (a record's start, the input's start unless a
// parallel pass has emitted the records before it) with the library options
// `o` (a format that is not AUTO), as StreamRecords does, passing over
// malformed records with `keepGoing`.
// Throws Malformed (after every record before the fault) or Failure.
void SplitByRules(Input& in, Emitter& emit, nlp_options const& o, bool detected, bool keepGoing, bool counts,
                  char const* from);

}  // namespace recsplit

#endif  // RECSPLIT_RECORD_RULES_H
