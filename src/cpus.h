// How many threads "every CPU" means.
#ifndef NEWLINE_SRC_CPUS_H
#define NEWLINE_SRC_CPUS_H

#include <sched.h>

#include <thread>

namespace {

// The most threads one call or one recsplit run starts: more would only cost
// memory (a piece's plan per thread) without finding records any sooner.
constexpr unsigned kMaxThreads = 1024;

// The CPUs this process may run on (taskset, cpusets), as nproc counts them;
// else the machine's, and at least one; at most kMaxThreads.
inline unsigned AvailableCpus() {
  cpu_set_t set;
  unsigned n = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    n = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    n = std::thread::hardware_concurrency();
  }
  return n == 0 ? 1 : n < kMaxThreads ? n : kMaxThreads;
}

}  // namespace

#endif  // NEWLINE_SRC_CPUS_H
