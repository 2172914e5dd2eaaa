// The bandwidth limit for recsplit -j N: maps FILE as recsplit does and reads
// every byte once with N threads (one contiguous piece each, 16 bytes at a
// time with SSE2), printing the seconds taken and a checksum.
//
//   recsplit_parallel_read FILE THREADS [populate]
//
// "populate" maps with MAP_POPULATE (the page tables are built before the
// clock starts), to separate the cost of faulting the pages in.
#include <emmintrin.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE THREADS [populate]\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
  bool populate = argc > 3 && std::strcmp(argv[3], "populate") == 0;
  auto start = std::chrono::steady_clock::now();
  auto size = static_cast<std::size_t>(st.st_size);
  void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (m == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  if (populate) start = std::chrono::steady_clock::now();
  auto const* data = static_cast<unsigned char const*>(m);
  std::vector<std::uint64_t> sums(threads * 8);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::size_t begin = size / threads * t & ~std::size_t{15};
      std::size_t end = t + 1 == threads ? size : size / threads * (t + 1) & ~std::size_t{15};
      __m128i acc = _mm_setzero_si128();
      std::size_t i = begin;
      for (; i + 16 <= end; i += 16)
        acc = _mm_add_epi64(
            acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(data + i)), _mm_setzero_si128()));
      std::uint64_t sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
                          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
      for (; i < end; ++i) sum += data[i];
      sums[t * 8] = sum;
    });
  }
  for (auto& th : pool) th.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::uint64_t total = 0;
  for (unsigned t = 0; t < threads; ++t) total += sums[t * 8];
  std::printf("%.6f %llu\n", seconds, static_cast<unsigned long long>(total));
  return 0;
}
