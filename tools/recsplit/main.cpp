// recsplit: splits files and pipes into records (lines, JSON Lines, the
// elements of a JSON array) with the newline library, in constant memory.
//
// Every way a run can end writes out the complete records first: malformed
// input (exit 1), a failed read or write or exhausted memory (exit 3), and
// an interrupting signal (the run then ends by that signal).
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "errors.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "parts.h"
#include "progress.h"
#include "signals.h"
#include "splitters.h"

namespace {

using namespace recsplit;

void Report(std::string const& text) {
  std::fprintf(stderr, "recsplit: %s\n", text.c_str());
  std::fflush(stderr);
}

// Counts the records of one FILE among several (the counts go out as wc's).
class Counter final : public RecordSink {
 public:
  void Record(std::uint64_t, char const*, std::size_t) override { ++count; }
  void Counted(std::uint64_t n) override { count += n; }
  void Finish(std::uint64_t) override {}
  void Flush() override {}
  std::uint64_t count = 0;
};

// The width of wc's columns: the digits of the operands' total size, at
// least 7 when one of them is not a regular file.
int CountWidth(std::vector<std::string> const& files) {
  std::uint64_t total = 0;
  int width = 1;
  for (std::string const& file : files) {
    struct stat st {};
    bool ok = file == "-" ? fstat(STDIN_FILENO, &st) == 0 : stat(file.c_str(), &st) == 0;
    if (ok && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
    else if (!ok || !S_ISDIR(st.st_mode))
      width = 7;
  }
  int digits = 1;
  for (; total >= 10; total /= 10) ++digits;
  return std::max(width, digits);
}

// Standard output when it is a regular file that this run writes (in every
// mode but --split and --split-records without --filter, whose records go to
// part files), so that an input that is the same file can be refused: the
// run would read what it writes, without end under --buffer-size.
std::optional<struct stat> RegularOutput(Options const& options) {
  bool parts = options.mode == Mode::Split || options.mode == Mode::SplitRecords;
  struct stat st {};
  if ((parts && options.filter.empty()) || fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// Whether `file` is `output` and has bytes left to read (as cat says it: an
// output truncated to nothing by the shell is no loop).
bool IsOutput(std::string const& file, std::optional<struct stat> const& output) {
  if (!output) return false;
  struct stat st {};
  bool input = file == "-";
  if ((input ? fstat(STDIN_FILENO, &st) : stat(file.c_str(), &st)) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_dev != output->st_dev || st.st_ino != output->st_ino) return false;
  off_t at = input ? lseek(STDIN_FILENO, 0, SEEK_CUR) : 0;
  return at >= 0 && at < st.st_size;
}

class Run {
 public:
  explicit Run(Options const& options)
      : options_(options),
        out_(STDOUT_FILENO, "standard output"),
        inputs_(options.files),
        output_(RegularOutput(options)) {
    selection_.skip = options.skip;
    selection_.head = options.head;
    selection_.header = options.header;
    several_ = options.files.size() > 1;
    // The default output and --split-records continue from one FILE to the next.
    if (options.mode == Mode::Print || options.mode == Mode::SplitRecords)
      shared_ = MakeSink(options, out_, 0, inputs_);
    if (several_ && options.mode == Mode::Count) width_ = CountWidth(options.files);
  }

  int All() {
    try {
      std::uint64_t total = 0;
      bool first = true;
      for (std::string const& file : options_.files) {
        if (several_ && (options_.mode == Mode::Offsets || options_.mode == Mode::Chunks)) {
          // Each FILE's lines under a heading, as head and tail print them.
          if (!first) out_.Put('\n');
          std::string heading = "==> " + file + " <==\n";
          out_.Append(heading.data(), heading.size());
          out_.MarkComplete();
        }
        first = false;
        std::uint64_t count = 0;
        status_ = std::max(status_, One(file, count));
        if (several_ && options_.mode == Mode::Count) {
          total += count;
          WriteCount(count, file);
        }
        if (stopped_) break;
      }
      if (shared_) shared_->Finish(0);
      if (several_ && options_.mode == Mode::Count) WriteCount(total, "total");
      out_.Flush();
    } catch (Failure const& f) {
      WindUp(nullptr, &RecordSink::Fail);
      // A failed output fails again at the last flush: it was reported once.
      if (f.message != failed_) Report(f.message);
      return f.status;
    } catch (std::bad_alloc const&) {
      WindUp(nullptr, &RecordSink::Fail);
      Report("memory exhausted");
      return kExitIo;
    } catch (Interrupted const& i) {
      WindUp(nullptr, &RecordSink::Interrupt);
      shared_.reset();
      DieOf(i.signal);
    }
    if (selection_.malformed > 0) {
      Report(std::to_string(selection_.malformed) +
             (selection_.malformed == 1 ? " malformed record skipped" : " malformed records skipped"));
      status_ = std::max<int>(status_, kExitMalformed);
    }
    return status_;
  }

 private:
  void WriteCount(std::uint64_t count, std::string const& name) {
    std::string text = std::to_string(count);
    if (static_cast<int>(text.size()) < width_) text.insert(0, static_cast<std::size_t>(width_) - text.size(), ' ');
    text += ' ';
    text += name;
    text += '\n';
    out_.Append(text.data(), text.size());
    out_.MarkComplete();
  }

  // Writes out what is complete after a run stopped early: `how` is the
  // sink's way of stopping (a shared sink goes on with the next FILE unless
  // the whole run stops). A failure doing so is not reported over the one
  // that stopped it.
  void WindUp(RecordSink* own, void (RecordSink::*how)()) {
    try {
      if (own != nullptr && own != shared_.get()) (own->*how)();
      if (own == nullptr && shared_) ((*shared_).*how)();
      if (shared_) shared_->Flush();
      out_.Flush();
    } catch (Failure const&) {
    } catch (std::bad_alloc const&) {
    } catch (Interrupted const&) {  // an output that takes nothing more: the run ends as it is
    }
  }

  // Splits one FILE; returns its exit status. `count`: its records.
  int One(std::string const& file, std::uint64_t& count) {
    std::optional<Input> in;
    std::unique_ptr<RecordSink> own;
    RecordSink* sink = shared_.get();
    Counter counter;
    std::optional<Progress> progress;
    std::string name = several_ ? (file == "-" ? std::string("standard input") : file) + ": " : "";
    auto stop = [&](void (RecordSink::*how)()) {
      out_.SetBeforeWrite(nullptr);
      if (progress) progress->Clear();
      WindUp(sink == &counter ? nullptr : sink, how);
    };
    try {
      if (IsOutput(file, output_))
        throw Failure{kExitIo, (file == "-" ? std::string("standard input") : file) + ": input file is output file"};
      Input::Settings settings;
      settings.bufferSize = options_.bufferSize;
      // One pass reads a regular file in buffers: one thread reading a
      // mapping of the page cache was measured many times slower than read(2)
      // into a buffer that stays in the processor's caches (1 GiB on an AMD
      // EPYC virtual machine: 1.3 s against 0.09 s, faulted in or not).
      settings.mapRegularFiles = !options_.bufferSizeGiven && options_.jobs != 1;
      settings.needSize = options_.mode == Mode::Chunks || options_.mode == Mode::Split;
      // A compressed file that several threads decode leaves a third of the
      // threads to the record pass: inflating a byte costs several times
      // what finding its records does, and more threads than cores keep a
      // window waiting for its last piece (BGZF, 1.1 GB of JSON Lines, -j 15
      // on 15 cores: 10 and 5 against 15 and 15 was 0.8-1.1 s against
      // 1.2-1.5 s). At most one thread per CPU either way.
      if (options_.jobs == 0) {
        settings.decodeThreads = 0;
      } else {
        unsigned const threads = ThreadsFor(options_);
        settings.decodeThreads = threads - DecodeSpare(threads);
      }
      in.emplace(file, settings);
      if (sink == nullptr) {
        if (several_ && options_.mode == Mode::Count) {
          sink = &counter;
        } else {
          own = MakeSink(options_, out_, in->SizeKnown() ? in->Size() : 0, inputs_);
          sink = own.get();
        }
      }
      // The sink may hold on to records in the input until InputDone, which
      // comes before the input goes, however the FILE ends.
      struct Held {
        RecordSink* sink;
        ~Held() {
          try {
            sink->InputDone(std::uncaught_exceptions() > 0 && PendingSignal() != 0);
          } catch (...) {
          }
        }
      } held{sink};
      sink->Input(in->Mapped());
      progress.emplace(options_.progress == ProgressSetting::On && !options_.quiet,
                       options_.progress == ProgressSetting::Auto && !options_.quiet, in->SizeKnown() ? in->Size() : 0);
      in->SetIdleHook([sink] { sink->Flush(); });
      // Records written to the terminal that shows the progress line start
      // on a line of their own.
      if (isatty(STDOUT_FILENO) != 0) out_.SetBeforeWrite([&progress] { progress->Clear(); });
      Emitter emit(*sink, *progress, selection_);
      try {
        try {
          if (selection_.head == 0 && !selection_.header) throw HeadReached{};
          if (options_.csv && options_.format == Format::Auto) {
            Options named = options_;  // CSV or TSV, from the FILE's name
            named.format = FileFormat(options_, file);
            Split(*in, emit, named);
          } else {
            Split(*in, emit, options_);
          }
        } catch (HeadReached const&) {
          throw;
        } catch (...) {
          CheckInterrupt();  // an input cut short by the signal is not malformed
          throw;
        }
        CheckInterrupt();
      } catch (HeadReached const&) {
        stopped_ = true;
      } catch (Malformed const& m) {
        count = counter.count;
        if (sink != &counter) sink->Settle();  // a failure that comes first is thrown
        stop(&RecordSink::Stop);
        LineColumn at = in->Locate(m.offset);
        std::fprintf(stderr, "recsplit: %smalformed input at byte %llu (line %llu, column %llu): %s\n", name.c_str(),
                     static_cast<unsigned long long>(m.offset), static_cast<unsigned long long>(at.line),
                     static_cast<unsigned long long>(at.column), Phrase(m).c_str());
        std::fflush(stderr);
        return kExitMalformed;
      }
      out_.SetBeforeWrite(nullptr);
      count = counter.count;
      // The progress line goes before the result, which may share its terminal.
      progress->Finish(in->BytesSeen(), emit.Records());
      std::uint64_t end = in->BytesSeen();
      if (in->SizeKnown() && in->Size() > end) end = in->Size();
      if (sink != shared_.get()) sink->Finish(end);
      out_.Flush();
      return kExitOk;
    } catch (Failure const& f) {
      count = counter.count;
      stop(&RecordSink::Fail);
      std::string shown = file == "-" ? "standard input" : file;
      Report(several_ && f.message.compare(0, shown.size(), shown) != 0 ? name + f.message : f.message);
      failed_ = f.message;
      return f.status;
    } catch (std::bad_alloc const&) {
      count = counter.count;
      stop(&RecordSink::Fail);
      Report(name + "memory exhausted");
      return kExitIo;
    } catch (Interrupted const&) {
      if (progress) progress->Clear();
      if (sink != shared_.get()) WindUp(sink == &counter ? nullptr : sink, &RecordSink::Interrupt);
      throw;
    }
  }

  Options const& options_;
  Writer out_;
  InputFiles inputs_;
  std::optional<struct stat> output_;  // standard output, a regular file this run writes
  std::string failed_;                 // the message of the last failure reported
  std::unique_ptr<RecordSink> shared_;
  Selection selection_;
  bool several_ = false;
  bool stopped_ = false;
  int width_ = 1;
  int status_ = kExitOk;
};

}  // namespace

int main(int argc, char** argv) {
  // Each window of records comes with lists of some hundred kilobytes that
  // are freed before the next: by default glibc gives such blocks back to the
  // system (munmap, or trimming the heap's top) and faults fresh pages in for
  // the next, which took most of the time of --offsets (1 GiB of short lines
  // at -j 1 on an AMD EPYC virtual machine: 1.9 s against 0.46 s, and at -j
  // 15 0.8 s against 0.55 s). Blocks below 32 MiB now come from the heap, and
  // up to 64 MiB of free heap is kept.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Each thread's own heap reserves 64 MiB of address space: under a limit
  // on it (ulimit -v) the threads share two, so that -j N fits where -j 1
  // does (a thread that cannot be had leaves its work to the others).
  struct rlimit space {};
  if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 2);
  OpenStandardDescriptors();
  CatchInterrupts();
  try {
    Options options = ParseOptions(argc, argv);
    return Run(options).All();
  } catch (std::bad_alloc const&) {
    Report("memory exhausted");
    return kExitIo;
  }
}
