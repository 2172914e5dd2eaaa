// recsplit: splits a file or a pipe into records (lines, JSON Lines, the
// elements of a JSON array) with the newline library, in constant memory.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "errors.h"
#include "input.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "splitters.h"

namespace {

using namespace recsplit;

void Report(char const* text) {
  std::fprintf(stderr, "recsplit: %s\n", text);
  std::fflush(stderr);
}

int Run(Options const& options) {
  std::optional<Input> in;
  Writer out(STDOUT_FILENO, "standard output");
  std::unique_ptr<RecordSink> sink;
  std::optional<Progress> progress;
  try {
    Input::Settings settings;
    settings.bufferSize = options.bufferSize;
    settings.mapRegularFiles = !options.bufferSizeGiven;
    settings.needSize = options.mode == Mode::Chunks || options.mode == Mode::Split;
    in.emplace(options.file, settings);
    sink = MakeSink(options, out, in->SizeKnown() ? in->Size() : 0);
    progress.emplace(options.progress == ProgressSetting::On && !options.quiet,
                     options.progress == ProgressSetting::Auto && !options.quiet, in->SizeKnown() ? in->Size() : 0);
    RecordSink* s = sink.get();
    in->SetIdleHook([s] { s->Flush(); });
    Emitter emit(*sink, *progress);
    try {
      Split(*in, emit, options);
    } catch (Malformed const& m) {
      progress->Clear();
      sink->Stop();
      out.Flush();
      LineColumn at = in->Locate(m.offset);
      std::fprintf(stderr, "recsplit: malformed input at byte %llu (line %llu, column %llu): unexpected %s%s%s\n",
                   static_cast<unsigned long long>(m.offset), static_cast<unsigned long long>(at.line),
                   static_cast<unsigned long long>(at.column), m.found.c_str(), m.hint.empty() ? "" : " ",
                   m.hint.c_str());
      return kExitMalformed;
    } catch (Failure const& f) {
      if (f.status != kExitMalformed) throw;
      progress->Clear();
      sink->Stop();
      out.Flush();
      Report(f.message.c_str());
      return kExitMalformed;
    }
    std::uint64_t end = in->BytesSeen();
    if (in->SizeKnown() && in->Size() > end) end = in->Size();
    sink->Finish(end);
    out.Flush();
    progress->Finish(in->BytesSeen(), emit.Records());
    return kExitOk;
  } catch (Failure const& f) {
    if (progress) progress->Clear();
    try {  // what is complete still goes out, if the output works
      if (sink) sink->Stop();
      out.Flush();
    } catch (Failure const&) {
    }
    Report(f.message.c_str());
    return f.status;
  } catch (std::bad_alloc const&) {
    if (progress) progress->Clear();
    Report("memory exhausted");
    return kExitIo;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  return Run(options);
}
