#include "splitters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "errors.h"
#include "newline.h"
#include "parallel_split.h"
#include "record_rules.h"
#include "select.h"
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

  // The array a selector names, in each document of the input.
  void Run(Options const& options) { SplitSelected(options); }

  // --- positions and messages ---------------------------------------------

  std::uint64_t Offset(char const* p) const { return in_.Offset(p); }

  [[noreturn]] void Unexpected(char const* at, std::string hint = "") const {
    throw Malformed{Offset(at), at == in_.end() ? "end of input" : Describe(*at), std::move(hint)};
  }
  [[noreturn]] void EndOfInput() const { throw Malformed{in_.BytesSeen(), "end of input", ""}; }

  void Emit(char const* p, char const* end) {
    std::uint64_t offset = Offset(p);
    auto n = static_cast<std::size_t>(end - p);
    in_.CheckIntact(offset + n);
    CheckInterrupt();
    emit_.Emit(offset, p, n);
  }

  // --- reading -------------------------------------------------------------

  // Keeps [p_, end) and reads more behind it; false at the end of the input.
  bool More() { return in_.More(p_); }

  // Passes whitespace, reading as needed; false when the input ends first.
  bool SkipWhiteSpaceMore() {
    for (;;) {
      p_ = SkipWhiteSpace(p_, in_.end());
      if (p_ < in_.end()) return true;
      if (!More()) return false;
    }
  }

  // The elements of an array, from just after its opening bracket to just
  // after its closing one.
  void SplitElements() {
    enum { ElementOrClose, Element, CommaOrClose } expect = ElementOrClose;
    for (;;) {
      if (!SkipWhiteSpaceMore()) EndOfInput();
      char c = *p_;
      if (expect == CommaOrClose) {
        if (c == ',') {
          ++p_;
          expect = Element;
          continue;
        }
        if (c != ']') Unexpected(p_);
        ++p_;
        return;
      }
      if (c == ']') {
        if (expect == Element) Unexpected(p_);  // a comma before the bracket
        ++p_;
        return;
      }
      if (c == '{' || c == '[') {
        After after = StructureElement();
        if (after == After::Close) return;
        expect = after == After::Comma ? Element : CommaOrClose;
        continue;
      }
      if (c == '"') {
        char const* end;
        while ((end = StringEnd(p_, in_.end())) == nullptr)
          if (!More()) EndOfInput();
        Emit(p_, end);
        p_ = end;
      } else {
        char const* end;
        while ((end = TokenEnd(p_, in_.end())) == in_.end())
          if (!More()) EndOfInput();
        if (char const* bad = CheckToken(p_, end)) Unexpected(bad);
        Emit(p_, end);
        p_ = end;
      }
      expect = CommaOrClose;
    }
  }

  enum class After { Element, Comma, Close };

  // An element that is an object or an array, at p_. Returns where p_ is
  // left: just past the element, past the comma after it (and whitespace),
  // or past the closing bracket of the enclosing array.
  After StructureElement() {
    JsonArrayParsingResult code;
    char const* next;
    while ((next = BufferedFindJsonObject(p_, in_.end(), bufferId_++, &code)), code == EndOfBuffer)
      if (!More()) EndOfInput();
    if (code == UnexpectedSymbol) Unexpected(Offending(p_, next));
    if (code == NewLineFound && next[-1] == '}') Unexpected(next - 1);  // a '}' closing an array
    if (*p_ == '[') {
      // An element that is itself an array: the machine stops just past it.
      if (code != EndOfArray || next <= p_ || next[-1] != ']') Unexpected(next);
      Emit(p_, next);
      p_ = next;
      return After::Element;
    }
    char const* end = TrimBack(p_, next);
    if (code == NewLineFound) {
      if (end == p_ || end[-1] != ',') Unexpected(next);
      end = TrimBack(p_, end - 1);
    } else if (code != EndOfArray || next >= in_.end() || *next != ']') {
      Unexpected(next);
    }
    if (end[-1] == '}') {
      if (char const* junk = JunkAfterObject(p_, end)) Unexpected(junk);
    } else {
      // Something stands between the object and its separator.
      char const* close = StructureEnd(p_, end);
      Unexpected(close == nullptr ? end : SkipWhiteSpace(close, end));
    }
    Emit(p_, end);
    if (code == EndOfArray) {
      p_ = next + 1;
      return After::Close;
    }
    p_ = next;
    return After::Comma;
  }

  // --- the array a selector names ----------------------------------------

  // Each document of the input is searched for the selected array; its
  // elements are split here, everything around them is checked by the
  // matcher, range by range as the input arrives.
  void SplitSelected(Options const& options) {
    Selector sel;
    MakeSelector(options, sel);
    std::string const& text = options.selectGiven ? options.select : options.keyName;
    SelectMatcher m(sel);
    for (;;) {
      SelectMatcher::Answer a = m.Feed(p_, in_.end(), Offset(p_));
      if (a.event == SelectMatcher::Event::More) {
        p_ = in_.end();
        if (!More()) break;
        continue;
      }
      if (a.event == SelectMatcher::Event::ArrayFound) {
        p_ = a.position;
        SplitElements();
        m.ArrayClosed();
        continue;
      }
      NotSelected(sel, a, text, a.position);
    }
    SelectMatcher::Answer a = m.Finish(in_.BytesSeen());
    if (a.event != SelectMatcher::Event::Done) NotSelected(sel, a, text, nullptr);
  }

  // A NotFound or Malformed answer: its message, or the byte it stops at.
  [[noreturn]] void NotSelected(Selector const& sel, SelectMatcher::Answer const& a, std::string const& text,
                                char const* at) const {
    std::string message = SelectNotFoundMessage(sel, a, text);
    if (!message.empty()) {
      // A long path or selector is not echoed whole.
      for (std::string const* long_ : {&sel.structuralPath, &text}) {
        if (long_->size() < 100) continue;
        for (std::size_t i; (i = message.find(*long_)) != std::string::npos;)
          message.replace(i, long_->size(), Shortened(*long_));
      }
      throw Failure{kExitMalformed, message};
    }
    if (at == nullptr || a.offset >= in_.BytesSeen()) throw Malformed{a.offset, "end of input", ""};
    Unexpected(at);
  }

  Input& in_;
  Emitter& emit_;
  char const* p_;
  int bufferId_ = 0;
};

}  // namespace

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
    if (options.locate) {
      Splitter(in, emit, from).Run(resolved);
    } else {
      bool const detected = resolved.format == Format::Auto;
      std::int32_t format = detected ? DetectFormat(in) : LibraryFormat(resolved.format);
      if (detected) from = in.begin();
      bool const counts = options.mode == Mode::Count && emit.CountsOnly();
      SplitByRules(in, emit, format, detected, options.keepGoing, counts, from);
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
