#include "parallel_split.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "newline_parallel.h"
#include "signals.h"

namespace recsplit {
namespace {

struct IndexFree {
  void operator()(nlp_index* index) const { nlp_index_free(index); }
};

bool IsWhiteSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The library's format for recsplit's: auto is an array when the first byte
// that is not whitespace is '[', else JSON Lines.
std::int32_t FormatOf(Options const& options, char const* p, char const* end) {
  switch (options.format) {
    case Format::Lines: return NLP_FORMAT_LINES;
    case Format::JsonLines: return NLP_FORMAT_JSONL;
    case Format::Array: return NLP_FORMAT_ARRAY;
    case Format::Auto: break;
  }
  while (p < end && IsWhiteSpace(*p)) ++p;
  return p < end && *p == '[' ? NLP_FORMAT_ARRAY : NLP_FORMAT_JSONL;
}

}  // namespace

bool SplitInParallel(Input& in, Emitter& emit, Options const& options) {
  if (options.jobs == 1 || !in.Mapped() || options.locate || options.keepGoing) return false;
  if (in.Offset(in.begin()) != 0) return false;
  auto const* data = reinterpret_cast<std::uint8_t const*>(in.begin());
  auto size = static_cast<std::uint64_t>(in.end() - in.begin());
  // The sequential splitter takes a byte order mark for a malformed byte.
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) return false;

  nlp_options o;
  nlp_options_init(&o);
  o.format = FormatOf(options, in.begin(), in.end());
  o.threads = options.jobs;
  nlp_error error{};
  if (options.mode == Mode::Count && emit.CountsOnly()) {
    std::uint64_t count = 0;
    std::int32_t status = nlp_count(data, size, &o, &count, &error);
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (status != NLP_OK) return false;
    in.CheckIntact(size);
    CheckInterrupt();
    emit.Counted(count, size);
    return true;
  }
  nlp_index* raw = nullptr;
  std::int32_t status = nlp_find_records(data, size, &o, &raw, &error);
  std::unique_ptr<nlp_index, IndexFree> index(raw);
  if (status == NLP_NO_MEMORY) throw std::bad_alloc();
  if (status != NLP_OK || !index) return false;
  std::uint64_t const count = nlp_index_count(index.get());
  std::uint64_t const* starts = nlp_index_starts(index.get());
  std::uint64_t const* lengths = nlp_index_lengths(index.get());
  // The records were found before any is written: the file may have shrunk
  // since. It is looked at again every kRecheck bytes, and each record's
  // pages are touched before the sink reads them (a page that is gone is
  // then known to be gone).
  constexpr std::uint64_t kRecheck = std::uint64_t{1} << 20;
  std::uint64_t checked = 0;  // input before this offset is known to be there
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t end = starts[i] + lengths[i];
    if (end > checked) {
      checked = in.StillThere(checked, std::min(size, std::max(end, checked + kRecheck)));
      if (end > checked) in.ShrankTo(checked);
    }
    in.CheckIntact(end);
    CheckInterrupt();
    emit.Emit(starts[i], in.begin() + starts[i], static_cast<std::size_t>(lengths[i]));
  }
  return true;
}

}  // namespace recsplit
