// Throughput of record splitting: JSON Lines with BufferedFindNewJsonLine and
// arrays of objects (compact and pretty-printed) with
// FindBeginningOfJsonArrayMultiLine and BufferedFindJsonObject, each beside
// simdjson's on-demand API (when built with it) and a hand-written scalar
// splitter; JSON Lines also beside a glibc memchr line loop, the floor of what
// splitting at line breaks can cost. Before timing, every case checks once
// that all implementations find the same number of records.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench_main.h"
#include "data_gen.h"
#include "newline.h"

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

using newline_bench::Cat;
using newline_bench::kFromMemory;
using newline_bench::kInCache;
using newline_bench::SizeLabel;

constexpr std::size_t kFailed = ~std::size_t{0};

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool HasContent(char const* p, char const* end) {
  for (; p < end; ++p) {
    if (!IsSpace(*p)) return true;
  }
  return false;
}

char const* SkipSpace(char const* p, char const* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// ---- This library.

// One call per record; the record is [p, next). At the end of the input a
// record without a line break after it comes back as EndOfBuffer and counts.
std::size_t SplitLinesNewline(char const* p, char const* end) {
  std::size_t n = 0;
  JsonArrayParsingResult code = NewLineFound;
  while (p < end) {
    char const* next = BufferedFindNewJsonLine(p, end, 0, &code);
    if (code == NewLineFound || code == EndOfArray) {
      if (next <= p) return kFailed;
      ++n;
      p = next;
    } else if (code == EndOfBuffer) {
      if (HasContent(p, end)) ++n;
      break;
    } else {
      return kFailed;
    }
  }
  return n;
}

std::size_t SplitArrayNewline(char const* begin, char const* end) {
  char const* p = FindBeginningOfJsonArrayMultiLine(begin, end);
  std::size_t n = 0;
  JsonArrayParsingResult code = NewLineFound;
  while (p < end) {
    char const* next = BufferedFindJsonObject(p, end, 0, &code);
    if (code == NewLineFound) {
      if (next <= p) return kFailed;
      ++n;
      p = next;
    } else if (code == EndOfArray) {
      char const* first = SkipSpace(p, end);
      if (first < end && *first == '[') {  // the element was itself an array
        ++n;
        p = SkipSpace(next, end);
        if (p < end && *p == ',') {
          p = SkipSpace(p + 1, end);
          continue;
        }
      } else if (first < end && *first != ']') {  // the last element, before `]`
        ++n;
      }
      break;
    } else {
      return kFailed;
    }
  }
  return n;
}

// ---- A hand-written scalar splitter: byte by byte, tracking strings,
// escapes and depth. One table lookup per byte classifies it, and the bytes
// that matter to neither strings nor depth are passed in a tight loop, as a
// careful hand-written splitter would do.

enum ByteClass : unsigned char { kPlain, kQuote, kOpen, kClose, kComma, kBreak, kBlank, kBackslash };

struct ByteClasses {
  ByteClass outside[256] = {};  // between strings
  ByteClass inside[256] = {};   // inside a string: only the quote and the backslash matter
  ByteClasses() {
    outside[static_cast<unsigned char>('"')] = kQuote;
    outside[static_cast<unsigned char>('{')] = kOpen;
    outside[static_cast<unsigned char>('[')] = kOpen;
    outside[static_cast<unsigned char>('}')] = kClose;
    outside[static_cast<unsigned char>(']')] = kClose;
    outside[static_cast<unsigned char>(',')] = kComma;
    outside[static_cast<unsigned char>('\n')] = kBreak;
    outside[static_cast<unsigned char>('\r')] = kBreak;
    outside[static_cast<unsigned char>(' ')] = kBlank;
    outside[static_cast<unsigned char>('\t')] = kBlank;
    inside[static_cast<unsigned char>('"')] = kQuote;
    inside[static_cast<unsigned char>('\\')] = kBackslash;
  }
};

ByteClasses const kClasses;

// Past the string whose opening quote is at `p`: the byte after its closing
// quote, or null when the string does not close.
unsigned char const* PassString(unsigned char const* p, unsigned char const* end) {
  ++p;
  for (;;) {
    while (p < end && kClasses.inside[*p] == kPlain) ++p;
    if (p >= end) return nullptr;
    if (*p == '"') return p + 1;
    if (end - p < 2) return nullptr;
    p += 2;  // a backslash: the escaped byte cannot end the string
  }
}

// Arrays: an element ends at a comma at depth zero or at the closing bracket.
std::size_t SplitArrayScalar(char const* begin, char const* end) {
  begin = SkipSpace(begin, end);
  if (begin == end || *begin != '[') return kFailed;
  begin = SkipSpace(begin + 1, end);
  if (begin < end && *begin == ']') return 0;
  auto const* p = reinterpret_cast<unsigned char const*>(begin);
  auto const* e = reinterpret_cast<unsigned char const*>(end);
  std::size_t n = 0;
  std::size_t depth = 0;
  while (p < e) {
    switch (kClasses.outside[*p]) {
      case kQuote:
        p = PassString(p, e);
        if (p == nullptr) return kFailed;
        continue;
      case kOpen: ++depth; break;
      case kClose:
        if (depth == 0) return *p == ']' ? n + 1 : kFailed;
        --depth;
        break;
      case kComma:
        if (depth == 0) ++n;
        break;
      default: break;
    }
    ++p;
  }
  return kFailed;  // the array did not close
}

// JSON Lines: a record ends at a line break at depth zero, or where another
// object begins on the same line.
std::size_t SplitLinesScalar(char const* begin, char const* end) {
  auto const* p = reinterpret_cast<unsigned char const*>(begin);
  auto const* e = reinterpret_cast<unsigned char const*>(end);
  std::size_t n = 0;
  std::size_t depth = 0;
  bool open = false;  // a record has begun and not yet ended
  while (p < e) {
    switch (kClasses.outside[*p]) {
      case kPlain: {  // numbers, literals, commas and colons
        auto const* q = p;
        while (q < e && kClasses.outside[*q] == kPlain) ++q;
        open = true;
        p = q;
        continue;
      }
      case kQuote:
        p = PassString(p, e);
        if (p == nullptr) return kFailed;
        open = true;
        continue;
      case kOpen:
        if (*p == '{' && depth == 0 && open) ++n;  // another object on the same line
        ++depth;
        open = true;
        break;
      case kClose:
        if (depth == 0) return kFailed;
        --depth;
        break;
      case kBreak:
        if (depth == 0 && open) {
          ++n;
          open = false;
        }
        break;
      case kComma: open = true; break;
      default:  // blanks
        break;
    }
    ++p;
  }
  return n + (open ? 1 : 0);
}

// JSON Lines by glibc memchr: one record per line break run. Right only for
// records that hold no raw line break (true of compact JSON Lines); a lower
// bound on what a line splitter can cost.
std::size_t SplitLinesMemchr(char const* p, char const* end) {
  std::size_t n = 0;
  while (p < end) {
    void const* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lf == nullptr) return n + (HasContent(p, end) ? 1 : 0);
    char const* line = p;
    p = static_cast<char const*>(lf) + 1;
    if (lf != line && !(p - line == 2 && *line == '\r')) ++n;  // blank lines hold no record
  }
  return n;
}

