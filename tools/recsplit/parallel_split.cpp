#include "parallel_split.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "cpus.h"
#include "detect_parallel.h"
#include "newline_parallel.h"
#include "pipeline.h"
#include "record_rules.h"
#include "signals.h"

namespace recsplit {

namespace {

struct IndexFree {
  void operator()(nlp_index* index) const { nlp_index_free(index); }
};

// The first fault of the record rules, once the records before it are out.
[[noreturn]] void Fault(Input& in, Options const& options, nlp_error const& error) {
  char const* at = error.offset < in.BytesSeen() ? in.At(error.offset) : nullptr;
  throw RuleFault(LibraryOptions(options), options.format == Format::Auto, error.offset, error.reason, at);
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

// Appends the bytes that the records of `index` make to `text`; `p` holds
// the input from offset `base`.
void FormatAll(RecordSink const& sink, Text& text, nlp_index const* index, char const* p, std::uint64_t base) {
  std::uint64_t const count = nlp_index_count(index);
  std::uint64_t const* starts = nlp_index_starts(index);
  std::uint64_t const* lengths = nlp_index_lengths(index);
  if (count == 0) return;
  // Room for the records and a byte after each, in one allocation: as much
  // as most sinks make of them (a sink that makes more, or a record of
  // more than the cap, grows the text as it goes).
  constexpr std::uint64_t kMostRoom = std::uint64_t{64} << 20;
  text.Reserve(
      static_cast<std::size_t>(std::min(starts[count - 1] + lengths[count - 1] - starts[0] + count, kMostRoom)));
  for (std::uint64_t i = 0; i < count; ++i)
    sink.Format(text, starts[i], p + (starts[i] - base), static_cast<std::size_t>(lengths[i]));
}

// Gives back the page-table entries of a mapped input that was read whole,
// on `threads` threads: one munmap of a gigabyte read from the page cache
// spends tens of milliseconds on one core taking them down. The pages stay
// mapped (a later read faults them in again from the file).
void DropMappedPages(Input& in, unsigned threads) {
  constexpr std::size_t kChunk = std::size_t{32} << 20;  // a multiple of the page size
  auto const size = static_cast<std::size_t>(in.end() - in.begin());
  if (!in.Mapped() || threads <= 1 || size < 2 * kChunk) return;
  ForEach(threads, 0, (size + kChunk - 1) / kChunk, [&](std::size_t k) {
    std::size_t const at = k * kChunk;
    madvise(in.begin() + at, std::min(kChunk, size - at), MADV_DONTNEED);
  });
}

// A regular file of `size` bytes read by threads with pread(2) into buffers
// of their own, which stay in their caches, instead of through its mapping:
// on a virtual machine the first touch of each page of a fresh mapping costs
// more than the scan of its bytes (1 GiB of CSV in the page cache, AMD EPYC,
// 15 threads: -c took 3.6 s of processor time through the mapping, 0.9 s so).
// The pieces are summarized, the summaries folded into the state at each
// piece's start, then each piece's records are found from it, its last
// record read to its end.
class PieceReader {
 public:
  // A thread's buffer: in huge pages where the system has them, not
  // cleared (each fresh small page faulted in took more time than the
  // bytes read into it).
  class Buffer {
   public:
    std::uint8_t* data() { return bytes_.get(); }
    void Reserve(std::uint64_t n) {
      if (n <= capacity_) return;
      constexpr std::uint64_t kHuge = std::uint64_t{2} << 20;
      std::uint64_t const capacity = (std::max(n, 2 * capacity_) + kHuge - 1) / kHuge * kHuge;
      void* p = std::aligned_alloc(kHuge, static_cast<std::size_t>(capacity));
      if (p == nullptr) throw std::bad_alloc();
      madvise(p, static_cast<std::size_t>(capacity), MADV_HUGEPAGE);  // advice only
      bytes_.reset(static_cast<std::uint8_t*>(p));
      capacity_ = capacity;
    }

   private:
    struct Free {
      void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> bytes_;
    std::uint64_t capacity_ = 0;
  };

  static constexpr std::int32_t kReadFailed = -1000;  // a read failed or came short

  // With `exact` (the thread count given), at least `threads` pieces, however small.
  PieceReader(int fd, std::uint64_t size, nlp_options const& o, unsigned threads, bool exact)
      : fd_(fd),
        size_(size),
        o_(o),
        threads_(threads),
        bounds_(pipeline::GuidedBounds(size, threads, kMinPiece, kMaxPiece, exact)),
        states_(bounds_.size() - 1),
        buffers_(std::max(1u, threads)) {}

  std::size_t Pieces() const { return states_.size(); }

  // The state at every piece's start; false when a read fails or comes
  // short (nothing is out yet: the caller's other path then says why).
  bool Plan() {
    std::vector<std::unique_ptr<nlp_summary, SummaryFree>> summaries(Pieces());
    bool const summarized = Each(0, Pieces(), [&](Buffer& buf, std::size_t k) {
      if (k + 1 == Pieces()) return true;  // no state is wanted past the last piece
      std::uint64_t const at = bounds_[k], n = bounds_[k + 1] - at;
      if (Read(buf, at, n) != 0) return false;
      nlp_summary* s = nullptr;
      bool const ok = nlp_summarize(buf.data(), n, at, &o_, &s, nullptr) == NLP_OK;
      summaries[k].reset(s);
      return ok;
    });
    if (!summarized) return false;
    nlp_state* s = nullptr;
    if (nlp_state_initial(&o_, &s, nullptr) != NLP_OK) return false;
    states_[0].reset(s);
    for (std::size_t k = 0; k + 1 < Pieces(); ++k) {
      s = nullptr;
      if (nlp_state_next(states_[k].get(), summaries[k].get(), &s, nullptr) != NLP_OK) return false;
      states_[k + 1].reset(s);
      summaries[k].reset();
    }
    return true;
  }

  // Runs work(buffer, k) for the pieces [from, to) on the threads, each with
  // a buffer of its own; false when one returned false or threw. The
  // threads stay from one call to the next (and so do the memory blocks
  // their allocations take, which fresh threads would fault in afresh).
  template <class Work>
  bool Each(std::size_t from, std::size_t to, Work const& work) {
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> next{from};
    std::function<void(std::size_t)> loop = [&](std::size_t t) {
      try {
        for (std::size_t k; !failed && (k = next.fetch_add(1)) < to;)
          if (!work(buffers_[t], k)) failed = true;
      } catch (...) {
        failed = true;
      }
    };
    if (to <= from) return true;
    std::size_t const helpers = std::max<std::size_t>(1, std::min<std::size_t>(threads_, to - from)) - 1;
    {
      std::lock_guard<std::mutex> hold(lock_);
      while (pool_.size() < helpers) {
        try {
          pool_.emplace_back([this, t = pool_.size() + 1] { Serve(t); });
        } catch (...) {  // no more threads: the ones started and this one do the work
          break;
        }
      }
      job_ = &loop;
      wanted_ = busy_ = std::min(helpers, pool_.size());
      ++generation_;
    }
    wake_.notify_all();
    loop(0);
    std::unique_lock<std::mutex> hold(lock_);
    done_.wait(hold, [&] { return busy_ == 0; });
    job_ = nullptr;
    return !failed;
  }

  ~PieceReader() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : pool_) t.join();
  }

  // The records of piece k from its state (once Plan is done), window by
  // window: find(bytes, n, offset, rangeEnd, final, state, &index, error)
  // is nlp_records_in_range or its like. Its last status; kReadFailed with
  // `readError` the errno (0: the file gave fewer bytes, at `readAt`).
  template <class Find>
  std::int32_t Piece(Buffer& buf, std::size_t k, nlp_error& error, int& readError, std::uint64_t& readAt,
                     Find const& find) {
    std::uint64_t const end = bounds_[k + 1];
    std::uint64_t const piece = std::max<std::uint64_t>(end - bounds_[k], 4096);
    std::uint64_t at = bounds_[k], window = piece;
    std::unique_ptr<nlp_state, StateFree> state(std::move(states_[k]));
    for (;;) {
      std::uint64_t const n = std::min(window, size_ - at);
      if ((readError = Read(buf, at, n, &readAt)) != 0 || readAt != at + n) return kReadFailed;
      nlp_index* raw = nullptr;
      std::int32_t const status = find(buf.data(), n, at, end, at + n == size_ ? 1 : 0, state.get(), &raw, &error);
      std::unique_ptr<nlp_index, IndexFree> index(raw);
      if (status != NLP_NEED_MORE) return status;
      std::uint64_t resume = 0;
      nlp_state* next = nullptr;
      if (nlp_index_resume(index.get(), &resume, &next, nullptr) != NLP_OK) return NLP_NO_MEMORY;
      state.reset(next);
      window = resume == at ? window * 2 : piece;  // a record longer than the window widens it
      at = resume;
    }
  }

 private:
  static constexpr std::uint64_t kMinPiece = std::uint64_t{1} << 20, kMaxPiece = std::uint64_t{4} << 20;

  // Reads [at, at + n) into buf: 0, or the errno of a failed read; `got`
  // (when given) the end of what was read, short of at + n at the file's
  // end.
  int Read(Buffer& buf, std::uint64_t at, std::uint64_t n, std::uint64_t* got = nullptr) const {
    buf.Reserve(n);
    std::uint64_t done = 0;
    int failure = 0;
    while (done < n) {
      ssize_t const r = pread(fd_, buf.data() + done, n - done, static_cast<off_t>(at + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) failure = errno;
      if (r <= 0) break;
      done += static_cast<std::uint64_t>(r);
    }
    if (got != nullptr) *got = at + done;
    return done == n ? 0 : failure != 0 ? failure : -1;
  }
  int fd_;
  std::uint64_t size_;
  nlp_options const& o_;
  unsigned threads_;
  std::vector<std::uint64_t> bounds_;
  std::vector<std::unique_ptr<nlp_state, StateFree>> states_;
  std::vector<Buffer> buffers_;  // of each thread, kept from one Each to the next

  // Helper t: runs each job of Each that has room for it.
  void Serve(std::size_t t) {
    std::uint64_t seen = 0;
    for (;;) {
      std::function<void(std::size_t)> const* job = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (t > wanted_) continue;  // not wanted this time
        job = job_;
      }
      (*job)(t);
      std::lock_guard<std::mutex> hold(lock_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
  std::mutex lock_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> pool_;
  std::function<void(std::size_t)> const* job_ = nullptr;
  std::size_t wanted_ = 0;  // helpers 1..wanted_ run the job
  std::size_t busy_ = 0;    // of which this many have not finished it
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// The records of a regular file counted by PieceReader. False (nothing
// counted) when a read fails or comes short, or the input is malformed: the
// caller's other path then says why.
bool CountByReading(int fd, std::uint64_t size, nlp_options const& o, unsigned threads, bool exact,
                    std::uint64_t& count) {
  PieceReader reader(fd, size, o, threads, exact);
  if (!reader.Plan()) return false;
  std::vector<std::uint64_t> counts(reader.Pieces());
  bool const counted = reader.Each(0, reader.Pieces(), [&](PieceReader::Buffer& buf, std::size_t k) {
    nlp_error error{};
    int readError = 0;
    std::uint64_t readAt = 0;
    return reader.Piece(buf, k, error, readError, readAt,
                        [&](std::uint8_t const* p, std::uint64_t n, std::uint64_t at, std::uint64_t end, int final,
                            nlp_state const* state, nlp_index** index, nlp_error* e) {
                          std::uint64_t c = 0;
                          std::int32_t const status = nlp_count_in_range(p, n, at, end, final, state, &o, &c, index, e);
                          counts[k] += c;
                          return status;
                        }) == NLP_OK;
  });
  if (!counted) return false;
  count = 0;
  for (std::uint64_t c : counts) count += c;
  return true;
}

// The library's format for a mapped input: auto decided from its first
// bytes, a long first line (a one-line array) read by `threads` threads.
std::int32_t FormatOf(Options const& options, unsigned threads, char const* p, char const* end) {
  std::int32_t format = LibraryFormat(options.format);
  if (format != NLP_FORMAT_AUTO) return format;
  auto run = [&](std::size_t count, auto const& work) {
    std::atomic<bool> failed{false};
    ForEach(threads, 0, count, [&](std::size_t k) {
      if (failed) return;
      try {
        work(k);
      } catch (...) {  // memory: the one-thread scan runs instead
        failed = true;
      }
    });
    return !failed;
  };
  records::DetectFormatWith(reinterpret_cast<std::uint8_t const*>(p), static_cast<std::uint64_t>(end - p), true, format,
                            [&](char const* b, std::uint64_t i, std::uint64_t n) {
                              return records::ScanFirstLineParallel(b, i, n, threads, run);
                            });
  return format;
}

// The input in pieces of a few MiB, summarized on every thread and folded
// into the state at each piece's start; `threads` threads find the records
// of each piece as soon as its state is known, at most a few pieces ahead of
// this thread, which emits each piece as it is done, so that the records held
// stay bounded (16 bytes each) whatever the input's size. For a sink that
// formats its records alone, the thread that found a piece's records also
// builds the bytes they make, and this thread hands them over whole.
//
// With the format AUTO in `o` (a bracketed first value on a long first line),
// the pieces are summarized as an array and the format is decided from those
// summaries, which serve an array as they are; the records found meanwhile
// are emitted once it is decided, or found again as a stream of values.
bool SplitPieces(Input& in, Emitter& emit, Options const& options, nlp_options o, std::uint8_t const* data,
                 std::uint64_t size) {
  unsigned const threads = ThreadsFor(options);
  constexpr std::uint64_t kMinPiece = std::uint64_t{1} << 20, kMaxPiece = std::uint64_t{8} << 20;
  // With the thread count given, at least that many pieces, however small.
  std::vector<std::uint64_t> const bounds =
      pipeline::GuidedBounds(size, JobsFor(options), kMinPiece, kMaxPiece, o.threads != 0);
  std::size_t const pieces = bounds.size() - 1;
  bool const planned = o.format == NLP_FORMAT_AUTO;
  if (planned) o.format = NLP_FORMAT_ARRAY;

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

  RecordSink& sink = emit.Sink();
  bool const formats = emit.CountsOnly() && sink.FormatsAlone();
  struct Found {
    std::unique_ptr<nlp_index, IndexFree> index;
    std::int32_t status = NLP_OK;
    nlp_error error{};
    std::unique_ptr<Text> text;  // with `formats`: the bytes of its records
  };
  struct Steps {
    std::uint8_t const* data;
    std::uint64_t size;
    std::vector<std::uint64_t> const& bounds;
    nlp_options const& o;
    RecordSink const& sink;
    bool formats;
    bool planned;
    std::int32_t decided = NLP_FORMAT_ARRAY;
    // No state is wanted past the last piece: an empty range (the identity)
    // stands for it in the fold.
    std::vector<std::unique_ptr<nlp_summary, SummaryFree>> summaries;
    std::vector<std::unique_ptr<nlp_state, StateFree>> states;
    std::vector<Found> found;
    std::mutex lock;                           // of `spare`
    std::vector<std::unique_ptr<Text>> spare;  // texts of emitted pieces, for reuse

    bool Summarize(std::size_t k) {
      nlp_summary* s = nullptr;
      std::int32_t const status =
          nlp_summarize(data + bounds[k], bounds[k + 1] - bounds[k], bounds[k], &o, &s, nullptr);
      summaries[k].reset(s);
      return status == NLP_OK;
    }
    bool Advance(std::size_t k) {
      nlp_state* s = nullptr;
      std::int32_t const status = nlp_state_next(states[k].get(), summaries[k].get(), &s, nullptr);
      states[k + 1].reset(s);
      if (!planned) summaries[k].reset();  // the decision alone reads it again
      return status == NLP_OK;
    }
    void Drop(std::size_t k) { states[k].reset(); }
    bool Find(std::size_t k) {
      Found& f = found[k];
      if (formats) {
        std::lock_guard<std::mutex> hold(lock);
        if (!spare.empty()) {
          f.text = std::move(spare.back());
          spare.pop_back();
        }
      }
      nlp_index* index = nullptr;
      f.status = nlp_records_in_range(data + bounds[k], size - bounds[k], bounds[k], bounds[k + 1], 1, states[k].get(),
                                      &o, &index, &f.error);
      f.index.reset(index);
      if (formats && index != nullptr && f.status != NLP_NO_MEMORY) {
        try {
          if (!f.text) f.text = std::make_unique<Text>();
          FormatAll(sink, *f.text, index, reinterpret_cast<char const*>(data), 0);
        } catch (std::bad_alloc const&) {
          f.status = NLP_NO_MEMORY;
        }
      }
      return true;  // a failure is the consumer's to report, in order
    }
    bool Decide() {
      std::vector<nlp_summary const*> raw(summaries.size());
      for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = summaries[k].get();
      std::int32_t const status = nlp_detect_format_planned(data, size, raw.data(), raw.size(), &o, &decided);
      if (status != NLP_OK) throw std::bad_alloc();
      return decided == NLP_FORMAT_ARRAY;
    }
  } steps{data, size, bounds, o, sink, formats, planned, NLP_FORMAT_ARRAY, {}, {}, {}, {}, {}};
  steps.summaries.resize(pieces);
  steps.states.resize(pieces);
  steps.found.resize(pieces);
  {
    nlp_summary* last = nullptr;
    nlp_state* initial = nullptr;
    std::int32_t const a = nlp_summarize(data + bounds[pieces - 1], 0, bounds[pieces - 1], &o, &last, nullptr);
    steps.summaries[pieces - 1].reset(last);
    std::int32_t const b = nlp_state_initial(&o, &initial, nullptr);
    steps.states[0].reset(initial);
    if (a != NLP_OK || b != NLP_OK) return false;
  }

  std::size_t const ahead = threads + 2;  // pieces found past the one being emitted, at most
  pipeline::Pieces<Steps> run(steps, pieces, planned, ahead);
  std::vector<std::thread> pool;
  // However this thread leaves, the others stop after their piece.
  struct Joined {
    std::vector<std::thread>& pool;
    pipeline::Pieces<Steps>& run;
    ~Joined() {
      run.Stop();
      for (std::thread& t : pool) t.join();
    }
  } joined{pool, run};
  try {
    // No more threads than pieces; one piece is found by this thread.
    std::size_t const helpers = pieces > 1 ? std::min<std::size_t>(threads, pieces) : 0;
    pool.reserve(helpers);
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back([&] { run.Work(); });
  } catch (...) {  // no more threads to be had: the ones started (or this one) do the work
  }
  if (pool.empty()) {
    run.Unbounded();
    run.Work();
  }
  for (std::size_t k = 0; k < pieces; ++k) {
    if (!run.Wait(k)) {
      if (run.Redone()) {  // a stream of values: found again as one
        run.Stop();
        for (std::thread& t : pool) t.join();
        pool.clear();
        steps.found.clear();
        o.format = steps.decided;
        return SplitPieces(in, emit, options, o, data, size);
      }
      if (k == 0) return false;  // nothing out yet: the one-thread scan
      throw std::bad_alloc();
    }
    Found& f = steps.found[k];
    if (f.status == NLP_NO_MEMORY || !f.index) throw std::bad_alloc();
    if (f.status != NLP_OK && f.status != NLP_MALFORMED) throw std::bad_alloc();
    nlp_index const* index = f.index.get();
    std::uint64_t const count = nlp_index_count(index);
    std::uint64_t const* starts = nlp_index_starts(index);
    std::uint64_t const* lengths = nlp_index_lengths(index);
    bool whole = false;  // the piece's bytes went out at once
    if (formats && count > 0) {
      std::uint64_t stop = starts[count - 1] + lengths[count - 1];
      if (stop > checked) checked = in.StillThere(checked, std::min(size, std::max(stop, checked + kRecheck)));
      // A file that shrank (or a page that failed) while the piece was read:
      // record by record, up to the record that is not all there.
      if (stop <= checked && MappingFault() == kNoFault) {
        CheckInterrupt();
        sink.Formatted(f.text->data(), f.text->size());
        emit.Formatted(count, stop);
        whole = true;
      }
    }
    if (!whole)
      for (std::uint64_t i = 0; i < count; ++i) put(starts[i], lengths[i]);
    // The first piece with a fault: its records before the fault and those
    // of the pieces before it are the sequential answer.
    if (f.status == NLP_MALFORMED) Fault(in, options, f.error);
    f.index.reset();
    if (f.text) {
      f.text->clear();
      std::lock_guard<std::mutex> hold(steps.lock);
      steps.spare.push_back(std::move(f.text));
    }
    run.Release(k + 1);
  }
  return true;
}

}  // namespace

bool StreamInParallel(Input& in, Emitter& emit, Options const& options, char const*& from, Format& format) {
  from = in.begin();
  // Only with -j N given: a pipe may come no faster than one pass splits it.
  // What comes behind a window is read while the window is split.
  if (options.jobs <= 1 || in.Mapped() || options.locate || options.keepGoing || options.bufferSizeGiven) return false;
  if (in.Offset(in.begin()) != 0 || options.format == Format::Array) return false;
  // The pieces are cut for N; the window (and the records found in it at
  // once) is sized for the threads that run, at most one per CPU, less those
  // a compressed file's decoder takes.
  unsigned const jobs = JobsFor(options);
  unsigned const threads = in.DecodeThreads() > 1 ? DecodeSpare(ThreadsFor(options)) : ThreadsFor(options);
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::size_t const window = kBlock * threads;
  bool whole = false;  // the window holds one record that is longer
  // The bytes split at once: the window, but no more than hold about
  // kRecordsAtOnce records (each costs 16 bytes in its index, 32 while the
  // index grows), judged from the records per byte of the round before, so
  // that a window of tiny records (a gzip bomb of short lines) holds no more
  // than one of long ones; halved when memory runs short.
  constexpr std::uint64_t kRecordsAtOnce = std::uint64_t{1} << 21;
  constexpr std::uint64_t kLeastRound = std::uint64_t{64} << 10;
  // The densest input has a record every two bytes (a character and a line
  // break): the first round assumes it.
  std::uint64_t round = std::min<std::uint64_t>(window, 2 * kRecordsAtOnce);
  std::uint64_t shortOf = UINT64_MAX;  // a round this large ran out of memory
  // The bytes read before a round: the round's (more while one record
  // fills it).
  auto want = static_cast<std::size_t>(round);
  char const* p = in.begin();
  std::uint64_t seen = 0;  // the input before this offset has been split
  // A failed read: the bytes that came before it are split as they are
  // (not as the input's end), then it is reported, as one pass does.
  std::exception_ptr broken;
  auto fill = [&] {  // false: the input ended
    try {
      while (static_cast<std::size_t>(in.end() - p) < want) {
        // Bytes that no split has seen yet: what comes behind them is read
        // without waiting for it, and once nothing more is there they are
        // split (as one pass rescans what it kept), not held in a read.
        std::uint64_t const from = std::max(seen, in.Offset(p));
        std::uint64_t const fresh = in.BytesSeen() - from, kept = from - in.Offset(p);
        if (fresh > 0 && (fresh >= kept || fresh + kept <= Input::kIdleRescanLimit)) {
          if (in.Idle()) break;
          in.Drop(p);
          in.Reserve(1);
          p = in.begin();
          if (in.ReadBehind()) continue;
        }
        if (!in.More(p)) return false;
        if (in.Idle()) break;  // what has come is split now, not once the window is full
      }
    } catch (Failure const&) {
      broken = std::current_exception();
    } catch (std::bad_alloc const&) {
      // No memory for a larger window: the bytes held are split as they are
      // (unless they are one record that needs more).
      if (in.end() == p || whole) throw;
    }
    return true;
  };
  bool more = fill();
  if (format == Format::Auto) {
    std::int32_t detected = NLP_FORMAT_AUTO;
    std::int32_t status = DetectFormatOf(reinterpret_cast<std::uint8_t const*>(p),
                                         static_cast<std::uint64_t>(in.end() - p), !more, &detected);
    if (status != NLP_OK || detected == NLP_FORMAT_ARRAY) {
      from = p;
      return false;  // an array, or a first value longer than a window: split in one pass
    }
    format = detected == NLP_FORMAT_JSON ? Format::Json : Format::JsonLines;
  }
  Options resolved = options;
  resolved.format = format;
  nlp_options const o = LibraryOptions(resolved);
  {
    // A format the library cannot plan is split in one pass.
    nlp_summary* probe = nullptr;
    std::int32_t const status =
        nlp_summarize(reinterpret_cast<std::uint8_t const*>(p), 0, in.Offset(p), &o, &probe, nullptr);
    nlp_summary_free(probe);
    if (status != NLP_OK) {
      from = p;
      return false;
    }
  }
  nlp_state* raw = nullptr;
  if (nlp_state_initial(&o, &raw, nullptr) != NLP_OK) throw std::bad_alloc();
  std::unique_ptr<nlp_state, StateFree> state(raw);

  std::vector<std::unique_ptr<nlp_summary, SummaryFree>> summaries(jobs);
  std::vector<std::unique_ptr<nlp_state, StateFree>> states(jobs);
  std::vector<std::unique_ptr<nlp_index, IndexFree>> found(jobs);
  std::vector<std::int32_t> statuses(jobs);
  std::vector<nlp_error> errors(jobs);
  RecordSink& sink = emit.Sink();
  bool const formats = emit.CountsOnly() && sink.FormatsAlone();
  bool const counts = options.mode == Mode::Count && emit.CountsOnly();
  std::vector<Text> texts(formats ? jobs : 0);  // with `formats`: the bytes of each piece's records
  std::vector<std::uint64_t> counted(jobs);     // with `counts`: each piece's records
  for (;;) {
    // Room to read into while this window is split (none to be had: the
    // reading waits for the split).
    if (more && !broken) {
      std::uint64_t const at = in.Offset(p);
      try {
        in.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(window, round) / 2));
      } catch (std::bad_alloc const&) {
      }
      p = in.At(at);
    }
    auto const* data = reinterpret_cast<std::uint8_t const*>(p);
    std::uint64_t const held = static_cast<std::uint64_t>(in.end() - p);
    std::uint64_t const size = std::min(held, round);
    bool const cut = size < held;  // bytes held past the round: split by the next one
    bool const final = !more && !cut;
    std::uint64_t const base = in.Offset(p);
    // Pieces of 1 MiB or more, but as many as there are threads when the
    // round is cut short by its records.
    std::uint64_t const leastPiece = round < window ? std::max<std::uint64_t>(round / threads, 1) : kBlock / 4;
    std::size_t pieces = static_cast<std::size_t>(std::clamp<std::uint64_t>(size / leastPiece, 1, jobs));
    auto begin = [&](std::size_t k) { return size * k / pieces; };
    auto end = [&](std::size_t k) { return size * (k + 1) / pieces; };
    // The window's records, found by `threads` threads, on another thread
    // while this one reads what comes behind the window (moving nothing).
    std::exception_ptr splitFailed, readFailed;
    std::atomic<bool> split{false};
    auto splitWindow = [&] {
      try {
        std::atomic<bool> failed{false};
        ForEach(threads, 0, pieces - 1, [&](std::size_t k) {
          nlp_summary* s = nullptr;
          if (nlp_summarize(data + begin(k), end(k) - begin(k), base + begin(k), &o, &s, nullptr) != NLP_OK)
            failed = true;
          summaries[k].reset(s);
        });
        if (failed) throw std::bad_alloc();
        nlp_state* first = nullptr;
        std::uint64_t at = 0;
        nlp_state_serialize(state.get(), nullptr, 0, &at);  // a copy of the carried state
        std::vector<std::uint8_t> bytes(at);
        nlp_state_serialize(state.get(), bytes.data(), bytes.size(), &at);
        if (nlp_state_deserialize(bytes.data(), at, &first, nullptr) != NLP_OK) throw std::bad_alloc();
        states[0].reset(first);
        for (std::size_t k = 0; k + 1 < pieces; ++k) {
          nlp_state* next = nullptr;
          if (nlp_state_next(states[k].get(), summaries[k].get(), &next, nullptr) != NLP_OK) throw std::bad_alloc();
          states[k + 1].reset(next);
        }
        ForEach(threads, 0, pieces, [&](std::size_t k) {
          nlp_index* index = nullptr;
          std::uint64_t rangeEnd = k + 1 == pieces ? UINT64_MAX : base + end(k);
          // Counted, the records are not listed (the index only resumes).
          statuses[k] = counts ? nlp_count_in_range(data + begin(k), size - begin(k), base + begin(k), rangeEnd,
                                                    final ? 1 : 0, states[k].get(), &o, &counted[k], &index, &errors[k])
                               : nlp_records_in_range(data + begin(k), size - begin(k), base + begin(k), rangeEnd,
                                                      final ? 1 : 0, states[k].get(), &o, &index, &errors[k]);
          found[k].reset(index);
          if (!formats || index == nullptr || statuses[k] == NLP_NO_MEMORY) return;
          try {
            texts[k].clear();
            FormatAll(sink, texts[k], index, p, base);
          } catch (std::bad_alloc const&) {
            statuses[k] = NLP_NO_MEMORY;
          }
        });
      } catch (...) {
        splitFailed = std::current_exception();
      }
      split.store(true);
    };
    std::thread splitter;
    if (more && !broken) {
      try {
        splitter = std::thread(splitWindow);
      } catch (...) {  // no thread to be had: split, then read
      }
    }
    if (splitter.joinable()) {
      // A read that fails is reported by the next fill, once the bytes read
      // before it are split too.
      try {
        while (!split.load() && in.ReadBehind()) {
        }
      } catch (...) {
        readFailed = std::current_exception();
      }
      splitter.join();
    } else {
      splitWindow();
    }
    // Memory ran short (nothing of the round is out yet): the same bytes
    // again in a round half as large, down to a least one; the threads'
    // share of the budget is then held by fewer records at once.
    bool shortage = false;
    if (splitFailed) {
      try {
        std::rethrow_exception(splitFailed);
      } catch (std::bad_alloc const&) {
        shortage = true;
      }
    }
    for (std::size_t k = 0; k < pieces && !shortage; ++k) shortage = statuses[k] == NLP_NO_MEMORY || !found[k];
    if (shortage) {
      for (auto& f : found) f.reset();
      for (auto& s : summaries) s.reset();
      for (auto& s : states) s.reset();
      for (Text& t : texts) t.clear();
      // A round as large as one record needs cannot be made smaller.
      if (round <= kLeastRound || whole) throw std::bad_alloc();
      shortOf = round;
      round = std::max(round / 2, kLeastRound);
      if (readFailed) std::rethrow_exception(readFailed);
      continue;
    }
    // Up to the first piece whose records are not settled (its last record
    // runs past the window): every piece before it is complete.
    std::size_t last = 0;
    bool fault = false;
    std::uint64_t records = 0;
    for (; last < pieces; ++last) {
      std::int32_t s = statuses[last];
      if (s == NLP_NO_MEMORY || !found[last]) throw std::bad_alloc();
      records += counts ? counted[last] : nlp_index_count(found[last].get());
      if (s == NLP_NEED_MORE && !final) break;
      if (s == NLP_MALFORMED) {
        fault = true;
        break;
      }
      if (s != NLP_OK) throw std::bad_alloc();
    }
    if (last == pieces && !final) {  // cannot happen: the last piece runs to the window's end
      from = p;
      return false;
    }
    for (std::size_t k = 0; k < pieces && k <= last; ++k) {
      if (counts) {
        CheckInterrupt();
        if (counted[k] > 0) emit.Counted(counted[k], base + std::min(end(k), size));
        continue;
      }
      nlp_index const* index = found[k].get();
      std::uint64_t const count = nlp_index_count(index);
      std::uint64_t const* starts = nlp_index_starts(index);
      std::uint64_t const* lengths = nlp_index_lengths(index);
      if (formats && count > 0) {
        CheckInterrupt();
        sink.Formatted(texts[k].data(), texts[k].size());
        emit.Formatted(count, starts[count - 1] + lengths[count - 1]);
        continue;
      }
      for (std::uint64_t i = 0; i < count; ++i) {
        CheckInterrupt();
        emit.Emit(starts[i], p + (starts[i] - base), static_cast<std::size_t>(lengths[i]));
      }
    }
    if (fault) Fault(in, options, errors[last]);
    if (final) return true;
    // A read failed behind the bytes held: reported once they are split.
    if (broken && !cut) std::rethrow_exception(broken);
    seen = base + size;
    std::uint64_t resume = 0;
    nlp_state* next = nullptr;
    if (nlp_index_resume(found[last].get(), &resume, &next, nullptr) != NLP_OK) throw std::bad_alloc();
    state.reset(next);
    for (auto& f : found) f.reset();
    for (auto& s : summaries) s.reset();
    // The next round: as many bytes as hold the records wanted at once, at
    // this round's records per byte (never as many as ran short).
    std::uint64_t const fit = records > 0 && !counts ? kRecordsAtOnce * size / records : window;
    round = std::clamp<std::uint64_t>(fit, kLeastRound, window);
    if (round >= shortOf) round = std::max(shortOf / 2, kLeastRound);
    // A record that began before the window and runs past it: the window
    // doubles until it holds the record's end.
    whole = resume == base;
    if (whole) {
      want = 2 * static_cast<std::size_t>(size);
      round = std::max<std::uint64_t>(round, 2 * size);
    } else {
      want = static_cast<std::size_t>(round);
    }
    if (readFailed) std::rethrow_exception(readFailed);
    p = in.At(resume);
    in.Drop(p);
    if (cut && static_cast<std::uint64_t>(in.end() - p) >= std::min<std::uint64_t>(round, want)) continue;
    more = fill();
  }
}

// The first record of the whole input `data` (mapped, read with `o`, whose
// format is known) to the emitter, where it is the header: the records of a
// growing first range until one is found. False when there is none.
bool EmitFirstRecord(Input& in, Emitter& emit, nlp_options const& o, std::uint8_t const* data, std::uint64_t size) {
  nlp_state* raw = nullptr;
  if (nlp_state_initial(&o, &raw, nullptr) != NLP_OK) throw std::bad_alloc();
  std::unique_ptr<nlp_state, StateFree> state(raw);
  for (std::uint64_t end = std::uint64_t{1} << 16;; end *= 2) {
    nlp_index* found = nullptr;
    std::int32_t const status = nlp_records_in_range(data, size, 0, end, 1, state.get(), &o, &found, nullptr);
    std::unique_ptr<nlp_index, IndexFree> index(found);
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (status != NLP_OK) return false;
    if (nlp_index_count(index.get()) > 0) {
      std::uint64_t const start = nlp_index_starts(index.get())[0], length = nlp_index_lengths(index.get())[0];
      in.CheckIntact(start + length);
      emit.Emit(start, in.At(start), static_cast<std::size_t>(length));
      return true;
    }
    if (end >= size) return false;
  }
}

bool SplitInParallel(Input& in, Emitter& emit, Options const& options) {
  if (options.jobs == 1 || !in.Mapped() || options.locate || options.keepGoing) return false;
  if (in.Offset(in.begin()) != 0) return false;
  auto const* data = reinterpret_cast<std::uint8_t const*>(in.begin());
  auto size = static_cast<std::uint64_t>(in.end() - in.begin());

  nlp_options o = LibraryOptions(options);
  // A bracketed first value on a long first line (a one-line array) is left
  // AUTO: the library decides the format from the summaries it plans with.
  unsigned const threads = JobsFor(options);
  bool const planned = LibraryFormat(options.format) == NLP_FORMAT_AUTO && records::FormatFromPlan(data, size, threads);
  o.format = planned ? NLP_FORMAT_AUTO : FormatOf(options, threads, in.begin(), in.end());
  o.threads = options.jobs;
  nlp_error error{};
  // Counts of a known format, read with pread(2) where the mapping is not
  // read otherwise.
  bool const reads = o.format != NLP_FORMAT_AUTO && in.Descriptor() >= 0;
  auto countAll = [&](std::uint64_t& count) -> std::int32_t {
    // No more threads than processors: each holds a buffer of a few MiB.
    unsigned const threads = std::min(JobsFor(options), AvailableCpus());
    if (reads && CountByReading(in.Descriptor(), size, o, threads, options.jobs != 0, count)) return NLP_OK;
    return nlp_count(data, size, &o, &count, &error);
  };
  if (options.mode == Mode::Count && emit.CountsOnly()) {
    std::uint64_t count = 0;
    std::int32_t status = countAll(count);
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (status != NLP_OK) return false;
    in.CheckIntact(size);
    CheckInterrupt();
    emit.Counted(count, size);
    DropMappedPages(in, JobsFor(options));
    return true;
  }
  // -c --header: the input's rows counted as a whole once the header, its
  // first, has gone to the emitter.
  if (options.mode == Mode::Count && options.header && options.skip == 0 && options.head == UINT64_MAX &&
      o.format != NLP_FORMAT_AUTO) {
    std::uint64_t count = 0;
    std::int32_t status = countAll(count);
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (status != NLP_OK) return false;
    if (count > 0) {
      if (!EmitFirstRecord(in, emit, o, data, size)) return false;  // cannot happen: the rows split one by one
      CheckInterrupt();
      emit.Counted(count - 1, size);
    }
    DropMappedPages(in, JobsFor(options));
    return true;
  }
  if (!SplitPieces(in, emit, options, o, data, size)) return false;
  DropMappedPages(in, JobsFor(options));
  return true;
}

}  // namespace recsplit
