// Throughput of the selector's matcher beside the key-path locator and
// simdjson's on-demand find_field("items") (when built with simdjson), on the
// locator benchmark's document {"meta": <a large nested member>, "items":
// [...]}: in one buffer and in 64 KiB ranges. Both of ours skip "meta" with
// the same machine loop; the matcher also decodes and compares names. Before
// timing, every case checks that it stops at the first item.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "data_gen.h"
#include "newline.h"
#include "select.h"

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using newline_bench::kFromMemory;
using newline_bench::kInCache;
using newline_bench::SizeLabel;

// The largest size_t value. It cannot equal a real item offset, so a failed search also fails the
// position check in BM_Select.
constexpr std::size_t kNotFound = ~std::size_t{0};

struct Document {
  std::string text;
  std::size_t itemsOffset = 0;
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  std::unique_ptr<simdjson::padded_string> padded;
#endif
};

// Builds the document for a size on first use and keeps it for the life of the process, so every
// implementation is timed on the same bytes. The map owns each Document through a pointer, so
// returned references stay valid as sizes are added.
Document& GetDocument(std::size_t metaBytes) {
  static std::map<std::size_t, std::unique_ptr<Document>> cache;
  auto& slot = cache[metaBytes];
  if (!slot) {
    newline_bench::JsonData d = newline_bench::MakeLocatorDocument(metaBytes, 16, 21);
    slot = std::make_unique<Document>();
    slot->text = std::move(d.text);
    slot->itemsOffset = d.itemsOffset;
  }
  return *slot;
}

// One matcher lives across all ranges because a name or nested value may be cut between two of
// them. With 65536-byte ranges, a 150000-byte text is fed as [0, 65536), [65536, 131072) and
// [131072, 150000), each with its starting offset.
std::size_t Select(Selector const& sel, std::string const& text, std::size_t range) {
  SelectMatcher m(sel);
  for (std::size_t at = 0; at < text.size(); at += range) {
    std::size_t to = std::min(text.size(), at + range);
    SelectMatcher::Answer a = m.Feed(text.data() + at, text.data() + to, at);
    if (a.event == SelectMatcher::Event::ArrayFound) return a.offset;
    if (a.event != SelectMatcher::Event::More) return kNotFound;
  }
  return kNotFound;
}

// The locator's whole state sits in these locals, so they must be declared outside the loop and
// passed unchanged to each call.
std::size_t Locate(std::string const& text, std::size_t range) {
  // The ends kPath + 1 and kKey + 7 leave out the terminating NUL; the key's 7 bytes are five
  // letters and two quotes.
  static constexpr char kPath[] = "{", kKey[] = "\"items\"";
  int progress = 0, partLength = 0, depth = 0, runLength = 0;
  bool partMatches = false, inString = false;
  JsonControlSymbol symbols[256];
  int runPositions[64], runIds[64];
  JsonArrayParsingResult code = NewLineFound;
  int id = 0;
  for (std::size_t at = 0; at < text.size(); at += range) {
    std::size_t to = std::min(text.size(), at + range);
    char const* p = BufferedFindArrayByJsonPath(text.data() + at, text.data() + to, id++, kPath, kPath + 1, kKey,
                                                kKey + 7, &progress, &partLength, &partMatches, symbols, &depth, 256,
                                                &inString, runPositions, runIds, &runLength, 64, &code);
    if (p == nullptr) return kNotFound;
    // A non-null result with EndOfBuffer only means the range ran out. The ranges are slices of
    // one string, so subtracting its start gives a document offset even for a match in a later
    // range.
    if (code != EndOfBuffer && progress == 1) return static_cast<std::size_t>(p - text.data());
  }
  return kNotFound;
}

enum class Impl { kSelect, kLocate, kSimdjson };

void BM_Select(benchmark::State& state, std::size_t metaBytes, Impl impl, std::size_t range) {
  Document& d = GetDocument(metaBytes);
  Selector sel;
  ParseSelect(".items", sel);
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  simdjson::ondemand::parser parser;
  // The padded copy is made once per cached document, before timing starts.
  if (impl == Impl::kSimdjson && !d.padded) d.padded = std::make_unique<simdjson::padded_string>(d.text);
#endif
  auto run = [&]() -> std::size_t {
    switch (impl) {
      case Impl::kSelect: return Select(sel, d.text, range);
      case Impl::kLocate: return Locate(d.text, range);
      default: {
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
        simdjson::ondemand::document doc;
        simdjson::ondemand::array items;
        if (parser.iterate(*d.padded).get(doc) || doc.find_field("items").get_array().get(items)) return kNotFound;
        simdjson::ondemand::value first;
        if ((*items.begin()).get(first)) return kNotFound;
        // The token points into the padded copy, so the offset must be taken from that buffer and
        // not from d.text.
        return static_cast<std::size_t>(first.raw_json_token().data() - d.padded->data());
#else
        return kNotFound;
#endif
      }
    }
  };
  std::size_t at = run();
  if (at != d.itemsOffset) {
    state.SkipWithError(newline_bench::Cat("stopped at ", std::to_string(at), ", the first item is at ",
                                           std::to_string(d.itemsOffset))
                            .c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t n = run();
    benchmark::DoNotOptimize(n);
  }
  // Only bytes before the first item count, since the search stops there. simdjson's iterate
  // indexes the whole document first, so its rate also carries work beyond that offset.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.itemsOffset));
}

void RegisterAll() {
  struct Entry {
    char const* name;
    Impl impl;
    std::size_t range;
  };
  // kWhole exceeds any text here, so the first range covers everything and the next step ends the
  // loop; being half the maximum, it leaves room for the addition at + range.
  std::size_t const kWhole = ~std::size_t{0} >> 1, k64KiB = std::size_t{64} << 10;
  std::vector<Entry> entries = {{"select", Impl::kSelect, kWhole},
                                {"locator", Impl::kLocate, kWhole},
                                {"select_64KiB_ranges", Impl::kSelect, k64KiB},
                                {"locator_64KiB_ranges", Impl::kLocate, k64KiB}};
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  entries.push_back({"simdjson", Impl::kSimdjson, kWhole});
#endif
  // Two sizes times four entries give 8 benchmarks, or 10 with simdjson.
  for (std::size_t size : {kInCache, kFromMemory}) {
    for (Entry const& e : entries) {
      benchmark::RegisterBenchmark(newline_bench::Cat("select/", SizeLabel(size), "/", e.name).c_str(), BM_Select,
                                   size, e.impl, e.range)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return newline_bench::BenchMain(argc, argv, RegisterAll); }
