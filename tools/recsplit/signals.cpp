#include "signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace recsplit {
namespace detail {
std::atomic<int> pendingSignal{0};
std::atomic<std::uint64_t> mappingFault{kNoFault};
}  // namespace detail

namespace {

std::atomic<char const*> guardedBegin{nullptr};
std::atomic<std::size_t> guardedSize{0};

pthread_t mainThread;
int wakeSignal = 0;

void OnWake(int) {}

void OnInterrupt(int signal) {
  int none = 0;
  detail::pendingSignal.compare_exchange_strong(none, signal);
  // Caught on a helper thread: the main thread may be blocked in a read, a
  // write or a wait, which the wake-up cuts short (it has no SA_RESTART).
  if (pthread_equal(pthread_self(), mainThread) == 0) pthread_kill(mainThread, wakeSignal);
}

void OnBusError(int, siginfo_t* info, void*) {
  auto* address = static_cast<char const*>(info->si_addr);
  char const* begin = guardedBegin.load();
  std::size_t size = guardedSize.load();
  if (begin == nullptr || address < begin || address >= begin + size) {
    // Not the input's mapping: the fault is a bug; let it end the process.
    signal(SIGBUS, SIG_DFL);
    // Returning runs the failed access again, which now meets the default action.
    return;
  }
  auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // Rounds down to the page start, as mmap with MAP_FIXED needs: with pages of 4096 bytes, 0x12345
  // becomes 0x12000.
  auto at = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
  void* zeros = mmap(reinterpret_cast<void*>(at), page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (zeros == MAP_FAILED) {
    signal(SIGBUS, SIG_DFL);
    return;
  }
  std::uint64_t offset =
      at > reinterpret_cast<std::uintptr_t>(begin) ? at - reinterpret_cast<std::uintptr_t>(begin) : 0;
  std::uint64_t seen = detail::mappingFault.load();
  // Keeps the lowest offset when several threads fault: a failed exchange reloads `seen`, and the
  // loop stops once that is no higher than `offset`.
  while (offset < seen && !detail::mappingFault.compare_exchange_weak(seen, offset)) {
  }
}

}  // namespace

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened < 0) std::_Exit(3);  // nothing can be reported
    if (opened != fd) {             // a lower descriptor was closed too and will be next
      dup2(opened, fd);
      close(opened);
    }
  }
}

void CatchInterrupts() {
  mainThread = pthread_self();
  wakeSignal = SIGRTMIN;
  struct sigaction wake {};
  wake.sa_handler = OnWake;
  sigemptyset(&wake.sa_mask);
  sigaction(wakeSignal, &wake, nullptr);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction a {};
    a.sa_handler = OnInterrupt;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESETHAND;  // no SA_RESTART: a blocking read or wait returns EINTR; a second signal ends the run
    sigaction(s, &a, nullptr);
  }
}

void DieOf(int s) {
  signal(s, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, s);
  // A blocked signal would stay pending after raise, so it is unblocked first. Should the process
  // survive even so, it exits with 128 + s, 130 for SIGINT.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(s);
  std::_Exit(128 + s);
}

void GuardMapping(char const* begin, std::size_t size) {
  // The size goes first because the handler takes a begin that is not null as the sign that a
  // range is set.
  guardedSize.store(size);
  guardedBegin.store(begin);
  struct sigaction a {};
  a.sa_sigaction = OnBusError;
  sigemptyset(&a.sa_mask);
  a.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGBUS, &a, nullptr);
}

void UnguardMapping() {
  signal(SIGBUS, SIG_DFL);
  guardedBegin.store(nullptr);
  guardedSize.store(0);
}

}  // namespace recsplit
