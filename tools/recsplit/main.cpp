// recsplit: splits a file or a pipe into records (lines, JSON Lines, the
// elements of a JSON array) with the newline library, in constant memory.
//
// Every way a run can end writes out the complete records first: malformed
// input (exit 1), a failed read or write or exhausted memory (exit 3), and
// an interrupting signal (the run then ends by that signal).
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>

#include "errors.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "signals.h"
#include "splitters.h"

namespace {

using namespace recsplit;

void Report(char const* text) {
  std::fprintf(stderr, "recsplit: %s\n", text);
  std::fflush(stderr);
}

int Run(Options const& options) {
  std::optional<Input> in;
  std::optional<Writer> out;
  std::unique_ptr<RecordSink> sink;
  std::optional<Progress> progress;
  // Writes out what is complete after the run stopped early; a failure doing
  // so is not reported over the one that stopped it.
  auto windUp = [&](void (RecordSink::*how)()) {
    if (progress) progress->Clear();
    try {
      if (sink) ((*sink).*how)();
      if (out) out->Flush();
    } catch (Failure const&) {
    } catch (std::bad_alloc const&) {
    }
  };
  try {
    try {
      out.emplace(STDOUT_FILENO, "standard output");
      Input::Settings settings;
      settings.bufferSize = options.bufferSize;
      settings.mapRegularFiles = !options.bufferSizeGiven;
      settings.needSize = options.mode == Mode::Chunks || options.mode == Mode::Split;
      in.emplace(options.file, settings);
      sink = MakeSink(options, *out, in->SizeKnown() ? in->Size() : 0, *in);
      progress.emplace(options.progress == ProgressSetting::On && !options.quiet,
                       options.progress == ProgressSetting::Auto && !options.quiet, in->SizeKnown() ? in->Size() : 0);
      RecordSink* s = sink.get();
      in->SetIdleHook([s] { s->Flush(); });
      Emitter emit(*sink, *progress);
      try {
        try {
          Split(*in, emit, options);
        } catch (...) {
          CheckInterrupt();  // an input cut short by the signal is not malformed
          throw;
        }
        CheckInterrupt();
      } catch (Malformed const& m) {
        windUp(&RecordSink::Stop);
        LineColumn at = in->Locate(m.offset);
        std::fprintf(stderr, "recsplit: malformed input at byte %llu (line %llu, column %llu): unexpected %s%s%s\n",
                     static_cast<unsigned long long>(m.offset), static_cast<unsigned long long>(at.line),
                     static_cast<unsigned long long>(at.column), m.found.c_str(), m.hint.empty() ? "" : " ",
                     m.hint.c_str());
        return kExitMalformed;
      } catch (Failure const& f) {
        if (f.status != kExitMalformed) throw;
        windUp(&RecordSink::Stop);
        Report(f.message.c_str());
        return kExitMalformed;
      }
      std::uint64_t end = in->BytesSeen();
      if (in->SizeKnown() && in->Size() > end) end = in->Size();
      sink->Finish(end);
      out->Flush();
      progress->Finish(in->BytesSeen(), emit.Records());
      return kExitOk;
    } catch (Failure const& f) {
      windUp(&RecordSink::Fail);
      Report(f.message.c_str());
      return f.status;
    } catch (Interrupted const& i) {
      windUp(&RecordSink::Interrupt);
      sink.reset();
      DieOf(i.signal);
    }
  } catch (std::bad_alloc const&) {
    // Also when building a message or winding up ran out of memory.
    windUp(&RecordSink::Fail);
    Report("memory exhausted");
    return kExitIo;
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardDescriptors();
  CatchInterrupts();
  try {
    Options options = ParseOptions(argc, argv);
    return Run(options);
  } catch (std::bad_alloc const&) {
    Report("memory exhausted");
    return kExitIo;
  }
}
