// The validating peer for recsplit -j N: simdjson parses FILE completely
// (its DOM parser checks every byte, numbers and UTF-8 included) and counts
// the records, with the kernel it picks for this processor.
//
//   recsplit_parallel_simdjson FILE lines THREADS   JSON Lines, cut after line
//                                                   breaks into THREADS pieces,
//                                                   each parsed by parse_many
//                                                   (which finds the structure of
//                                                   its next batch on a thread of
//                                                   its own)
//   recsplit_parallel_simdjson FILE array           one array, one thread: simdjson
//                                                   has no way to cut it exactly
//
// Prints the count and, on standard error, the kernel. The pieces are read
// in place from the mapping (the bytes after a piece are readable, which is
// what simdjson's padding asks for); only a file whose last page leaves too
// little room is copied.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE lines THREADS | FILE array\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto const size = static_cast<std::size_t>(st.st_size);
  void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  auto const* data = static_cast<char const*>(m);
  long const page = sysconf(_SC_PAGESIZE);
  std::size_t const slack =
      (static_cast<std::size_t>(page) - size % static_cast<std::size_t>(page)) % static_cast<std::size_t>(page);
  bool const inPlace = slack >= simdjson::SIMDJSON_PADDING;
  std::fprintf(stderr, "%s\n", simdjson::get_active_implementation()->name().c_str());

  std::string_view const mode = argv[2];
  if (mode == "array") {
    simdjson::dom::parser parser;
    simdjson::padded_string copy;
    if (!inPlace) copy = simdjson::padded_string(data, size);
    simdjson::dom::element root;
    auto error = inPlace ? parser.parse(data, size, false).get(root) : parser.parse(copy).get(root);
    simdjson::dom::array array;
    if (!error) error = root.get_array().get(array);
    if (error) {
      std::fprintf(stderr, "%s\n", simdjson::error_message(error));
      return 1;
    }
    std::printf("%zu\n", array.size());
    return 0;
  }
  unsigned const threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
  std::vector<std::size_t> cut(threads + 1, size);
  cut[0] = 0;
  for (unsigned t = 1; t < threads; ++t) {
    std::size_t c = size / threads * t;
    if (c < cut[t - 1]) c = cut[t - 1];
    auto const* nl = static_cast<char const*>(std::memchr(data + c, '\n', size - c));
    cut[t] = nl == nullptr ? size : static_cast<std::size_t>(nl - data) + 1;
  }
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::size_t const begin = cut[t], end = cut[t + 1];
      if (begin == end) return;
      simdjson::dom::parser parser;
      simdjson::padded_string copy;
      bool const own = end == size && !inPlace;
      if (own) copy = simdjson::padded_string(data + begin, end - begin);
      simdjson::dom::document_stream stream;
      auto error =
          own ? parser.parse_many(copy).get(stream)
              : parser.parse_many(reinterpret_cast<std::uint8_t const*>(data + begin), end - begin).get(stream);
      std::uint64_t count = 0;
      if (!error) {
        for (auto doc : stream) {
          if (doc.error()) {
            error = doc.error();
            break;
          }
          ++count;
        }
      }
      if (error) {
        std::fprintf(stderr, "piece %u: %s\n", t, simdjson::error_message(error));
        failed = true;
      }
      total += count;
    });
  }
  for (auto& th : pool) th.join();
  std::printf("%llu\n", static_cast<unsigned long long>(total.load()));
  return failed ? 1 : 0;
}
