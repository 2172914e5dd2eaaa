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

template <class Register>
int BenchMain(int argc, char** argv, Register&& registerAll) {
  if (!ParseBenchFlags(&argc, argv)) return 1;
  registerAll();
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  benchmark::AddCustomContext("simdjson_implementation",
                              std::string(simdjson::get_active_implementation()->description()));
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace newline_bench

#endif  // NEWLINE_BENCH_BENCH_MAIN_H
