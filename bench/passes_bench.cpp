// The two passes of the parallel split alone, on one thread: the summary of
// a range (parallel_plan.h) and the strict record pass from the initial state
// (records.h), over the whole of FILE, printing the best of REPEATS as GB/s.
// One repeat under `valgrind --tool=callgrind` gives a pass's instructions
// per byte (its total divided by the file's size; the rest of the program is
// a small constant).
//
//   passes_bench FILE FORMAT PASS [REPEATS]   (FORMAT: array, jsonl, json; PASS: records, summary)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parallel_plan.h"
#include "records.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE FORMAT PASS [REPEATS]\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return 3;
  auto const n = static_cast<std::uint64_t>(st.st_size);
  void* map = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) return 3;
  auto const* d = static_cast<std::uint8_t const*>(map);
  std::string const format = argv[2], pass = argv[3];
  std::int32_t const f = format == "array" ? records::kArray : format == "jsonl" ? records::kJsonLines : records::kJson;
  int const repeats = argc > 4 ? std::atoi(argv[4]) : 5;
  double best = 1e30;
  std::uint64_t answer = 0;
  for (int r = 0; r < repeats; ++r) {
    auto const start = std::chrono::steady_clock::now();
    if (pass == "records") {
      records::CountSink sink;
      records::RangeResult result = records::RangeRecords(d, n, 0, n, true, f, records::InitialState(), sink);
      answer = result.reason == records::kNoReason ? sink.count : ~std::uint64_t{0};
    } else {
      plan::Summary s;
      plan::Summarize(d, n, 0, f, s);
      answer = s.branch[plan::kOutside].opens.size();
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds < best) best = seconds;
  }
  std::printf("%s %s %s: %.3f GB/s (%llu)\n", argv[1], format.c_str(), pass.c_str(),
              static_cast<double>(n) / best / 1e9, static_cast<unsigned long long>(answer));
  return 0;
}
