// Throughput of the key-path locator: finding the array under "items" in
// {"meta": <a large nested member>, "items": [...]}, with the document given
// as one buffer and fed in 64 KiB buffers, beside simdjson's on-demand
// find_field("items") on the same document (when built with simdjson).
// Before timing, every case checks that it stops at the first item.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "data_gen.h"
#include "newline.h"

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using newline_bench::kFromMemory;
using newline_bench::kInCache;
using newline_bench::SizeLabel;

constexpr std::size_t kChunk = std::size_t{64} << 10;
constexpr std::size_t kNotFound = ~std::size_t{0};
constexpr std::size_t kItems = 16;

struct Document {
  std::string text;
  std::size_t itemsOffset = 0;
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  std::unique_ptr<simdjson::padded_string> padded;
#endif
};

Document& GetDocument(std::size_t metaBytes) {
  static std::map<std::size_t, std::unique_ptr<Document>> cache;
  auto& slot = cache[metaBytes];
  if (!slot) {
    newline_bench::JsonData d = newline_bench::MakeLocatorDocument(metaBytes, kItems, 21);
    slot = std::make_unique<Document>();
    slot->text = std::move(d.text);
    slot->itemsOffset = d.itemsOffset;
  }
  return *slot;
}

// The caller-held state of one search, set up as the header describes.
struct Search {
  int progress = 0;
  int partLength = 0;
  bool partMatches = false;
  JsonControlSymbol symbols[256];
  int depth = 0;
  bool inString = false;
  int runPositions[64];
  int runIds[64];
  int runLength = 0;
  JsonArrayParsingResult code = NewLineFound;

  static constexpr char kPath[] = "{";
  static constexpr char kKey[] = "\"items\"";

  // One call over [begin, end). True when the search is over; `*found` is
  // then the first element's position, or null when nothing was found.
  bool Feed(char const* begin, char const* end, int id, char const** found) {
    char const* p = BufferedFindArrayByJsonPath(begin, end, id, kPath, kPath + 1, kKey, kKey + 7, &progress,
                                                &partLength, &partMatches, symbols, &depth, 256, &inString,
                                                runPositions, runIds, &runLength, 64, &code);
    if (p == nullptr || (code != EndOfBuffer && progress == 1)) {
      *found = p;
      return true;
    }
    return false;
  }
};

// The document as one buffer. Returns the first item's offset.
std::size_t LocateOneBuffer(std::string const& text) {
  Search s;
  char const* begin = text.data();
  char const* found = nullptr;
  if (!s.Feed(begin, begin + text.size(), 0, &found) || found == nullptr) return kNotFound;
  return static_cast<std::size_t>(found - begin);
}

// The document in successive 64 KiB ranges of the buffer that holds it.
std::size_t LocateInRanges(std::string const& text) {
  Search s;
  char const* begin = text.data();
  char const* end = begin + text.size();
  char const* found = nullptr;
  for (int id = 0;; ++id) {
    char const* b = begin + static_cast<std::size_t>(id) * kChunk;
    char const* e = b + std::min<std::size_t>(kChunk, static_cast<std::size_t>(end - b));
    if (s.Feed(b, e, id, &found)) return found ? static_cast<std::size_t>(found - begin) : kNotFound;
    if (e == end) return kNotFound;
  }
}

// As a reader would: every 64 KiB piece is copied into one reused buffer
// before the call (the copy is part of the time).
std::size_t LocateWithRefill(std::string const& text, char* buffer) {
  Search s;
  std::size_t size = text.size();
  char const* found = nullptr;
  for (std::size_t offset = 0, id = 0;; offset += kChunk, ++id) {
    std::size_t n = std::min(kChunk, size - offset);
    std::memcpy(buffer, text.data() + offset, n);
    if (s.Feed(buffer, buffer + n, static_cast<int>(id), &found)) {
      return found ? offset + static_cast<std::size_t>(found - buffer) : kNotFound;
    }
    if (offset + n == size) return kNotFound;
  }
}

