// The main() of every benchmark program: the programs' own flags (see
// ParseBenchFlags), their cases, then Google Benchmark's run.
#ifndef NEWLINE_BENCH_BENCH_MAIN_H
#define NEWLINE_BENCH_BENCH_MAIN_H

#include <benchmark/benchmark.h>

#include "data_gen.h"

namespace newline_bench {

template <class Register>
int BenchMain(int argc, char** argv, Register&& registerAll) {
  if (!ParseBenchFlags(&argc, argv)) return 1;
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace newline_bench

#endif  // NEWLINE_BENCH_BENCH_MAIN_H
