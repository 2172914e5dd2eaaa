// libnewline_parallel against the memory bandwidth: nlp_count and
// nlp_find_records at several thread counts beside a parallel read-only pass
// over the same mapping (the limit any splitter meets), as medians of several
// runs and as ratios to one thread and to the read-only pass.
//
//   parallel_bench generate KIND SIZE_MIB FILE   (KIND: array, pretty, jsonl, csv)
//   parallel_bench run FILE FORMAT [REPEATS] [THREADS...]   (FORMAT: array, jsonl, json, lines, csv)
//   parallel_bench count FILE FORMAT [THREADS]   one nlp_count over the mapped file, its count printed
//   parallel_bench stream FILE FORMAT            the records of the file read with read(2) in blocks of 128 KiB
//                                                (nlp_records_in_range and its resume), their count printed
// (count and stream are for hyperfine beside `wc -l`; on a virtual machine the first touch of each page of a
// fresh mapping may cost more than reading it, which read(2) into one reused buffer does not pay.)
//
// The csv kind: rows of numbers, plain words, empty fields and quoted fields
// holding delimiters, doubled quotes and line breaks (LF, some CRLF).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "newline_parallel.h"

namespace {

// Builds one object with no separator after it; Generate adds the comma or line break. pretty
// changes only the whitespace, and every value comes from rng.
std::string Record(std::mt19937_64& rng, bool pretty) {
  // Draws from 0 to m - 1, so m must be positive: n(5) gives 0 to 4.
  auto n = [&](int m) { return static_cast<int>(rng() % static_cast<std::uint64_t>(m)); };
  std::string nl = pretty ? "\n    " : "", sp = pretty ? " " : "";
  // The name ends in an escaped quote, x, an escaped backslash and then the real closing quote, so
  // looking at just the one byte before a quote would misjudge where the string ends.
  std::string s = "{" + nl + "\"id\":" + sp + std::to_string(rng() % 1000000000) + "," + nl + "\"name\":" + sp +
                  "\"user" + std::to_string(n(100000)) + "\\\"x\\\\\"," + nl + "\"score\":" + sp +
                  std::to_string(n(1000)) + "." + std::to_string(n(100)) + "," + nl + "\"tags\":" + sp + "[";
  int tags = n(5);
  for (int i = 0; i < tags; ++i) s += (i ? "," + sp : "") + "\"tag" + std::to_string(n(50)) + "\"";
  // The text string ends in an opening brace and bracket that nothing closes; a splitter that
  // counted brackets inside strings would lose its depth here.
  s += "]," + nl + "\"active\":" + sp + (n(2) ? "true" : "false") + "," + nl + "\"nested\":" + sp +
       "{\"a\":[1,2,{\"b\":null}],\"text\":\"" + std::string(static_cast<std::size_t>(n(80)), 'z') + " {[\"}";
  return s + (pretty ? "\n  }" : "}");
}

// Builds one row of six fields, matching the header that Generate writes, with its line break
// included. The last field is either true or empty.
std::string Row(std::mt19937_64& rng) {
  auto n = [&](int m) { return static_cast<int>(rng() % static_cast<std::uint64_t>(m)); };
  std::string s = std::to_string(rng() % 1000000000) + ",user" + std::to_string(n(100000)) + ",";
  switch (n(4)) {
    case 0: s += "\"Smith, John\""; break;
    case 1: s += "\"he said \"\"hi\"\" twice\""; break;
    case 2: break;
    default: s += "plain text " + std::to_string(n(1000)); break;
  }
  s += "," + std::to_string(n(1000)) + "." + std::to_string(n(100)) + ",";
  // One row in three on average gets a quoted field with two line breaks inside, so that record
  // covers three physical lines and a plain line count exceeds the record count.
  if (n(3) == 0) {
    s += "\"first line\nsecond line, with a comma\n" + std::string(static_cast<std::size_t>(n(40)), 'z') + "\"";
  } else {
    s += std::string(static_cast<std::size_t>(n(30)), 'w');
  }
  s += n(2) ? ",true" : ",";
  return s + (n(10) == 0 ? "\r\n" : "\n");
}

int Generate(std::string const& kind, std::uint64_t mib, char const* path) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return 3;
  // The fixed seed makes repeated runs of the same program with the same arguments write the same
  // file.
  std::mt19937_64 rng(42);
  if (kind == "csv") {
    std::string out = "id,name,text,score,note,flag\n";
    for (std::uint64_t written = 0; written < (mib << 20);) {
      out += Row(rng);
      // The second condition flushes the last, partly filled chunk once the target is reached. The
      // loop therefore ends with nothing pending, and the file exceeds the target by less than one
      // row.
      if (out.size() > (1u << 20) || written + out.size() >= (mib << 20)) {
        std::fwrite(out.data(), 1, out.size(), f);
        written += out.size();
        out.clear();
      }
    }
    std::fclose(f);
    return 0;
  }
  std::uint64_t target = mib << 20, written = 0;
  // csv has already returned, so any kind except jsonl produces an array, unknown names included.
  bool array = kind != "jsonl", pretty = kind == "pretty";
  std::string out = array ? "[" : "";
  bool first = true;
  while (written + out.size() < target) {
    std::string r = Record(rng, pretty);
    if (array) {
      // The comma goes before each element but the first, so none is left dangling before the
      // closing bracket.
      out += (first ? "" : ",") + std::string(pretty ? "\n  " : "") + r;
    } else {
      out += r + "\n";
    }
    first = false;
    if (out.size() > (1u << 20)) {
      std::fwrite(out.data(), 1, out.size(), f);
      written += out.size();
      out.clear();
    }
  }
  if (array) out += pretty ? "\n]\n" : "]\n";
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return 0;
}

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Every 64-byte line of the mapping read once, by `threads` threads.
std::uint64_t ReadPass(std::uint8_t const* d, std::uint64_t n, unsigned threads) {
  std::vector<std::thread> pool;
  // Each thread writes only its own slot, once, and the slots are read after the joins, so no lock
  // is needed.
  std::vector<std::uint64_t> sums(threads);
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Multiplying before dividing makes neighbouring pieces meet exactly and the last one end at
      // n: 1000 bytes on 3 threads give 0-333, 333-666 and 666-1000.
      std::uint64_t b = n * t / threads, e = n * (t + 1) / threads, s = 0;
      for (std::uint64_t i = b; i + 8 <= e; i += 64) {
        std::uint64_t v;
        // A piece may begin at any byte, so the eight bytes are copied out instead of being read
        // through a possibly misaligned pointer.
        std::memcpy(&v, d + i, 8);
        s += v;
      }
      sums[t] = s;
    });
  }
  for (auto& t : pool) t.join();
  std::uint64_t s = 0;
  for (auto v : sums) s += v;
  return s;
}