// The array element machine over the same bytes: one BufferedFindJsonObject
// call from the opening brace of the "meta" value, which it passes to the
// comma after it. Returns the first item's offset when it stops at "items"
// (the item array then starts a fixed distance further on).
std::size_t SkipWithElementMachine(std::string const& text, std::size_t itemsOffset) {
  char const* begin = text.data();
  char const* end = begin + text.size();
  std::size_t meta = text.find('{', 1);
  if (meta == std::string::npos) return kNotFound;
  JsonArrayParsingResult code = EndOfBuffer;
  char const* next = BufferedFindJsonObject(begin + meta, end, 0, &code);
  if (code != NewLineFound || end - next < 7 || std::memcmp(next, "\"items\"", 7) != 0) return kNotFound;
  return itemsOffset;
}

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
namespace ondemand = simdjson::ondemand;

simdjson::padded_string const& Padded(Document& d) {
  if (!d.padded) d.padded = std::make_unique<simdjson::padded_string>(d.text);
  return *d.padded;
}

// find_field("items") on the document, then the array's first element.
std::size_t LocateSimdjson(ondemand::parser& parser, simdjson::padded_string const& input) {
  ondemand::document doc;
  ondemand::array items;
  if (parser.iterate(input).get(doc) || doc.find_field("items").get_array().get(items)) return kNotFound;
  ondemand::value first;
  if ((*items.begin()).get(first)) return kNotFound;
  return static_cast<std::size_t>(first.raw_json_token().data() - input.data());
}
#endif

enum class Impl { kOneBuffer, kRanges, kRefill, kElementMachine, kSimdjson, kSimdjsonWestmere };

void BM_Locate(benchmark::State& state, std::size_t metaBytes, Impl impl) {
  Document& d = GetDocument(metaBytes);
  std::vector<char> buffer(kChunk);
  auto run = [&]() -> std::size_t {
    switch (impl) {
      case Impl::kOneBuffer: return LocateOneBuffer(d.text);
      case Impl::kRanges: return LocateInRanges(d.text);
      case Impl::kRefill: return LocateWithRefill(d.text, buffer.data());
      case Impl::kElementMachine: return SkipWithElementMachine(d.text, d.itemsOffset);
      default: return kNotFound;
    }
  };
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  bool simdjson = impl == Impl::kSimdjson || impl == Impl::kSimdjsonWestmere;
  newline_bench::ScopedSimdjsonKernel kernel(impl == Impl::kSimdjsonWestmere ? "westmere" : nullptr);
  if (!kernel.ok()) {
    state.SkipWithError("this processor cannot run simdjson's westmere kernel");
    return;
  }
  ondemand::parser parser;
  if (simdjson) Padded(d);
  auto measured = [&]() -> std::size_t { return simdjson ? LocateSimdjson(parser, Padded(d)) : run(); };
#else
  auto measured = run;
#endif
  std::size_t at = measured();  // also sizes simdjson's buffers before timing
  if (at != d.itemsOffset) {
    std::string error = newline_bench::Cat("stopped at ", at == kNotFound ? std::string("nothing") : std::to_string(at),
                                           ", the first item is at ", std::to_string(d.itemsOffset));
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    std::size_t n = measured();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.itemsOffset));
}

void RegisterAll() {
  struct Entry {
    char const* name;
    Impl impl;
  };
  std::vector<Entry> entries = {{"newline", Impl::kOneBuffer},
                                {"newline_64KiB_buffers", Impl::kRanges},
                                {"newline_64KiB_copied", Impl::kRefill},
                                {"newline_element_machine", Impl::kElementMachine}};
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  entries.push_back({"simdjson", Impl::kSimdjson});
  entries.push_back({"simdjson_westmere", Impl::kSimdjsonWestmere});
#endif
  for (std::size_t size : {kInCache, kFromMemory}) {
    for (Entry const& e : entries) {
      benchmark::RegisterBenchmark(newline_bench::Cat("locator/", SizeLabel(size), "/", e.name).c_str(), BM_Locate,
                                   size, e.impl)
          ->UseRealTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) { return newline_bench::BenchMain(argc, argv, RegisterAll); }
