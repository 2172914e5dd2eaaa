#include "record_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "detect_parallel.h"
#include "machines.h"
#include "newline_parallel.h"
#include "scanners.h"
#include "signals.h"

namespace recsplit {
namespace {

struct IndexFree {
  void operator()(nlp_index* index) const { nlp_index_free(index); }
};
struct StateFree {
  void operator()(nlp_state* s) const { nlp_state_free(s); }
};

// While a bracketed first value and its first line are both open at the
// end of what has come, the auto format waits for more: the value machine
// goes on over the bytes that came since, instead of the detection reading
// the value again from its bracket after every block that a pipe brings
// (a one-line array of a gigabyte is one first value).
class OpenFirstValue {
 public:
  // Whether d[0, n) (the input from its first byte) ends inside such a value.
  bool StillOpen(char const* d, std::uint64_t n) {
    if (done_) return false;
    if (!started_) {
      auto const* u = reinterpret_cast<std::uint8_t const*>(d);
      std::uint64_t const i = records::FirstValueStart(u, n);
      if (i == n || d[i] != '[') return false;  // the detection answers at once, or needs a first byte
      started_ = true;
      scanned_ = i;
    } else if (runAtEnd_) {
      scan_.runEnd = d + scanned_;  // the backslash run at the end goes on here (the bytes may have moved)
    }
    // A line break, or the value's end: the detection decides from here on.
    done_ = FindFirstOf<LineBreakSet>(d + scanned_, d + n) != d + n ||
            RunMachine<ValueMachine>(d + scanned_, d + n, scan_).code != EndOfBuffer;
    if (done_) return false;
    scanned_ = n;
    runAtEnd_ = scan_.runEnd == d + n;
    return true;
  }