// Unrecognised names fall through to the JSON format without an error; the generator's kind name
// pretty, given as a format, ends up there too.
std::int32_t FormatOf(std::string const& name) {
  return name == "array"   ? NLP_FORMAT_ARRAY
         : name == "jsonl" ? NLP_FORMAT_JSONL
         : name == "lines" ? NLP_FORMAT_LINES
         : name == "csv"   ? NLP_FORMAT_CSV
                           : NLP_FORMAT_JSON;
}

// Returns nullptr on failure, which includes an empty file, since mmap rejects a length of zero.
// The mapping stays valid after the descriptor is closed and is kept until the process exits.
std::uint8_t const* Map(char const* path, std::uint64_t& n) {
  int fd = open(path, O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return nullptr;
  n = static_cast<std::uint64_t>(st.st_size);
  void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<std::uint8_t const*>(m);
}

int Count(char const* path, std::string const& formatName, unsigned threads) {
  std::uint64_t n = 0, records = 0;
  std::uint8_t const* d = Map(path, n);
  if (d == nullptr) return 3;
  nlp_options o;
  nlp_options_init(&o);
  o.format = FormatOf(formatName);
  o.threads = threads;
  nlp_error e;
  if (nlp_count(d, n, &o, &records, &e) != NLP_OK) {
    std::printf("fault at %llu\n", (unsigned long long)e.offset);
    return 1;
  }
  std::printf("%llu\n", (unsigned long long)records);
  return 0;
}

// Between rounds, buffer[0] is the byte at file position offset and the first have bytes are
// valid. Each round appends one read, splits what is held, and keeps only the bytes from the
// resume position on.
int Stream(char const* path, std::string const& formatName) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 3;
  nlp_options o;
  nlp_options_init(&o);
  o.format = FormatOf(formatName);
  o.threads = 1;
  nlp_state* state = nullptr;
  if (nlp_state_initial(&o, &state, nullptr) != NLP_OK) return 3;
  constexpr std::size_t kBlock = std::size_t{1} << 17;
  std::vector<std::uint8_t> buffer(2 * kBlock);
  std::uint64_t offset = 0, records = 0;  // the offset of buffer[0]
  std::size_t have = 0;
  bool final = false;
  for (;;) {
    // Guarantees room for a full block even when a long record keeps many bytes back: with 200000
    // held of 262144, only 62144 are free, so the buffer grows to 331072.
    if (buffer.size() - have < kBlock) buffer.resize(have + kBlock);
    ssize_t got = read(fd, buffer.data() + have, kBlock);
    if (got < 0) return 3;
    have += static_cast<std::size_t>(got);
    // A short read does not mean the end; only a read of zero bytes does. The kept tail is then
    // passed once more, marked final.
    final = got == 0;
    nlp_index* index = nullptr;
    nlp_error e;
    std::int32_t status = nlp_records_in_range(buffer.data(), have, offset, UINT64_MAX, final, state, &o, &index, &e);
    // Added before the status is examined, so records found by a call that still needs more input
    // are counted too.
    records += nlp_index_count(index);
    if (status == NLP_NEED_MORE) {
      std::uint64_t from = 0;
      nlp_state* next = nullptr;
      // The resume position and next state are taken from the index, so this must come before the
      // index is freed. The old state is released only now, after its last use.
      nlp_index_resume(index, &from, &next, nullptr);
      nlp_state_free(state);
      state = next;
      // from is a file position, hence the subtraction. With offset 0, have 131072 and from
      // 131000, the last 72 bytes move to the front. have must be reduced before offset changes,
      // because both steps use the old offset.
      std::memmove(buffer.data(), buffer.data() + (from - offset), have - (from - offset));
      have -= from - offset;
      offset = from;
      nlp_index_free(index);
      continue;
    }
    nlp_index_free(index);
    if (status != NLP_OK) {
      std::printf("fault at %llu\n", (unsigned long long)e.offset);
      return 1;
    }
    break;
  }
  nlp_state_free(state);
  close(fd);
  std::printf("%llu\n", (unsigned long long)records);
  return 0;
}

