// The main() of every benchmark program: the programs' own flags (see
// ParseBenchFlags), their cases, the simdjson kernel in the output's context
// when simdjson is compared, then Google Benchmark's run.
#ifndef NEWLINE_BENCH_BENCH_MAIN_H
#define NEWLINE_BENCH_BENCH_MAIN_H

#include <benchmark/benchmark.h>

#include <string>

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include "data_gen.h"

namespace newline_bench {

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
// Makes simdjson's kernel `name` the active one for the parsers created while
// this object lives (a parser takes the active kernel when it first sizes its
// buffers); null keeps the one simdjson chose. ok() is false when this
// processor cannot run the kernel.
class ScopedSimdjsonKernel {
 public:
  explicit ScopedSimdjsonKernel(char const* name) : saved_(simdjson::get_active_implementation()) {
    if (name == nullptr) return;
    simdjson::implementation const* kernel = simdjson::get_available_implementations()[name];
    if (kernel == nullptr || !kernel->supported_by_runtime_system()) {
      ok_ = false;
      return;
    }
    simdjson::get_active_implementation() = kernel;
  }
  ScopedSimdjsonKernel(ScopedSimdjsonKernel const&) = delete;
  ScopedSimdjsonKernel& operator=(ScopedSimdjsonKernel const&) = delete;
  ~ScopedSimdjsonKernel() { simdjson::get_active_implementation() = saved_; }
  bool ok() const { return ok_; }

 private:
  simdjson::implementation const* saved_;
  bool ok_ = true;
};
#endif

template <class Register>
int BenchMain(int argc, char** argv, Register&& registerAll) {
  if (!ParseBenchFlags(&argc, argv)) return 1;
  registerAll();
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  simdjson::implementation const* chosen = simdjson::get_active_implementation();
  benchmark::AddCustomContext("simdjson_implementation",
                              std::string(chosen->name()) + " (" + std::string(chosen->description()) + ")");
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace newline_bench

#endif  // NEWLINE_BENCH_BENCH_MAIN_H
