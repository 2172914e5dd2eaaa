// A fault injector for recsplit's tests, loaded with LD_PRELOAD.
//
//   FAULT_OP    read, write or alloc: the calls that are counted
//   FAULT_AT    the call (from 1) that fails; 0 or unset: none, only count
//   FAULT_KIND  short (a read or write of one byte), eintr, eagain, eio,
//               enospc; alloc always fails with ENOMEM
//   FAULT_REPORT  a file that receives "CALLS FIRED\n" at exit
//
// read and write are the program's own calls (the C library's internal ones,
// such as stdio's, are not interposed). alloc counts malloc, calloc, realloc,
// the aligned allocators and anonymous mmap.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kNone, kRead, kWrite, kAlloc };
enum { kShort, kEintr, kEagain, kEio, kEnospc };

int op = kNone;
int kind = kEio;
unsigned long at = 0;
unsigned long calls = 0;
int fired = 0;

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

__attribute__((constructor)) void Setup(void) {
  char const* o = getenv("FAULT_OP");
  char const* a = getenv("FAULT_AT");
  char const* k = getenv("FAULT_KIND");
  if (o == NULL) return;
  if (a != NULL) at = strtoul(a, NULL, 10);
  if (k != NULL) {
    if (strcmp(k, "short") == 0)
      kind = kShort;
    else if (strcmp(k, "eintr") == 0)
      kind = kEintr;
    else if (strcmp(k, "eagain") == 0)
      kind = kEagain;
    else if (strcmp(k, "eio") == 0)
      kind = kEio;
    else if (strcmp(k, "enospc") == 0)
      kind = kEnospc;
  }
  // Set last: nothing is counted before the settings are read.
  if (strcmp(o, "read") == 0)
    op = kRead;
  else if (strcmp(o, "write") == 0)
    op = kWrite;
  else if (strcmp(o, "alloc") == 0)
    op = kAlloc;
}

__attribute__((destructor)) void Report(void) {
  char const* path = getenv("FAULT_REPORT");
  if (path == NULL || op == kNone) return;
  char text[64];
  int n = snprintf(text, sizeof text, "%lu %d\n", calls, fired);
  int fd = static_cast<int>(syscall(SYS_open, path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd < 0) return;
  syscall(SYS_write, fd, text, static_cast<size_t>(n));
  syscall(SYS_close, fd);
}

// Whether this call of `which` is the one that fails.
int Hit(int which) {
  if (op != which) return 0;
  ++calls;
  if (at == 0 || calls != at) return 0;
  fired = 1;
  return 1;
}

ssize_t Fail(int error) {
  errno = error;
  return -1;
}

ssize_t Injected(ssize_t (*real)(int, void*, size_t), int fd, void* buffer, size_t n) {
  switch (kind) {
    case kShort: return real(fd, buffer, n > 1 ? 1 : n);
    case kEintr: return Fail(EINTR);
    case kEagain: return Fail(EAGAIN);
    case kEnospc: return Fail(ENOSPC);
    default: return Fail(EIO);
  }
}

ssize_t RealRead(int fd, void* buffer, size_t n) { return syscall(SYS_read, fd, buffer, n); }
ssize_t RealWrite(int fd, void* buffer, size_t n) { return syscall(SYS_write, fd, buffer, n); }

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t n) {
  if (Hit(kRead)) return Injected(RealRead, fd, buffer, n);
  return RealRead(fd, buffer, n);
}

ssize_t write(int fd, void const* buffer, size_t n) {
  if (Hit(kWrite)) return Injected(RealWrite, fd, const_cast<void*>(buffer), n);
  return RealWrite(fd, const_cast<void*>(buffer), n);
}

void* malloc(size_t n) {
  if (Hit(kAlloc)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (Hit(kAlloc)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  if (Hit(kAlloc)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(p, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
  if (Hit(kAlloc)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, n);
}

void* memalign(size_t alignment, size_t n) { return aligned_alloc(alignment, n); }

int posix_memalign(void** out, size_t alignment, size_t n) {
  if (Hit(kAlloc)) return ENOMEM;
  void* p = __libc_memalign(alignment, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

void* mmap(void* address, size_t n, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) && !(flags & MAP_FIXED) && Hit(kAlloc)) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  long r = syscall(SYS_mmap, address, n, protection, flags, fd, offset);
  return r == -1 ? MAP_FAILED : reinterpret_cast<void*>(r);  // errno is set
}

}  // extern "C"