// Times the three passes in turn within each repeat over one shared mapping, then prints a row of
// medians per thread count. A fault is printed but does not stop the run.
int Run(char const* path, std::string const& formatName, int repeats, std::vector<unsigned> threads) {
  std::uint64_t n = 0;
  std::uint8_t const* d = Map(path, n);
  if (d == nullptr) return 3;
  std::int32_t format = FormatOf(formatName);
  std::printf("%s: %.0f MiB, format %s\n", path, static_cast<double>(n) / (1 << 20), formatName.c_str());
  std::printf("%-8s %10s %10s %10s %8s %8s %8s\n", "threads", "read GB/s", "count GB/s", "index GB/s", "c/1thr",
              "c/read", "i/read");
  double count1 = 0;
  for (unsigned t : threads) {
    std::vector<double> read, count, index;
    std::uint64_t records = 0, guard = 0;
    for (int r = 0; r < repeats; ++r) {
      auto a = std::chrono::steady_clock::now();
      guard += ReadPass(d, n, t);
      read.push_back(Seconds(a));
      nlp_options o;
      nlp_options_init(&o);
      o.format = format;
      o.threads = t;
      a = std::chrono::steady_clock::now();
      nlp_error e;
      if (nlp_count(d, n, &o, &records, &e) != NLP_OK) std::printf("fault at %llu\n", (unsigned long long)e.offset);
      count.push_back(Seconds(a));
      a = std::chrono::steady_clock::now();
      nlp_index* idx = nullptr;
      nlp_find_records(d, n, &o, &idx, nullptr);
      // The clock is read before the index is checked and freed, so neither adds to the index
      // time.
      index.push_back(Seconds(a));
      if (nlp_index_count(idx) != records) std::printf("count and index differ\n");
      nlp_index_free(idx);
    }
    // Takes a copy, so the caller's order is kept. An even number of runs yields the upper middle
    // value: of 4, the third smallest. repeats must be at least 1 for an element to exist.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double gb = static_cast<double>(n) / 1e9;
    double rs = gb / median(read), cs = gb / median(count), is = gb / median(index);
    // The base of the c/1thr column is the first thread count listed, so the list has to start
    // with 1 for the column to mean what its heading says.
    if (t == threads.front()) count1 = cs;
    // guard is the sum of the bytes read; using it in the output keeps the compiler from dropping
    // the read pass as unused work.
    std::printf("%-8u %10.2f %10.2f %10.2f %8.2f %8.2f %8.2f   (%llu records)%s\n", t, rs, cs, is, cs / count1, cs / rs,
                is / rs, (unsigned long long)records, guard == 1 ? " " : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "generate")
    return Generate(argv[2], std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (argc >= 4 && std::string(argv[1]) == "run") {
    int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    std::vector<unsigned> threads;
    // Thread counts start at the sixth argument, so REPEATS must be given explicitly before any of
    // them.
    for (int i = 5; i < argc; ++i) threads.push_back(static_cast<unsigned>(std::atoi(argv[i])));
    if (threads.empty()) threads = {1, 2, 4, 8, 15};
    return Run(argv[2], argv[3], repeats, threads);
  }
  if (argc >= 4 && std::string(argv[1]) == "stream") return Stream(argv[2], argv[3]);
  if (argc >= 4 && std::string(argv[1]) == "count")
    return Count(argv[2], argv[3], argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 1);
  std::fprintf(stderr,
               "usage: %s generate KIND MIB FILE | run FILE FORMAT [REPEATS] [THREADS...] | count FILE FORMAT "
               "[THREADS] | stream FILE FORMAT\n",
               argv[0]);
  // A usage error exits with 2, apart from 3 for a file that cannot be opened or mapped and 1 for
  // a fault found by count or stream.
  return 2;
}
