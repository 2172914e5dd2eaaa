// How many threads "every CPU" means.
#ifndef NEWLINE_SRC_CPUS_H
#define NEWLINE_SRC_CPUS_H

#include <sched.h>

#include <thread>

namespace {

// The CPUs this process may run on (taskset, cpusets), as nproc counts them;
// else the machine's, and at least one.
inline unsigned AvailableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  unsigned const n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

#endif  // NEWLINE_SRC_CPUS_H
