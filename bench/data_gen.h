// Deterministic generators of realistic benchmark inputs: text with long and
// with short lines, JSON arrays of records (compact and pretty-printed), JSON
// Lines, and a large document whose array "items" stands after a big member.
// The same seed always gives the same bytes, so runs can be compared.
//
// A real JSON file can be added to the cases with `--json=FILE` on the command
// line (or NEWLINE_BENCH_JSON=FILE in the environment): a file whose first
// non-whitespace byte is `[` is used as an array, any other as JSON Lines.
#ifndef NEWLINE_BENCH_DATA_GEN_H
#define NEWLINE_BENCH_DATA_GEN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace newline_bench {

inline constexpr std::size_t kInCache = std::size_t{1} << 20;      // 1 MiB
inline constexpr std::size_t kFromMemory = std::size_t{64} << 20;  // 64 MiB

// Concatenation by appending (GCC 12 warns falsely about `"literal" + string`
// once the operators are inlined).
template <class... Parts>
std::string Cat(Parts const&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

inline std::string SizeLabel(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return Cat(std::to_string(bytes >> 20), "MiB");
  }
  if (bytes >= 1024) return Cat(std::to_string(bytes >> 10), "KiB");
  return Cat(std::to_string(bytes), "B");
}

// splitmix64: small, fast and the same on every platform.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <std::size_t N>
  char const* Pick(char const* const (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint64_t state_;
};

// Words of running text, some of them UTF-8.
inline constexpr char const* kWords[] = {
    "the",     "of",       "and",      "record",  "boundary", "buffer", "stream",   "parser", "line",        "value",
    "network", "request",  "response", "latency", "server",   "client", "a",        "to",     "in",          "is",
    "was",     "for",      "with",     "on",      "data",     "memory", "cache",    "vector", "instruction", "pipeline",
    "thread",  "signal",   "Zürich",   "naïve",   "café",     "résumé", "Ελληνικά", "日本語", "€",           "—",
    "2024-05", "17:42:03", "0x7f3a",   "ERROR",   "WARN",     "INFO",   "user=42",  "id:981", "quick",       "brown",
    "fox",     "jumps",    "over",     "lazy",    "dog",      "again",
};

// Plain text of about `bytes` bytes, lines of `meanLine` bytes on average
// (uniform between half and one and a half of it). Lines end in LF, one in
// eight in CR LF, and one in fifty is followed by a blank line. The text ends
// with a line break. `*breaks` receives the number of line-break runs.
inline std::string MakeText(std::size_t bytes, std::size_t meanLine, std::uint64_t seed, std::size_t* breaks) {
  Rng rng(seed);
  std::string s;
  s.reserve(bytes + 2 * meanLine + 64);
  std::size_t runs = 0;
  while (s.size() < bytes) {
    std::size_t target = meanLine / 2 + rng.Below(meanLine + 1);
    if (target == 0) target = 1;
    std::size_t start = s.size();
    while (s.size() - start < target) {
      if (s.size() != start) s += ' ';
      s += rng.Pick(kWords);
    }
    if (s.size() - start > target && s.size() - start > 1) {
      // Trim to the target, never inside a UTF-8 sequence.
      std::size_t cut = start + target;
      while (cut > start + 1 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
      s.resize(cut);
    }
    s += rng.OneIn(8) ? "\r\n" : "\n";
    if (rng.OneIn(50)) s += '\n';
    ++runs;
  }
  if (breaks) *breaks = runs;
  return s;
}

// Emits JSON, compact or pretty-printed (two-space indent, LF line ends),
// inserting commas, colons and indentation itself.
class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void Open(char bracket) {
    BeforeValue();
    out_ += bracket;
    first_.push_back(true);
  }
  void Close(char bracket) {
    bool empty = first_.back();
    first_.pop_back();
    if (pretty_ && !empty) NewLine();
    out_ += bracket;
  }
  void Key(std::string_view name) {
    BeforeElement();
    out_ += '"';
    out_ += name;
    out_ += pretty_ ? "\": " : "\":";
    afterKey_ = true;
  }
  // `body` is already escaped JSON string content, without the quotes.
  void String(std::string_view body) {
    BeforeValue();
    out_ += '"';
    out_ += body;
    out_ += '"';
  }
  void Raw(std::string_view token) {  // a number or a literal
    BeforeValue();
    out_ += token;
  }

 private:
  void NewLine() {
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
  }
  void BeforeElement() {
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    if (pretty_) NewLine();
  }
  void BeforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    BeforeElement();
  }

  std::string& out_;
  bool pretty_;
  bool afterKey_ = false;
  std::vector<bool> first_;
};

