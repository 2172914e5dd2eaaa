// --split N (or --split-records N) --filter CMD: each part's records (one
// per line) on the standard input of its own `sh -c CMD`, at most -j of them
// at once, their outputs written to standard output in part order (as
// `parallel --pipe-part --keep-order` would, but cut at records). As with
// GNU split's --filter, FILE in each command's environment is the name its
// part would have.
#ifndef RECSPLIT_FILTER_H
#define RECSPLIT_FILTER_H

#include <cstdint>
#include <memory>

#include "options.h"
#include "output.h"

namespace recsplit {

std::unique_ptr<RecordSink> MakeFilterSink(Options const& options, Writer& out, std::uint64_t inputSize);

}  // namespace recsplit

#endif  // RECSPLIT_FILTER_H