// ---- simdjson.

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
namespace ondemand = simdjson::ondemand;

// Counts the documents of iterate_many's stream. (Asking the iterator for
// each document's source text as well costs simdjson about a quarter of its
// speed here, so it is left out.)
std::size_t SplitLinesSimdjson(ondemand::parser& parser, simdjson::padded_string const& input) {
  ondemand::document_stream stream;
  if (parser.iterate_many(input, ondemand::DEFAULT_BATCH_SIZE).get(stream)) return kFailed;
  std::size_t n = 0;
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    if ((*it).error()) return kFailed;
    ++n;
  }
  if (stream.truncated_bytes() != 0) return kFailed;
  return n;
}

// Takes every element's raw JSON text, from on-demand array iteration.
std::size_t SplitArraySimdjson(ondemand::parser& parser, simdjson::padded_string const& input) {
  ondemand::document doc;
  ondemand::array array;
  if (parser.iterate(input).get(doc) || doc.get_array().get(array)) return kFailed;
  std::size_t n = 0;
  std::size_t total = 0;
  for (auto element : array) {
    ondemand::value value;
    ondemand::json_type type;
    if (element.get(value) || value.type().get(type)) return kFailed;
    std::string_view raw;
    if (type == ondemand::json_type::object) {
      ondemand::object object;
      if (value.get_object().get(object) || object.raw_json().get(raw)) return kFailed;
    } else if (type == ondemand::json_type::array) {
      ondemand::array inner;
      if (value.get_array().get(inner) || inner.raw_json().get(raw)) return kFailed;
    } else {
      raw = value.raw_json_token();
    }
    total += raw.size();
    ++n;
  }
  benchmark::DoNotOptimize(total);
  return n;
}
#endif

