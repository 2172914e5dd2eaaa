// Throughput of the byte scanners: FindNewline over text with long and with
// short lines beside a glibc memchr loop and a plain byte loop doing the same
// job, and the structural-symbol scanner driven symbol after symbol over JSON
// text beside a byte loop.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bench_main.h"
#include "data_gen.h"
#include "newline.h"
#include "scanners.h"

namespace {

using newline_bench::Cat;
using newline_bench::kFromMemory;
using newline_bench::kInCache;
using newline_bench::SizeLabel;

struct Text {
  std::string bytes;
  // Filled in by MakeText along with the bytes; BM_Lines takes it as the expected result of every
  // implementation.
  std::size_t breaks = 0;
};

// Each pair of mean line length and size is generated once and then shared, so the implementations
// compared under one case scan the same bytes. The reference stays valid as the cache grows,
// because the map holds the Text by pointer.
Text& GetText(std::size_t meanLine, std::size_t size) {
  static std::map<std::pair<std::size_t, std::size_t>, std::unique_ptr<Text>> cache;
  auto& slot = cache[{meanLine, size}];
  if (!slot) {
    slot = std::make_unique<Text>();
    slot->bytes = newline_bench::MakeText(size, meanLine, 1000 + meanLine, &slot->breaks);
  }
  return *slot;
}

std::string const& GetJson(std::size_t size) {
  static std::map<std::size_t, std::string> cache;
  auto& slot = cache[size];
  // An empty string marks a text not made yet. Map nodes don't move on insertion, so the returned
  // reference outlasts later calls with other sizes.
  if (slot.empty()) slot = newline_bench::MakeJsonArray(size, false, 7).text;
  return slot;
}

// ---- Lines: every implementation returns the number of line-break runs it
// passed (one per call of FindNewline).

std::size_t LinesWithFindNewline(char* p, char* end) {
  std::size_t n = 0;
  while (p < end) {
    p = FindNewline(p, end);
    ++n;
  }
  return n;
}

// Searches for \n alone and then skips the rest of the run, so it agrees with the byte loop only
// where every run contains a \n: "a\rb\n" counts 1 here and 2 there.
std::size_t LinesWithMemchr(char* p, char* end) {
  std::size_t n = 0;
  while (p < end) {
    void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    // Counted before the null test, so a last line with no break after it still adds one, as it
    // does in the byte loop: "a\n\nb" gives 2 in both.
    ++n;
    if (lf == nullptr) break;
    p = static_cast<char*>(lf) + 1;
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
  }
  return n;
}

std::size_t LinesWithByteLoop(char* p, char* end) {
  std::size_t n = 0;
  while (p < end) {
    while (p < end && *p != '\n' && *p != '\r') ++p;
    while (p < end && (*p == '\n' || *p == '\r')) ++p;
    ++n;
  }
  return n;
}

using LinesFn = std::size_t (*)(char*, char*);

void BM_Lines(benchmark::State& state, std::size_t meanLine, std::size_t size, LinesFn fn) {
  Text& text = GetText(meanLine, size);
  char* begin = text.bytes.data();
  char* end = begin + text.bytes.size();
  std::size_t expected = text.breaks;
  // Checked before timing, so an implementation that miscounts is reported as an error and not as
  // a speed. This untimed pass also touches the whole text before the clock starts.
  if (fn(begin, end) != expected || LinesWithByteLoop(begin, end) != expected) {
    state.SkipWithError("line counts disagree");
    return;
  }
  for (auto _ : state) {
    std::size_t n = fn(begin, end);
    // Marks the result as used, so the compiler can't discard the scan being timed.
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

// ---- Structural symbols: every implementation returns the number of
// [ ] { } " and backslash bytes found, one search per symbol.

std::size_t SymbolsWithScanner(char const* p, char const* end) {
  std::size_t n = 0;
  for (;;) {
    ScanResult r = BufferedFindBracketQuoteBackSlashSkipNewLines(p, end);
    // The end is told by the code and not by the position, unlike ByteFindStructural, which
    // returns end itself.
    if (r.code == EndOfBuffer) break;
    ++n;
    // Steps over the symbol just found; searching from it again would return the same one forever.
    p = r.position + 1;
  }
  return n;
}

char const* ByteFindStructural(char const* p, char const* end) {
  for (; p < end; ++p) {
    char c = *p;
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\\') return p;
  }
  return end;
}

// Backslashes don't hide what follows them: the JSON text "a\"b" counts as 4, three quotes and one
// backslash. The scanner loop has to reach the same number.
std::size_t SymbolsWithByteLoop(char const* p, char const* end) {
  std::size_t n = 0;
  for (;;) {
    p = ByteFindStructural(p, end);
    if (p == end) break;
    ++n;
    ++p;
  }
  return n;
}

std::size_t CountStructural(std::string const& s) {
  std::size_t n = 0;
  // The whole || chain is evaluated before +=, so each byte adds 0 or 1. With no search involved,
  // this gives a reference count independent of both loops.
  for (char c : s) n += c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '\\';
  return n;
}

using SymbolsFn = std::size_t (*)(char const*, char const*);

void BM_Symbols(benchmark::State& state, std::string const* json, SymbolsFn fn) {
  char const* begin = json->data();
  char const* end = begin + json->size();
  std::size_t expected = CountStructural(*json);
  if (fn(begin, end) != expected) {
    state.SkipWithError("symbol counts disagree");
    return;
  }
  for (auto _ : state) {
    std::size_t n = fn(begin, end);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json->size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * expected));
}

// Names are built as case/size/implementation, so a filter can pick out one group, and rates are
// based on wall-clock time through UseRealTime.
void RegisterAll() {
  struct LineCase {
    char const* name;
    std::size_t meanLine;
  };
  // With a mean of 1024 bytes the speed of scanning dominates; with 20, the cost of starting and
  // ending a search for each line does.
  for (LineCase c : {LineCase{"lines_long", 1024}, LineCase{"lines_short", 20}}) {
    for (std::size_t size : {kInCache, kFromMemory}) {
      std::string prefix = Cat(c.name, "/", SizeLabel(size), "/");
      benchmark::RegisterBenchmark(Cat(prefix, "newline").c_str(), BM_Lines, c.meanLine, size, LinesWithFindNewline)
          ->UseRealTime();
      benchmark::RegisterBenchmark(Cat(prefix, "memchr").c_str(), BM_Lines, c.meanLine, size, LinesWithMemchr)
          ->UseRealTime();
      benchmark::RegisterBenchmark(Cat(prefix, "byteloop").c_str(), BM_Lines, c.meanLine, size, LinesWithByteLoop)
          ->UseRealTime();
    }
  }
  for (std::size_t size : {kInCache, kFromMemory}) {
    std::string prefix = Cat("structural/", SizeLabel(size), "/");
    // The data is made on first use, so a filtered run makes only what it needs.
    struct Lazy {
      std::size_t size;
      SymbolsFn fn;
      // GetJson runs before BM_Symbols starts its timed loop, and later calls with the same size
      // reuse the cached text.
      void operator()(benchmark::State& state) const { BM_Symbols(state, &GetJson(size), fn); }
    };
    benchmark::RegisterBenchmark(Cat(prefix, "newline").c_str(), Lazy{size, SymbolsWithScanner})->UseRealTime();
    benchmark::RegisterBenchmark(Cat(prefix, "byteloop").c_str(), Lazy{size, SymbolsWithByteLoop})->UseRealTime();
  }
  // A null result means there is no external file, and this group is then left out. The benchmarks
  // keep a pointer to file->text, so it has to stay alive until they have run.
  if (newline_bench::ExternalJson const* file = newline_bench::External()) {
    std::string prefix = Cat("structural_file/", SizeLabel(file->text.size()), "/");
    benchmark::RegisterBenchmark(Cat(prefix, "newline").c_str(), BM_Symbols, &file->text, SymbolsWithScanner)
        ->UseRealTime();
    benchmark::RegisterBenchmark(Cat(prefix, "byteloop").c_str(), BM_Symbols, &file->text, SymbolsWithByteLoop)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) { return newline_bench::BenchMain(argc, argv, RegisterAll); }
