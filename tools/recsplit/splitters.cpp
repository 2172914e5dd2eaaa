#include "splitters.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "errors.h"
#include "locator_state.h"
#include "parallel_split.h"
#include "signals.h"
#include "newline.h"

namespace recsplit {
namespace {

class Splitter {
 public:
  Splitter(Input& in, Emitter& emit) : in_(in), emit_(emit), p_(in.begin()) {}

  void Run(Options const& options) {
    keepGoing_ = options.keepGoing;
    if (options.locate) {
      LocateArray(options.path, options.key);
      SplitElements();
      return;
    }
    Format format = options.format;
    if (format == Format::Auto) {
      bool any = SkipWhiteSpaceMore();
      format = any && *p_ == '[' ? Format::Array : Format::JsonLines;
    }
    switch (format) {
      case Format::Lines: SplitLines(); break;
      case Format::JsonLines: SplitJsonLines(); break;
      case Format::Array: SplitArray(options.format == Format::Auto); break;
      case Format::Auto: break;
    }
  }

 private:
  // --- positions and messages ---------------------------------------------

  std::uint64_t Offset(char const* p) const {
    if (tail_ != nullptr) return tailOffset_ + static_cast<std::uint64_t>(p - tail_);
    return in_.Offset(p);
  }

  [[noreturn]] void Unexpected(char const* at, std::string hint = "") const {
    bool atEnd = tail_ != nullptr ? at == tailEnd_ - 1 : at == in_.end();
    throw Malformed{Offset(at), atEnd ? "end of input" : Describe(*at), std::move(hint)};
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

  // --- plain text ----------------------------------------------------------

  void SplitLines() {
    for (;;) {
      char const* end = in_.end();
      if (p_ == end) {
        if (!More()) return;
        continue;
      }
      char const* next = FindNewline(const_cast<char*>(p_), const_cast<char*>(end));
      if (next == end && !IsLineBreak(end[-1])) {  // no line break yet
        if (More()) continue;
        Emit(p_, in_.end());  // the last line has no line break (More moved it)
        p_ = in_.end();
        return;
      }
      char const* lineEnd = next;
      while (lineEnd > p_ && IsLineBreak(lineEnd[-1])) --lineEnd;
      if (lineEnd > p_) Emit(p_, lineEnd);
      p_ = next;
    }
  }

  // --- JSON Lines ----------------------------------------------------------

  void SplitJsonLines() {
    for (;;) {
      if (!SkipWhiteSpaceMore()) return;
      JsonArrayParsingResult code;
      char const* next = BufferedFindNewJsonLine(p_, in_.end(), bufferId_++, &code);
      if (code == EndOfBuffer) {
        if (More()) continue;
        SplitLastJsonLine();
        return;
      }
      if (!keepGoing_) {
        JsonRecord(p_, next, code);
        p_ = next;
        continue;
      }
      try {
        JsonRecord(p_, next, code);
        p_ = next;
      } catch (Malformed const& m) {
        emit_.Skip(m, in_.Locate(m.offset));
        SkipLine();
      }
    }
  }

  // --keep-going: past the line break that ends the line of p_.
  void SkipLine() {
    for (;;) {
      auto* lf = static_cast<char const*>(std::memchr(p_, '\n', static_cast<std::size_t>(in_.end() - p_)));
      if (lf != nullptr) {
        p_ = lf + 1;
        return;
      }
      p_ = in_.end();
      if (!More()) return;
    }
  }

  // The input ended inside a record: it ends there as if a line break followed.
  void SplitLastJsonLine() {
    std::string tail(p_, static_cast<char const*>(in_.end()));
    tail += '\n';
    tailOffset_ = in_.Offset(p_);
    tail_ = tail.data();
    tailEnd_ = tail.data() + tail.size();
    char const* p = tail_;
    for (;;) {
      p = SkipWhiteSpace(p, tailEnd_);
      if (p == tailEnd_) break;
      JsonArrayParsingResult code;
      char const* next = BufferedFindNewJsonLine(p, tailEnd_, bufferId_++, &code);
      try {
        if (code == EndOfBuffer) Unexpected(tailEnd_ - 1);
        JsonRecord(p, next, code);
        p = next;
      } catch (Malformed const& m) {
        if (!keepGoing_) throw;
        emit_.Skip(m, in_.Locate(m.offset));
        p = static_cast<char const*>(std::memchr(p, '\n', static_cast<std::size_t>(tailEnd_ - p))) + 1;
      }
    }
    tail_ = tailEnd_ = nullptr;
    p_ = in_.end();
  }

  // One record [p, next) as BufferedFindNewJsonLine reported it.
  void JsonRecord(char const* p, char const* next, JsonArrayParsingResult code) {
    if (code == UnexpectedSymbol) Unexpected(Offending(p, next));
    if (next <= p) Unexpected(p);  // no progress: nothing can start here
    char const* end = TrimBack(p, next);
    if (code == EndOfArray && (end == p || end[-1] != ']')) Unexpected(next);  // a stray ']'
    CheckRecord(p, end, next);
    Emit(p, end);
  }

  // A JSON Lines record [p, end) must be one value: an object or array that
  // closes at its last byte, a string, a number or a literal. The insides of
  // objects and arrays are left to their reader.
  void CheckRecord(char const* p, char const* end, char const* next) const {
    char const* valueEnd;
    if (*p == '{' || *p == '[') {
      if (*p == '[' && end[-1] == ']') return;
      if (*p == '{' && end[-1] == '}') {
        if (char const* junk = JunkAfterObject(p, end)) Unexpected(junk);
        return;
      }
      valueEnd = StructureEnd(p, end);
    } else if (*p == '"') {
      valueEnd = StringEnd(p, end);
    } else {
      valueEnd = TokenEnd(p, end);
      if (char const* bad = CheckToken(p, valueEnd)) Unexpected(bad);
    }
    if (valueEnd == nullptr) {  // cut by the line break
      while (end < next && !IsLineBreak(*end)) ++end;
      Unexpected(end);
    }
    if (valueEnd != end) Unexpected(SkipWhiteSpace(valueEnd, end));
  }

  // --- arrays --------------------------------------------------------------

  void SplitArray(bool detected) {
    if (!SkipWhiteSpaceMore()) EndOfInput();
    if (*p_ != '[') Unexpected(p_);
    p_ = FindBeginningOfJsonArrayMultiLine(p_, in_.end());
    SplitElements();
    if (SkipWhiteSpaceMore())
      Unexpected(p_, detected ? "after the array (for JSON Lines, use --format jsonl)" : "after the array");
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

  // --- the array under a key -----------------------------------------------

  void LocateArray(std::string const& path, std::string const& key) {
    LocatorState state, saved;
    int const pathLength = static_cast<int>(path.size());
    for (;;) {
      while (p_ < in_.end()) {
        char const* stop = p_ + std::min<std::size_t>(kLocatorStep, static_cast<std::size_t>(in_.end() - p_));
        state.Reserve(static_cast<std::size_t>(stop - p_));
        state.CopyLiveTo(saved);
        char const* found = Locate(p_, stop, path, key, state);
        if (found == nullptr) {
          if (state.result == UnexpectedSymbol) {
            // Replay the range byte by byte from the state before it to
            // name the byte where the document broke.
            state.RestoreFrom(saved);
            for (char const* b = p_; b < stop; ++b)
              if (Locate(b, b + 1, path, key, state) == nullptr) Unexpected(b);
            Unexpected(stop - 1);
          }
          if (state.pathProgress < pathLength)
            throw Failure{kExitMalformed, "path '" + Shortened(path) + "' not found: the document's structure differs from it at symbol " +
                                              std::to_string(state.pathProgress + 1)};
          throw Failure{kExitMalformed, "key " + Shortened(key) + " not found in the object at path '" + Shortened(path) + "'"};
        }
        if (state.result == EndOfBuffer || state.pathProgress < pathLength) {
          p_ = stop;
          continue;
        }
        // Found. An array value's opening bracket lies in this range, just
        // before the position and the whitespace after it.
        char const* before = TrimBack(p_, found);
        if (before == p_ || before[-1] != '[')
          throw Failure{kExitMalformed, "the value of key " + Shortened(key) + " is not an array"};
        p_ = found;
        return;
      }
      if (!More()) {
        if (state.pathProgress < pathLength)
          throw Failure{kExitMalformed, "path '" + Shortened(path) + "' not found: the input ended after " +
                                            std::to_string(state.pathProgress) + " of its " +
                                            std::to_string(pathLength) + " symbols"};
        EndOfInput();
      }
    }
  }

  char const* Locate(char const* begin, char const* end, std::string const& path, std::string const& key,
                     LocatorState& s) {
    return BufferedFindArrayByJsonPath(
        begin, end, bufferId_++, path.data(), path.data() + path.size(), key.data(), key.data() + key.size(),
        &s.pathProgress, &s.keyPartLength, &s.keyPartMatches, s.symbols.data(), &s.symbolCount,
        static_cast<int>(s.symbols.size()), &s.insideString, s.backslashPositions.data(), s.backslashBufferIds.data(),
        &s.backslashCount, static_cast<int>(s.backslashPositions.size()), &s.result);
  }

  Input& in_;
  Emitter& emit_;
  char const* p_;
  bool keepGoing_ = false;
  int bufferId_ = 0;
  // While the last JSON Lines record is split from a copy with a line break
  // added: the copy and the input offset of its first byte.
  char const* tail_ = nullptr;
  char const* tailEnd_ = nullptr;
  std::uint64_t tailOffset_ = 0;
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
  Splitter splitter(in, emit);
  try {
    if (!SplitInParallel(in, emit, options)) splitter.Run(options);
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