// Escaped string content: words, escapes of every kind, UTF-8 both raw and
// as \u escapes, and now and then brackets and quotes that must be skipped.
inline std::string StringBody(Rng& rng, std::size_t length) {
  static constexpr char const* kSpecial[] = {"\\\"",
                                             "\\\\",
                                             "\\n",
                                             "\\t",
                                             "\\/",
                                             "\\u00e9",
                                             "\\ud83d\\ude00",
                                             "\\r\\n",
                                             "[1, 2]",
                                             "{x: y}",
                                             "a\\\\",
                                             "C:\\\\Program Files\\\\",
                                             "\\\\\\\"",
                                             "\xc3\xa9t\xc3\xa9",
                                             "\xe2\x82\xac"};
  std::string s;
  while (s.size() < length) {
    if (!s.empty()) s += ' ';
    s += rng.OneIn(10) ? rng.Pick(kSpecial) : rng.Pick(kWords);
  }
  return s;
}

inline std::string Number(Rng& rng) {
  switch (rng.Below(4)) {
    case 0: return std::to_string(rng.Below(1000000));
    case 1: return Cat("-", std::to_string(rng.Below(100000)), ".", std::to_string(rng.Below(1000)));
    case 2:
      return Cat(std::to_string(rng.Below(10)), ".", std::to_string(rng.Below(100000)), "e",
                 std::to_string(static_cast<int>(rng.Below(40)) - 20));
    default: return std::to_string(rng.Below(100));
  }
}

inline char const* Literal(Rng& rng) {
  static constexpr char const* kLiterals[] = {"true", "false", "null"};
  return rng.Pick(kLiterals);
}

// One record of about 1.1 KB when compact: scalars, a nested address object,
// a tag array, a string with escapes, an array of event objects and an array
// of arrays.
inline void WriteRecord(JsonWriter& w, Rng& rng, std::size_t id) {
  w.Open('{');
  w.Key("id");
  w.Raw(std::to_string(id));
  w.Key("guid");
  w.String(Cat(std::to_string(rng.Next()), "-", std::to_string(rng.Below(65536))));
  w.Key("active");
  w.Raw(Literal(rng));
  w.Key("balance");
  w.Raw(Number(rng));
  w.Key("name");
  w.String(StringBody(rng, 12 + rng.Below(12)));
  w.Key("address");
  w.Open('{');
  w.Key("street");
  w.String(StringBody(rng, 16));
  w.Key("city");
  w.String(rng.Pick(kWords));
  w.Key("geo");
  w.Open('{');
  w.Key("lat");
  w.Raw(Number(rng));
  w.Key("lng");
  w.Raw(Number(rng));
  w.Close('}');
  w.Close('}');
  w.Key("tags");
  w.Open('[');
  for (std::size_t i = 0, n = 2 + rng.Below(5); i < n; ++i) w.String(rng.Pick(kWords));
  w.Close(']');
  w.Key("about");
  w.String(StringBody(rng, 150 + rng.Below(200)));
  w.Key("events");
  w.Open('[');
  for (std::size_t i = 0, n = 3 + rng.Below(4); i < n; ++i) {
    w.Open('{');
    w.Key("ts");
    w.Raw(std::to_string(1700000000 + rng.Below(100000000)));
    w.Key("kind");
    w.String(rng.Pick(kWords));
    w.Key("ok");
    w.Raw(Literal(rng));
    w.Key("detail");
    w.String(StringBody(rng, 20 + rng.Below(40)));
    w.Close('}');
  }
  w.Close(']');
  w.Key("matrix");
  w.Open('[');
  for (int i = 0; i < 3; ++i) {
    w.Open('[');
    for (int j = 0; j < 3; ++j) w.Raw(Number(rng));
    w.Close(']');
  }
  w.Close(']');
  w.Key("note");
  if (rng.OneIn(2)) {
    w.Raw("null");
  } else {
    w.String(StringBody(rng, 30));
  }
  w.Close('}');
}