 private:
  bool started_ = false, done_ = false, runAtEnd_ = false;
  std::uint64_t scanned_ = 0;
  ScanState scan_;
};

bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

std::unique_ptr<nlp_state, StateFree> InitialState(nlp_options const& o) {
  nlp_state* raw = nullptr;
  if (nlp_state_initial(&o, &raw, nullptr) != NLP_OK) throw std::bad_alloc();
  return std::unique_ptr<nlp_state, StateFree>(raw);
}

}  // namespace

std::int32_t DetectFormatOf(std::uint8_t const* data, std::uint64_t size, bool final, std::int32_t* format) {
  // The library decides from the first line where that is enough (a pretty
  // array, anything that does not start with a bracket).
  return nlp_detect_format(data, size, final ? 1 : 0, format);
}

std::int32_t LibraryFormat(Format format) {
  switch (format) {
    case Format::Lines: return NLP_FORMAT_LINES;
    case Format::JsonLines: return NLP_FORMAT_JSONL;
    case Format::Array: return NLP_FORMAT_ARRAY;
    case Format::Json: return NLP_FORMAT_JSON;
    case Format::Csv:
    case Format::Tsv: return NLP_FORMAT_CSV;
    case Format::Auto: break;
  }
  return NLP_FORMAT_AUTO;
}

nlp_options LibraryOptions(Options const& options) {
  nlp_options o;
  nlp_options_init(&o);
  o.format = LibraryFormat(options.format);
  o.threads = 1;
  if (o.format == NLP_FORMAT_CSV) {
    o.csv_delimiter = static_cast<std::uint8_t>(CsvDelimiter(options, options.format));
    o.csv_quote = static_cast<std::uint8_t>(options.csvQuote);
    o.csv_escape = static_cast<std::uint8_t>(options.csvEscape);
    o.csv_flags = options.csvRelaxed ? NLP_CSV_RELAXED : 0;
  }
  return o;
}

std::int32_t DetectFormat(Input& in) {
  char const* keep = in.begin();
  bool final = false;
  OpenFirstValue open;
  // A read that fails ends what the format is decided from, as the input's
  // end would: the records before the fault are split in that format, then
  // the failure (which the input keeps) is reported by the next read.
  auto more = [&] {
    try {
      if (!in.More(keep)) final = true;
    } catch (Failure const&) {
      if (in.end() == in.begin()) throw;
      final = true;
    }
  };
  for (;;) {
    std::int32_t format = NLP_FORMAT_JSON;
    auto const* data = reinterpret_cast<std::uint8_t const*>(in.begin());
    auto size = static_cast<std::uint64_t>(in.end() - in.begin());
    if (!final && !in.Mapped() && open.StillOpen(in.begin(), size)) {
      more();
      continue;
    }
    std::int32_t status = DetectFormatOf(data, size, final || in.Mapped(), &format);
    if (status == NLP_OK) return format;
    if (status != NLP_NEED_MORE) throw std::bad_alloc();
    more();
  }
}

std::string Describe(char c) {
  switch (c) {
    case '\n':
    case '\r': return "line break";
    case '\t': return "tab";
    default: break;
  }
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02x", u);
  return text;
}

Malformed RuleFault(nlp_options const& o, bool detected, std::uint64_t offset, std::int32_t reason, char const* at) {
  if (at == nullptr || reason == NLP_REASON_END_OF_INPUT) {
    std::string hint;
    if (o.format == NLP_FORMAT_CSV)
      hint = o.csv_escape == 0 ? "(a quoted field is still open)" : "(a quoted field or an escape is still open)";
    return Malformed{offset, "end of input", std::move(hint), ""};
  }
  std::string hint;
  std::string text;
  if (reason == NLP_REASON_LINE_BREAK_IN_VALUE) {
    hint = "(for a value over several lines, use --format json)";
  } else if (reason == NLP_REASON_QUOTE_IN_FIELD) {
    text = nlp_reason_text(reason);
    hint = "(--relaxed reads it as data)";
  } else if (reason == NLP_REASON_AFTER_QUOTE) {
    text = nlp_reason_text(reason);
    hint = "(a quote inside a quoted field is written twice; --relaxed reads it as data)";
  } else if (reason == NLP_REASON_AFTER_ARRAY) {
    hint = "after the array";
    if (detected && StartsValue(*at)) hint += " (for a stream of values, use --format json)";
  }
  return Malformed{offset, Describe(*at), std::move(hint), std::move(text)};
}

RulesEnd StreamRecords(Input& in, Emitter& emit, nlp_options o, bool counts, char const* from, LastRecord* noted) {
  o.threads = 1;
  // The library counts offsets from the point it starts at (`shift` in the
  // input).
  std::uint64_t const shift = in.Offset(from);
  auto state = InitialState(o);
  char const* p = from;
  bool final = in.Mapped();
  // A mapped input is handed over in windows, as if it came in blocks, so
  // that the records held at once stay bounded however many there are; a
  // record longer than the window widens it.
  constexpr std::uint64_t kWindow = std::uint64_t{16} << 20;
  std::uint64_t window = kWindow;
  for (;;) {
    auto const* data = reinterpret_cast<std::uint8_t const*>(p);
    auto size = static_cast<std::uint64_t>(in.end() - p);
    bool last = final;
    if (in.Mapped() && size > window) {
      size = window;
      last = false;
    }
    std::uint64_t const offset = in.Offset(p) - shift;
    nlp_index* raw = nullptr;
    nlp_error error{};
    std::uint64_t counted = 0;
    // Records pass one by one until nothing is left to skip and the header
    // is out.
    bool const counting = counts && emit.CountsOnly();
    std::int32_t status =
        counting
            ? nlp_count_in_range(data, size, offset, UINT64_MAX, last ? 1 : 0, state.get(), &o, &counted, &raw, &error)
            : nlp_records_in_range(data, size, offset, UINT64_MAX, last ? 1 : 0, state.get(), &o, &raw, &error);
    std::unique_ptr<nlp_index, IndexFree> index(raw);
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (counting) {
      // The records counted lie in the bytes handed over.
      in.CheckIntact(offset + shift + size);
      CheckInterrupt();
      emit.Counted(counted, offset + shift + size);
    } else if (index) {
      std::uint64_t const count = nlp_index_count(index.get());
      std::uint64_t const* starts = nlp_index_starts(index.get());
      std::uint64_t const* lengths = nlp_index_lengths(index.get());
      std::uint64_t i = 0;
      // Read into a buffer, the records are all there: they go at once
      // when nothing is left to pass over (and none is to be noted).
      if (count > 0 && !in.Mapped() && emit.CountsOnly() && noted == nullptr) {
        CheckInterrupt();
        emit.EmitAll(starts, lengths, count, shift, in.At(starts[0] + shift));
        i = count;
      }
      for (; i < count; ++i) {
        std::uint64_t start = starts[i] + shift;
        in.CheckIntact(start + lengths[i]);
        CheckInterrupt();
        emit.Emit(start, in.At(start), static_cast<std::size_t>(lengths[i]));
        if (noted != nullptr)
          *noted = {true, std::memchr(in.At(start), '\n', static_cast<std::size_t>(lengths[i])) == nullptr,
                    start + lengths[i]};
      }
    }
    if (status == NLP_OK) return {};
    if (status == NLP_NEED_MORE) {
      std::uint64_t resume = 0;
      nlp_state* next = nullptr;
      if (nlp_index_resume(index.get(), &resume, &next, nullptr) != NLP_OK) throw std::bad_alloc();
      state.reset(next);
      char const* const at = in.At(resume + shift);
      if (in.Mapped()) {
        window = at == p ? window * 2 : kWindow;
        p = at;
        continue;
      }
      p = at;
      if (!in.More(p)) final = true;
      continue;
    }
    if (status != NLP_MALFORMED) throw std::bad_alloc();
    return {true, error.offset + shift, error.reason};
  }
}

void SplitByRules(Input& in, Emitter& emit, nlp_options const& o, bool detected, bool keepGoing, bool counts,
                  char const* from) {
  std::int32_t const format = o.format;
  // In a stream of values, --keep-going notes each record, to know where
  // the malformed value after it began.
  bool const stream = keepGoing && format == NLP_FORMAT_JSON;
  LastRecord last;
  for (;;) {
    RulesEnd const end = StreamRecords(in, emit, o, counts && !stream, from, stream ? &last : nullptr);
    if (!end.malformed) return;
    char const* byte = end.offset < in.BytesSeen() ? in.At(end.offset) : nullptr;
    Malformed m = RuleFault(o, detected, end.offset, end.reason, byte);
    if (!keepGoing || (format != NLP_FORMAT_JSONL && format != NLP_FORMAT_JSON)) throw m;
    // --keep-going: the malformed record is passed over to the end of the
    // line the fault is on, and splitting starts afresh there.
    emit.Skip(m, in.Locate(m.offset));
    char const* p = byte != nullptr ? byte : in.end();
    // Values laid out as JSON Lines (the record before lies on one line): a
    // malformed value that runs past the end of its line (an unclosed string
    // takes the line break in) ends with that line, and the next line is a
    // record of its own, as it is read with --format jsonl.
    if (stream && last.any && last.oneLine) {
      char const* q = in.At(std::max(last.end, in.Offset(in.begin())));
      char const* const fault = byte != nullptr ? byte : in.end();
      while (q < fault && (*q == ' ' || *q == '\t' || *q == '\n' || *q == '\r')) ++q;
      auto* lf = static_cast<char const*>(std::memchr(q, '\n', static_cast<std::size_t>(fault - q)));
      if (lf != nullptr) {
        from = lf + 1;
        continue;
      }
    }
    for (;;) {
      auto* lf = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(in.end() - p)));
      if (lf != nullptr) {
        p = lf + 1;
        break;
      }
      p = in.end();
      if (!in.More(p)) break;
    }
    from = p;
  }
}

}  // namespace recsplit
