#include "splitters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "newline_parallel.h"
#include "parallel_split.h"
#include "record_rules.h"
#include "select_error.h"
#include "selection.h"
#include "signals.h"

namespace recsplit {
namespace {

// The selector of --select or --key/--path (checked when the options were).
void MakeSelector(Options const& options, Selector& sel) {
  if (options.selectGiven) {
    ParseSelect(options.select, sel);
  } else {
    KeySelect(options.keyName, options.path, sel);
  }
}

class Splitter {
 public:
  // Splits from `start` on (the window's start unless a parallel pass gave
  // up at a record boundary further on).
  Splitter(Input& in, Emitter& emit, char const* start) : in_(in), emit_(emit), p_(start) {}

  // The array a selector names, in each document of the input; with `counts`
  // its elements are only counted.
  void Run(Options const& options, bool counts) {
    counts_ = counts;
    SplitSelected(options);
  }

  // --- positions and messages ---------------------------------------------

  std::uint64_t Offset(char const* p) const { return in_.Offset(p); }

  [[noreturn]] void Unexpected(char const* at, std::string hint = "") const {
    throw Malformed{Offset(at), at == in_.end() ? "end of input" : Describe(*at), std::move(hint), ""};
  }

  // --- reading -------------------------------------------------------------

  // Keeps [p_ - 1, end) and reads more behind it: the byte before p_ is the
  // `[` of an array that the matcher finds at the start of the next range.
  // False at the end of the input.
  bool More() {
    bool const back = p_ > in_.begin();
    char const* keep = back ? p_ - 1 : p_;
    bool const more = in_.More(keep);
    p_ = back ? keep + 1 : keep;
    return more;
  }

  // The elements of the array whose `[` is at `bracket`, by the record rules
  // of an array, as if it were the whole input; p_ is left where the matcher
  // goes on: the first byte after the array that is not whitespace.
  void SplitArray(char const* bracket) {
    nlp_options o;
    nlp_options_init(&o);
    o.format = NLP_FORMAT_ARRAY;
    RulesEnd const end = StreamRecords(in_, emit_, o, counts_, bracket);
    if (!end.malformed) {
      p_ = in_.end();
      return;
    }
    char const* at = end.offset < in_.BytesSeen() ? in_.At(end.offset) : nullptr;
    if (end.reason != NLP_REASON_AFTER_ARRAY) throw RuleFault(o, false, end.offset, end.reason, at);
    p_ = at;
  }

  // --- the array a selector names ----------------------------------------

  // Each document of the input is searched for the selected array; its
  // elements are split here, everything around them is checked by the
  // matcher, range by range as the input arrives.
  void SplitSelected(Options const& options) {
    Selector sel;
    MakeSelector(options, sel);
    SelectMatcher m(sel);
    for (;;) {
      SelectMatcher::Answer a = m.Feed(p_, in_.end(), Offset(p_));
      if (a.event == SelectMatcher::Event::More) {
        p_ = in_.end();
        if (!More()) break;
        continue;
      }
      if (a.event == SelectMatcher::Event::ArrayFound) {
        SplitArray(in_.At(a.offset - 1));
        m.ArrayClosed();
        continue;
      }
      NotSelected(options, sel, a, a.position);
    }
    SelectMatcher::Answer a = m.Finish(in_.BytesSeen());
    if (a.event != SelectMatcher::Event::Done) NotSelected(options, sel, a, nullptr);
  }

  // A NotFound answer: the library's message for it; a Malformed one: the
  // byte it stops at.
  [[noreturn]] void NotSelected(Options const& options, Selector const& sel, SelectMatcher::Answer const& a,
                                char const* at) const {
    if (a.event == SelectMatcher::Event::NotFound)
      throw Failure{kExitMalformed, NotFoundMessage(options, {NLP_NOT_FOUND, NotFoundReason(sel, a), a.offset})};
    if (at == nullptr || a.offset >= in_.BytesSeen()) throw Malformed{a.offset, "end of input", "", ""};
    Unexpected(at);
  }

  Input& in_;
  Emitter& emit_;
  char const* p_;
  bool counts_ = false;
};

}  // namespace

void Emitter::Header(char const* p, std::size_t n) {
  headerPending_ = false;
  if (!selection_.headerSeen) {
    selection_.headerSeen = true;
    selection_.headerText.assign(p, n);
    sink_.Header(p, n);
  } else if (selection_.headerText.compare(0, std::string::npos, p, n) != 0) {
    throw Failure{kExitMalformed, "the header differs from the first FILE's: '" + Shortened(std::string(p, n)) + "'"};
  }
  if (selection_.head == 0) throw HeadReached{};
}

void Emitter::Skip(Malformed const& m, LineColumn at) {
  progress_.Clear();
  std::fprintf(stderr, "recsplit: skipped a malformed record at byte %llu (line %llu, column %llu): unexpected %s\n",
               static_cast<unsigned long long>(m.offset), static_cast<unsigned long long>(at.line),
               static_cast<unsigned long long>(at.column), m.found.c_str());
  std::fflush(stderr);
  ++selection_.malformed;
}

void Split(Input& in, Emitter& emit, Options const& options) {
  try {
    if (SplitInParallel(in, emit, options)) {
      in.CheckWhole();
      return;
    }
    Options resolved = options;
    char const* from = in.begin();
    if (StreamInParallel(in, emit, options, from, resolved.format)) return;
    bool const counts = options.mode == Mode::Count;
    if (options.locate) {
      Splitter(in, emit, from).Run(resolved, counts);
    } else {
      bool const detected = resolved.format == Format::Auto;
      nlp_options o = LibraryOptions(resolved);
      if (detected) {
        o.format = DetectFormat(in);
        from = in.begin();
      }
      SplitByRules(in, emit, o, detected, options.keepGoing, counts, from);
    }
  } catch (Malformed const&) {
    in.CheckWhole();  // bytes that were not in the file are no fault of the input's
    throw;
  } catch (Failure const&) {
    in.CheckWhole();
    throw;
  }
  in.CheckWhole();
}

}  // namespace recsplit