struct JsonData {
  std::string text;
  std::size_t records = 0;      // elements of the array, lines of JSON Lines
  std::size_t itemsOffset = 0;  // the locator document: first byte of the first item
};

// A JSON array of about `bytes` bytes of records.
inline JsonData MakeJsonArray(std::size_t bytes, bool pretty, std::uint64_t seed) {
  JsonData d;
  d.text.reserve(bytes + 4096);
  Rng rng(seed);
  JsonWriter w(d.text, pretty);
  w.Open('[');
  while (d.text.size() < bytes) WriteRecord(w, rng, d.records++);
  w.Close(']');
  d.text += '\n';
  return d;
}

// JSON Lines of about `bytes` bytes: one compact record per line.
inline JsonData MakeJsonLines(std::size_t bytes, std::uint64_t seed) {
  JsonData d;
  d.text.reserve(bytes + 4096);
  Rng rng(seed);
  while (d.text.size() < bytes) {
    JsonWriter w(d.text, false);
    WriteRecord(w, rng, d.records++);
    d.text += '\n';
  }
  return d;
}

// A nested object of about `bytes` bytes: sections holding records, long
// strings, arrays of strings and deeper objects.
inline void WriteMeta(JsonWriter& w, Rng& rng, std::size_t bytes, std::string const& out, int depth) {
  std::size_t start = out.size();
  w.Open('{');
  for (std::size_t k = 0; out.size() - start < bytes; ++k) {
    w.Key(Cat("section_", std::to_string(k)));
    std::size_t left = bytes - (out.size() - start);
    switch (rng.Below(4)) {
      case 0: WriteRecord(w, rng, k); break;
      case 1: w.String(StringBody(rng, 1000 + rng.Below(3000))); break;
      case 2:
        w.Open('[');
        for (std::size_t i = 0, n = 4 + rng.Below(12); i < n; ++i) w.String(StringBody(rng, 40 + rng.Below(80)));
        w.Close(']');
        break;
      default:
        if (depth < 6 && left > 4096) {
          WriteMeta(w, rng, std::min<std::size_t>(left / 2, 2048 + rng.Below(8192)), out, depth + 1);
        } else {
          WriteRecord(w, rng, k);
        }
        break;
    }
  }
  w.Close('}');
}

// {"meta": <about `metaBytes` of nested objects and strings>, "items": [ ... ]}
// with `items` records in the array. `itemsOffset` is the first item's
// position: where a locator for "items" must stop.
inline JsonData MakeLocatorDocument(std::size_t metaBytes, std::size_t items, std::uint64_t seed) {
  JsonData d;
  d.text.reserve(metaBytes + items * 1200 + 4096);
  Rng rng(seed);
  JsonWriter w(d.text, false);
  w.Open('{');
  w.Key("meta");
  WriteMeta(w, rng, metaBytes, d.text, 0);
  w.Key("items");
  w.Open('[');
  d.itemsOffset = d.text.size();
  for (std::size_t i = 0; i < items; ++i) WriteRecord(w, rng, i);
  w.Close(']');
  w.Close('}');
  d.text += '\n';
  d.records = items;
  return d;
}

// A real JSON file named on the command line or in the environment.
struct ExternalJson {
  std::string path;
  std::string text;
  bool isArray = false;
};

inline std::unique_ptr<ExternalJson>& ExternalJsonSlot() {
  static std::unique_ptr<ExternalJson> slot;
  return slot;
}

inline ExternalJson const* External() { return ExternalJsonSlot().get(); }

// Takes `--json=FILE` out of the arguments (before benchmark::Initialize sees
// them) or reads NEWLINE_BENCH_JSON, and loads the file. Returns false when a
// named file cannot be read.
inline bool ParseBenchFlags(int* argc, char** argv) {
  std::string path;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp(argv[i], "--json=", 7) == 0) {
      path = argv[i] + 7;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  if (path.empty()) {
    if (char const* env = std::getenv("NEWLINE_BENCH_JSON")) path = env;
  }
  if (path.empty()) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  auto file = std::make_unique<ExternalJson>();
  file->path = path;
  file->text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::size_t first = file->text.find_first_not_of(" \t\r\n");
  file->isArray = first != std::string::npos && file->text[first] == '[';
  ExternalJsonSlot() = std::move(file);
  return true;
}

}  // namespace newline_bench

#endif  // NEWLINE_BENCH_DATA_GEN_H