// ---- Cases.

enum class Kind { kLines, kArray };

struct Dataset {
  Kind kind = Kind::kLines;
  std::string text;
  std::size_t expected = kFailed;  // known from the generator, or not known
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  std::unique_ptr<simdjson::padded_string> padded;
#endif
  bool checked = false;
  std::string error;  // empty when the implementations agree
};

enum class Data { kLines, kCompact, kPretty };

Dataset& Generated(Data data, std::size_t size) {
  static std::map<std::tuple<Data, std::size_t>, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[{data, size}];
  if (!slot) {
    slot = std::make_unique<Dataset>();
    newline_bench::JsonData d = data == Data::kLines ? newline_bench::MakeJsonLines(size, 11)
                                                     : newline_bench::MakeJsonArray(size, data == Data::kPretty, 12);
    slot->kind = data == Data::kLines ? Kind::kLines : Kind::kArray;
    slot->text = std::move(d.text);
    slot->expected = d.records;
  }
  return *slot;
}

Dataset& FromFile() {
  static std::unique_ptr<Dataset> slot;
  if (!slot) {
    newline_bench::ExternalJson const* file = newline_bench::External();
    slot = std::make_unique<Dataset>();
    slot->kind = file->isArray ? Kind::kArray : Kind::kLines;
    slot->text = file->text;
  }
  return *slot;
}

std::size_t RunNewline(Dataset const& d) {
  char const* begin = d.text.data();
  char const* end = begin + d.text.size();
  return d.kind == Kind::kLines ? SplitLinesNewline(begin, end) : SplitArrayNewline(begin, end);
}

std::size_t RunScalar(Dataset const& d) {
  char const* begin = d.text.data();
  char const* end = begin + d.text.size();
  return d.kind == Kind::kLines ? SplitLinesScalar(begin, end) : SplitArrayScalar(begin, end);
}

#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
simdjson::padded_string const& Padded(Dataset& d) {
  if (!d.padded) d.padded = std::make_unique<simdjson::padded_string>(d.text);
  return *d.padded;
}

std::size_t RunSimdjson(Dataset& d, ondemand::parser& parser) {
  return d.kind == Kind::kLines ? SplitLinesSimdjson(parser, Padded(d)) : SplitArraySimdjson(parser, Padded(d));
}
#endif

std::string CountText(std::size_t n) { return n == kFailed ? "failed" : std::to_string(n); }

// Runs every implementation once, outside any timing, and compares counts.
std::string const& Check(Dataset& d) {
  if (d.checked) return d.error;
  d.checked = true;
  std::size_t ours = RunNewline(d);
  std::size_t scalar = RunScalar(d);
  std::string counts = Cat("newline ", CountText(ours), ", scalar ", CountText(scalar));
  bool agree = ours != kFailed && ours == scalar && (d.expected == kFailed || ours == d.expected);
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  ondemand::parser parser;
  std::size_t simd = RunSimdjson(d, parser);
  counts += Cat(", simdjson ", CountText(simd));
  agree = agree && simd == ours;
#endif
  if (d.expected != kFailed) counts += Cat(", generated ", CountText(d.expected));
  if (!agree) d.error = Cat("record counts disagree: ", counts);
  return d.error;
}

