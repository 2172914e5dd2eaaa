// The process-wide parts of a run of recsplit: the standard descriptors,
// interruption by a signal, and reads of a mapped input that fault.
//
// An interrupting signal (SIGINT, SIGTERM, SIGHUP) only sets a flag. The run
// looks at it between records (and when a blocking read, write or wait is
// cut short by it: a signal caught on another thread wakes the main one),
// writes out what is complete, removes a part file in progress, and then
// ends by the same signal with the default action, so that its parent sees
// what happened.
//
// A mapped input that shrinks, or whose pages cannot be read, raises SIGBUS
// on access. The handler maps a page of zeros over the failed page, records
// its offset and lets the read go on; every record is checked against that
// offset before it is written, so no byte that was not in the file goes out,
// and the run ends with an input error naming the file.
#ifndef RECSPLIT_SIGNALS_H
#define RECSPLIT_SIGNALS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace recsplit {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, in the
// direction opposite to its use (as GNU tools do), so that no file opened
// later takes its number and a use of it fails instead.
void OpenStandardDescriptors();

// Installs the interrupt handlers (not for a signal that is ignored).
void CatchInterrupts();

// Thrown where an interruption is noticed.
struct Interrupted {
  int signal;
};

namespace detail {
extern std::atomic<int> pendingSignal;
extern std::atomic<std::uint64_t> mappingFault;
}  // namespace detail

// The interrupting signal received, 0 when none.
inline int PendingSignal() { return detail::pendingSignal.load(std::memory_order_relaxed); }
inline void CheckInterrupt() {
  if (int s = PendingSignal()) throw Interrupted{s};
}

// Ends the process by `signal` with its default action.
[[noreturn]] void DieOf(int signal);

constexpr std::uint64_t kNoFault = UINT64_MAX;

// Watches [begin, begin + size) for SIGBUS (one mapping at a time).
void GuardMapping(char const* begin, std::size_t size);
void UnguardMapping();
// Offset in the guarded mapping of the first page that faulted.
inline std::uint64_t MappingFault() { return detail::mappingFault.load(std::memory_order_relaxed); }

}  // namespace recsplit

#endif  // RECSPLIT_SIGNALS_H
