#include "parallel_split.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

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

struct SummaryFree {
  void operator()(nlp_summary* s) const { nlp_summary_free(s); }
};
struct StateFree {
  void operator()(nlp_state* s) const { nlp_state_free(s); }
};

// Runs work(k) for k in [begin, end) on up to `threads` threads.
template <class Work>
void ForEach(unsigned threads, std::size_t begin, std::size_t end, Work const& work) {
  std::atomic<std::size_t> next{begin};
  auto loop = [&] {
    for (std::size_t k; (k = next.fetch_add(1)) < end;) work(k);
  };
  std::vector<std::thread> pool;
  std::size_t helpers = std::min<std::size_t>(threads, end - begin);
  try {
    pool.reserve(helpers);
    for (std::size_t t = 1; t < helpers; ++t) pool.emplace_back(loop);
  } catch (...) {  // no more threads to be had: the ones started and this one do the work
  }
  loop();
  for (std::thread& t : pool) t.join();
}

// The input in pieces of a few MiB: all summarized at once and folded into
// the state at each piece's start, then the records found `threads` pieces
// at a time and emitted before the next batch, so that the records held
// stay bounded (16 bytes each) whatever the input's size.
bool SplitPieces(Input& in, Emitter& emit, nlp_options const& o, std::uint8_t const* data, std::uint64_t size) {
  unsigned threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
  constexpr std::uint64_t kMinPiece = std::uint64_t{1} << 20, kMaxPiece = std::uint64_t{8} << 20;
  std::uint64_t piece = std::clamp<std::uint64_t>((size + threads - 1) / threads, kMinPiece, kMaxPiece);
  // With the thread count given, at least that many pieces, however small.
  if (o.threads != 0 && size / piece < o.threads) piece = std::max<std::uint64_t>(1, size / o.threads);
  std::size_t pieces = static_cast<std::size_t>(std::max<std::uint64_t>(1, (size + piece - 1) / piece));
  auto begin = [&](std::size_t k) { return std::min<std::uint64_t>(size, k * piece); };
  auto end = [&](std::size_t k) { return k + 1 == pieces ? size : std::min<std::uint64_t>(size, (k + 1) * piece); };

  std::vector<std::unique_ptr<nlp_summary, SummaryFree>> summaries(pieces);
  std::atomic<bool> failed{false};
  ForEach(threads, 0, pieces, [&](std::size_t k) {
    nlp_summary* s = nullptr;
    if (nlp_summarize(data + begin(k), end(k) - begin(k), begin(k), &o, &s, nullptr) != NLP_OK) failed = true;
    summaries[k].reset(s);
  });
  if (failed) return false;
  std::vector<nlp_summary const*> raw(pieces);
  for (std::size_t k = 0; k < pieces; ++k) raw[k] = summaries[k].get();
  std::vector<nlp_state*> rawStates(pieces, nullptr);
  std::int32_t status = nlp_combine(raw.data(), pieces, rawStates.data(), nullptr);
  std::vector<std::unique_ptr<nlp_state, StateFree>> states(pieces);
  for (std::size_t k = 0; k < pieces; ++k) states[k].reset(rawStates[k]);
  if (status == NLP_NO_MEMORY) throw std::bad_alloc();
  if (status != NLP_OK) return false;
  summaries.clear();

  // The records were found before they are written: the file may have shrunk
  // since. It is looked at again every kRecheck bytes, and each record's
  // pages are touched before the sink reads them (a page that is gone is
  // then known to be gone).
  constexpr std::uint64_t kRecheck = std::uint64_t{1} << 20;
  std::uint64_t checked = 0;  // input before this offset is known to be there
  auto put = [&](std::uint64_t start, std::uint64_t length) {
    std::uint64_t stop = start + length;
    if (stop > checked) {
      checked = in.StillThere(checked, std::min(size, std::max(stop, checked + kRecheck)));
      if (stop > checked) in.ShrankTo(checked);
    }
    in.CheckIntact(stop);
    CheckInterrupt();
    emit.Emit(start, in.begin() + start, static_cast<std::size_t>(length));
  };
  // The last record of a batch waits for the next batch: the sequential
  // splitter writes an element only once its separator is seen, so when the
  // next batch finds the fault, that record may not be one it writes.
  std::uint64_t emitted = 0;
  bool held = false;
  std::uint64_t heldStart = 0, heldLength = 0;
  std::vector<std::unique_ptr<nlp_index, IndexFree>> found(threads);
  std::vector<std::int32_t> statuses(threads);
  for (std::size_t first = 0; first < pieces; first += threads) {
    std::size_t last = std::min<std::size_t>(pieces, first + threads);
    ForEach(threads, first, last, [&](std::size_t k) {
      nlp_index* index = nullptr;
      statuses[k - first] = nlp_records_in_range(data + begin(k), size - begin(k), begin(k), end(k), 1,
                                                 states[k].get(), &o, &index, nullptr);
      found[k - first].reset(index);
    });
    for (std::size_t k = first; k < last; ++k) {
      std::int32_t s = statuses[k - first];
      if (s == NLP_NO_MEMORY) throw std::bad_alloc();
      if (s != NLP_OK || !found[k - first]) {
        // The sequential splitter takes over; the records already out are
        // not written again.
        emit.Replay(emitted);
        return false;
      }
    }
    for (std::size_t k = first; k < last; ++k) {
      nlp_index const* index = found[k - first].get();
      std::uint64_t const count = nlp_index_count(index);
      std::uint64_t const* starts = nlp_index_starts(index);
      std::uint64_t const* lengths = nlp_index_lengths(index);
      for (std::uint64_t i = 0; i < count; ++i) {
        if (held) {
          put(heldStart, heldLength);
          ++emitted;
        }
        held = true;
        heldStart = starts[i];
        heldLength = lengths[i];
      }
      found[k - first].reset();
    }
  }
  if (held) put(heldStart, heldLength);
  return true;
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
  return SplitPieces(in, emit, o, data, size);
}

}  // namespace recsplit