enum class Impl { kNewline, kScalar, kMemchr, kSimdjson, kSimdjsonThreads, kSimdjsonWestmere };

void BM_Split(benchmark::State& state, Dataset* (*get)(std::size_t), std::size_t size, Impl impl) {
  Dataset& d = *get(size);
  if (!Check(d).empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  std::size_t records = RunNewline(d);
  if (impl == Impl::kMemchr) {
    char const* begin = d.text.data();
    char const* end = begin + d.text.size();
    std::size_t n = SplitLinesMemchr(begin, end);
    if (n != records) {
      std::string error = Cat("the memchr line count ", std::to_string(n), " is not the record count ",
                              std::to_string(records), " (records spanning lines?)");
      state.SkipWithError(error.c_str());
      return;
    }
    for (auto _ : state) {
      n = SplitLinesMemchr(begin, end);
      benchmark::DoNotOptimize(n);
    }
  } else if (impl == Impl::kNewline) {
    for (auto _ : state) {
      std::size_t n = RunNewline(d);
      benchmark::DoNotOptimize(n);
    }
  } else if (impl == Impl::kScalar) {
    for (auto _ : state) {
      std::size_t n = RunScalar(d);
      benchmark::DoNotOptimize(n);
    }
  } else {
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
    newline_bench::ScopedSimdjsonKernel kernel(impl == Impl::kSimdjsonWestmere ? "westmere" : nullptr);
    if (!kernel.ok()) {
      state.SkipWithError("this processor cannot run simdjson's westmere kernel");
      return;
    }
    ondemand::parser parser;
    parser.threaded = impl == Impl::kSimdjsonThreads;
    Padded(d);
    RunSimdjson(d, parser);  // sizes the parser's buffers before timing
    for (auto _ : state) {
      std::size_t n = RunSimdjson(d, parser);
      benchmark::DoNotOptimize(n);
    }
#endif
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records));
}

Dataset* LinesData(std::size_t size) { return &Generated(Data::kLines, size); }
Dataset* CompactData(std::size_t size) { return &Generated(Data::kCompact, size); }
Dataset* PrettyData(std::size_t size) { return &Generated(Data::kPretty, size); }
Dataset* FileData(std::size_t) { return &FromFile(); }

void RegisterCase(std::string const& prefix, Dataset* (*get)(std::size_t), std::size_t size, bool lines) {
  struct Entry {
    char const* name;
    Impl impl;
  };
  std::vector<Entry> entries = {{"newline", Impl::kNewline}};
#ifdef NEWLINE_BENCH_HAVE_SIMDJSON
  entries.push_back({"simdjson", Impl::kSimdjson});                   // the kernel simdjson picks for this processor
  entries.push_back({"simdjson_westmere", Impl::kSimdjsonWestmere});  // its SSE4.2 kernel, sixteen-byte vectors
  // iterate_many may index the next batch on a second thread.
  if (lines) entries.push_back({"simdjson_2threads", Impl::kSimdjsonThreads});
#endif
  entries.push_back({"scalar", Impl::kScalar});
  if (lines) entries.push_back({"memchr", Impl::kMemchr});
  for (Entry const& e : entries) {
    benchmark::RegisterBenchmark(Cat(prefix, e.name).c_str(), BM_Split, get, size, e.impl)->UseRealTime();
  }
}

void RegisterAll() {
  for (std::size_t size : {kInCache, kFromMemory}) {
    std::string label = Cat("/", SizeLabel(size), "/");
    RegisterCase(Cat("jsonl", label), LinesData, size, true);
    RegisterCase(Cat("array_compact", label), CompactData, size, false);
    RegisterCase(Cat("array_pretty", label), PrettyData, size, false);
  }
  if (newline_bench::ExternalJson const* file = newline_bench::External()) {
    RegisterCase(Cat(file->isArray ? "array_file/" : "jsonl_file/", SizeLabel(file->text.size()), "/"), FileData, 0,
                 !file->isArray);
  }
}

}  // namespace

int main(int argc, char** argv) { return newline_bench::BenchMain(argc, argv, RegisterAll); }
