// recsplit's --compact kernel (SSE2, 64 bytes a step) against a byte-at-a-time
// compactor, simdjson::minify (when built with simdjson; it picks the widest
// kernel the processor has) and memcpy, the floor, on generated arrays
// (pretty-printed and compact). Every implementation's output is compared
// with the byte loop's before timing.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "compact.h"
#include "data_gen.h"

namespace {

// Each compactor here has the same signature, taking input, length and output buffer and returning
// the bytes written, so one benchmark body can time any of them through a function pointer. That
// body takes a cached generated text, runs the chosen compactor and the byte loop once each, and
// times only the former. The byte loop drops blanks outside strings and copies everything else, so
// its output never exceeds its input. Main registers every compactor for both text styles.
std::size_t CompactScalar(char const* p, std::size_t n, char* out) {
  char* o = out;
  bool inside = false, escaped = false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = p[i];
    if (inside) {
      // In `"a\" b"` the backslash sets escaped, the next quote only clears it, and the string
      // stays open, so the blank before b is kept.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inside = false;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      continue;
    } else if (c == '"') {
      inside = true;
    }
    *o++ = c;
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t CompactSse2(char const* p, std::size_t n, char* out) {
  // A fresh object per call keeps string state from leaking from one iteration into the next.
  recsplit::Compactor compactor(false);
  return compactor.Run(p, n, out);
}

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
// simdjson's minify with one of its kernels: the widest the processor has,
// "westmere" (SSE4.2 and PCLMULQDQ, the nearest to SSE2) or "fallback"
// (portable C++).
template <int kKernel>
std::size_t CompactSimdjson(char const* p, std::size_t n, char* out) {
  // Looked up once per instantiation, on its first call, which BM_Compact makes before timing.
  static simdjson::implementation const* kernel =
      kKernel == 0 ? simdjson::get_active_implementation().operator->()
                   : simdjson::get_available_implementations()[kKernel == 1 ? "westmere" : "fallback"];
  std::size_t length = 0;
  // A missing kernel or a failed run yields 0, which the exact comparison reports as a mismatch.
  if (kernel == nullptr || kernel->minify(reinterpret_cast<std::uint8_t const*>(p), n,
                                          reinterpret_cast<std::uint8_t*>(out), length) != simdjson::SUCCESS)
    return 0;
  return length;
}
#endif

std::size_t Copy(char const* p, std::size_t n, char* out) {
  std::memcpy(out, p, n);
  return n;
}

std::string const& Input(bool pretty) {
  static std::string texts[2];
  std::string& t = texts[pretty ? 1 : 0];
  // Empty means not yet generated; the first case of each style builds the text and later ones
  // share it.
  if (t.empty()) t = newline_bench::MakeJsonArray(std::size_t{16} << 20, pretty, 21).text;
  return t;
}

void BM_Compact(benchmark::State& state, bool pretty, std::size_t (*run)(char const*, std::size_t, char*), bool exact) {
  std::string const& in = Input(pretty);
  std::vector<char> out(in.size() + 64 + 64), want(in.size() + 64);
  std::size_t n = run(in.data(), in.size(), out.data());
  std::size_t wanted = CompactScalar(in.data(), in.size(), want.data());
  // Lengths are compared first, so memcmp runs only over bytes both outputs hold.
  if (exact && (n != wanted || std::memcmp(out.data(), want.data(), n) != 0)) {
    state.SkipWithError("the output differs from the byte loop's");
    return;
  }
  for (auto _ : state) {
    n = run(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(n);
    // Makes the writes to out count as observed, so the compiler cannot drop them.
    benchmark::ClobberMemory();
  }
  // Counts input bytes, so rates stay comparable however much is removed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  state.counters["kept"] = static_cast<double>(n) / static_cast<double>(in.size());
}

}  // namespace

int main(int argc, char** argv) {
  return newline_bench::BenchMain(argc, argv, [] {
    for (bool pretty : {true, false}) {
      std::string data = pretty ? "pretty" : "compact";
      benchmark::RegisterBenchmark(("Compact/" + data + "/recsplit_sse2").c_str(), BM_Compact, pretty, CompactSse2,
                                   true);
      benchmark::RegisterBenchmark(("Compact/" + data + "/byte_loop").c_str(), BM_Compact, pretty, CompactScalar, true);
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
      benchmark::RegisterBenchmark(("Compact/" + data + "/simdjson_minify").c_str(), BM_Compact, pretty,
                                   CompactSimdjson<0>, true);
      benchmark::RegisterBenchmark(("Compact/" + data + "/simdjson_minify_westmere").c_str(), BM_Compact, pretty,
                                   CompactSimdjson<1>, true);
      benchmark::RegisterBenchmark(("Compact/" + data + "/simdjson_minify_fallback").c_str(), BM_Compact, pretty,
                                   CompactSimdjson<2>, true);
#endif
      // Not exact: memcpy keeps the blanks, and even the compact text ends in a line break that
      // the byte loop drops.
      benchmark::RegisterBenchmark(("Compact/" + data + "/memcpy").c_str(), BM_Compact, pretty, Copy, false);
    }
  });
}
