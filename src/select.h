// The selector: which array of a JSON document (or of each document of a
// stream) to split, named by member names and indices rather than by
// structure, and a resumable matcher that finds it in input arriving in
// ranges of any size.
//
// Selectors.
//   ParseSelect  jq-like paths (`.data.rows`, `.a[0].b`, `."odd key"`,
//                `.["k"]`, `.` for the document itself) and JSON Pointers
//                (`/data/rows`, `~0` for `~` and `~1` for `/`; a token of
//                digits is an index in an array and a name in an object).
//                The last step names the array to split.
//   KeySelect    --key K [--path P]: member K of the object that the
//                structural path P leads to (default `{`, the document's
//                top-level object). P is matched symbol by symbol over the
//                document's structural bytes ( [ ] { } " and backslash ), so
//                `{""{` is the object under the document's first member and
//                `[{` the first element of a top-level array; it must end
//                with `{`.
// Member names are compared after decoding the document's JSON escapes
// (\uXXXX with surrogate pairs, \/, \n, ...), byte for byte in UTF-8: `données`
// matches "donn\u00e9es" and `e/f` matches "e\/f". A lone surrogate decodes to
// its three-byte form and so matches only the same escape in a selector's
// string literal.
//
// Duplicate names: the first member with the name is the one selected, since
// the input is streamed (jq and Python take the last). Later members of the
// same name are checked and skipped like any other.
//
// Matching (SelectMatcher). Feed the input range by range, each continuing
// where the previous one ended (ranges of any size, one byte or empty
// included), then call Finish at the end of the input. A UTF-8 byte order
// mark at the input's start is passed over (offsets stay offsets into the
// input). Each document of the stream (JSON values separated by whitespace)
// is searched in turn:
//   ArrayFound   the selected array of the current document opens; the
//                position is just past its `[` (consumed so far). Split its
//                elements yourself and, once its closing `]` is met, call
//                ArrayClosed and go on feeding from the byte after the `]`;
//                or call SkipArray to have the matcher pass over it. The rest
//                of the document is then checked to its end.
//   NotFound     the current document has no such array: a member is absent
//                (the object closed), an index lies past the array's end, a
//                step meets a value of the wrong kind, the selected value is
//                not an array, or the document differs from the structural
//                path. The offset is where that was decided. Terminal.
//   Malformed    the input is malformed at the offset (a bad escape in a key,
//                a missing colon or comma, mismatched brackets, garbage after
//                a document); Finish reports a document cut by the end of the
//                input at the input's size. Terminal.
//   More         the range is consumed; feed the next one.
//   Done         (Finish only) every document was complete.
// The objects and arrays on the way to the selected array and around it are
// checked as JSON: members "name": value separated by commas, elements
// separated by commas, numbers by JSON's grammar, literals true, false and
// null. Values passed over whole (members not selected, elements before an
// index, the members after the match) are skipped by the library's machine
// loop: strings and escapes honoured, brackets matched, nothing else looked
// at inside. Elements of the selected array are not looked at.
//
// A reader's loop (recsplit's), buffer [b, e) starting at input offset `off`:
//
//   Selector sel;
//   if (SelectParseError err = ParseSelect(text, sel)) ...  // usage: err.offset, err.message
//   SelectMatcher m(sel);
//   char const* p = b;                    // for each buffer
//   for (;;) {
//     SelectMatcher::Answer a = m.Feed(p, e, off + (p - b));
//     if (a.event == SelectMatcher::Event::More) break;  // refill, then Feed the next buffer
//     if (a.event == SelectMatcher::Event::ArrayFound) {
//       // split the elements from a.position (refilling as needed); at the
//       // array's `]`, at q: m.ArrayClosed(); p = q + 1; continue;
//     }
//     // NotFound: exit 1 with SelectNotFoundMessage(sel, a, text);
//     // Malformed: the byte at a.offset is where the input broke.
//   }
//   // at the end of the input: m.Finish(size), the same three outcomes.
//
// SelectArrays does the same over an input held whole in memory, with a
// splitter callback for each array.
//
// Cost and memory: linear in the input for every range size and every depth;
// the state held between ranges is the selector's own levels plus one byte
// per level of the value being skipped (no key is stored: names are compared
// as they are decoded).
#ifndef NEWLINE_SRC_SELECT_H
#define NEWLINE_SRC_SELECT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "machines.h"
#include "scanners.h"

namespace {

struct SelectStep {
  enum Kind { Member, Index, MemberOrIndex };  // MemberOrIndex: a JSON Pointer token of digits
  Kind kind;
  std::string name;         // Member, MemberOrIndex: decoded UTF-8
  std::uint64_t index = 0;  // Index, MemberOrIndex
  bool operator==(SelectStep const&) const = default;
};

struct Selector {
  std::string structuralPath;  // KeySelect's path, met before the steps; empty for ParseSelect
  std::vector<SelectStep> steps;
  bool pointer = false;  // written as a JSON Pointer (for messages)
};

struct SelectParseError {
  std::size_t offset;   // in the selector's text
  std::string message;  // empty: no error
  explicit operator bool() const { return !message.empty(); }
};

// Code point `cp` in UTF-8 (surrogates in their three-byte form), byte by
// byte to emit(char).
template <class Emit>
inline void EncodeUtf8(std::uint32_t cp, Emit&& emit) {
  auto put = [&](std::uint32_t b) { emit(static_cast<char>(b)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// Decodes the contents of a JSON string one byte at a time, resumable at any
// byte: escapes to UTF-8, other bytes as they are. The closing quote is not
// fed: a `"` ends the string when AtRest() (outside any escape).
class StringDecoder {
 public:
  bool AtRest() const { return state_ == State::Plain || state_ == State::AfterHigh; }
  bool Plain() const { return state_ == State::Plain; }

  // Feeds one byte; decoded bytes go to emit(char). False: an invalid escape.
  template <class Emit>
  bool Feed(char c, Emit&& emit) {
    switch (state_) {
      case State::Plain:
        if (c == '\\') {
          state_ = State::Escape;
        } else {
          emit(c);
        }
        return true;
      case State::AfterHigh:  // a high surrogate waits for `\u` and a low one
        if (c == '\\') {
          state_ = State::AfterHighEscape;
          return true;
        }
        FlushHigh(emit);
        return Feed(c, emit);
      case State::AfterHighEscape:
        if (c == 'u') {
          state_ = State::Hex;
          digits_ = 0;
          unit_ = 0;
          return true;
        }
        FlushHigh(emit);
        state_ = State::Escape;
        return Feed(c, emit);
      case State::Escape:
        state_ = State::Plain;
        switch (c) {
          case '"': emit('"'); return true;
          case '\\': emit('\\'); return true;
          case '/': emit('/'); return true;
          case 'b': emit('\b'); return true;
          case 'f': emit('\f'); return true;
          case 'n': emit('\n'); return true;
          case 'r': emit('\r'); return true;
          case 't': emit('\t'); return true;
          case 'u':
            state_ = State::Hex;
            digits_ = 0;
            unit_ = 0;
            return true;
          default: return false;
        }
      case State::Hex: {
        int v = HexValue(c);
        if (v < 0) return false;
        unit_ = unit_ << 4 | static_cast<std::uint32_t>(v);
        if (++digits_ < 4) return true;
        state_ = State::Plain;
        if (high_ != 0) {
          if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) {
            Put(0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00), emit);
            high_ = 0;
            return true;
          }
          FlushHigh(emit);
        }
        if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
          high_ = unit_;
          state_ = State::AfterHigh;
        } else {
          Put(unit_, emit);
        }
        return true;
      }
    }
    return false;
  }

  // At the closing quote: a high surrogate still waiting is emitted alone.
  template <class Emit>
  void Finish(Emit&& emit) {
    if (state_ == State::AfterHigh) FlushHigh(emit);
    state_ = State::Plain;
  }

  void Reset() { *this = StringDecoder(); }

 private:
  enum class State { Plain, Escape, Hex, AfterHigh, AfterHighEscape };

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  template <class Emit>
  static void Put(std::uint32_t cp, Emit&& emit) {
    EncodeUtf8(cp, emit);
  }
  template <class Emit>
  void FlushHigh(Emit&& emit) {
    Put(high_, emit);
    high_ = 0;
    state_ = State::Plain;
  }

  State state_ = State::Plain;
  int digits_ = 0;
  std::uint32_t unit_ = 0, high_ = 0;
};

// Checks a JSON number or literal (true, false, null) one byte at a time,
// resumable at any byte.
class TokenChecker {
 public:
  // The byte that ends a token: whitespace or a structural or separating byte.
  static bool Ends(char c) {
    return IsWhiteSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':' ||
           c == '\\';
  }
  // False when `c` cannot continue the token.
  bool Feed(char c) {
    bool digit = c >= '0' && c <= '9';
    switch (state_) {
      case State::Start:
        if (c == '-') return Go(State::Minus);
        if (c == '0') return Go(State::Zero);
        if (digit) return Go(State::Int);
        for (literal_ = 0; literal_ < 3; ++literal_) {
          if (c == kLiterals[literal_][0]) {
            matched_ = 1;
            return Go(State::Literal);
          }
        }
        return false;
      case State::Minus:
        if (c == '0') return Go(State::Zero);
        return digit && Go(State::Int);
      case State::Int:
        if (digit) return true;
        [[fallthrough]];
      case State::Zero:
        if (c == '.') return Go(State::Dot);
        return (c == 'e' || c == 'E') && Go(State::E);
      case State::Dot: return digit && Go(State::Fraction);
      case State::Fraction:
        if (digit) return true;
        return (c == 'e' || c == 'E') && Go(State::E);
      case State::E:
        if (c == '+' || c == '-') return Go(State::ExponentSign);
        return digit && Go(State::Exponent);
      case State::ExponentSign: return digit && Go(State::Exponent);
      case State::Exponent: return digit;
      case State::Literal: {
        char const* word = kLiterals[literal_];
        if (word[matched_] == '\0' || word[matched_] != c) return false;
        ++matched_;
        return true;
      }
    }
    return false;
  }
  // The bytes fed form a whole number or literal.
  bool Complete() const {
    switch (state_) {
      case State::Zero:
      case State::Int:
      case State::Fraction:
      case State::Exponent: return true;
      case State::Literal: return kLiterals[literal_][matched_] == '\0';
      default: return false;
    }
  }
  void Reset() { *this = TokenChecker(); }

 private:
  enum class State { Start, Minus, Zero, Int, Dot, Fraction, E, ExponentSign, Exponent, Literal };
  static constexpr char const* kLiterals[3] = {"true", "false", "null"};
  bool Go(State next) {
    state_ = next;
    return true;
  }
  State state_ = State::Start;
  int literal_ = 0;
  int matched_ = 0;
};

// A JSON string literal at text[i] (its opening quote): decoded into `out`,
// `i` left past its closing quote. Returns an error or an empty message.
inline SelectParseError ParseStringLiteral(std::string_view text, std::size_t& i, std::string& out) {
  std::size_t const start = i++;
  StringDecoder d;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"' && d.AtRest()) {
      d.Finish([&](char b) { out += b; });
      ++i;
      return {};
    }
    if (!d.Feed(c, [&](char b) { out += b; })) return {i, "invalid escape in a string"};
  }
  return {start, "unterminated string"};
}

inline bool StartsIdentifier(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}
inline bool InIdentifier(char c) { return StartsIdentifier(c) || (c >= '0' && c <= '9'); }

// Digits to an index; false when there are none or the value passes 2^64 - 1.
inline bool ParseIndex(std::string_view digits, std::uint64_t& value) {
  if (digits.empty()) return false;
  value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return true;
}

inline SelectParseError ParseJqPath(std::string_view text, Selector& out) {
  std::size_t i = 0;
  auto bracket = [&]() -> SelectParseError {  // at '['
    std::size_t const open = i++;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && text[i] == '"') {
      SelectStep step{SelectStep::Member, {}, 0};
      if (SelectParseError e = ParseStringLiteral(text, i, step.name)) return e;
      out.steps.push_back(std::move(step));
    } else if (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      std::size_t from = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      SelectStep step{SelectStep::Index, {}, 0};
      if (!ParseIndex(text.substr(from, i - from), step.index)) return {from, "index too large"};
      out.steps.push_back(std::move(step));
    } else if (i < text.size() && text[i] == '-') {
      return {i, "negative indices are not supported (the input is streamed)"};
    } else if (i < text.size() && text[i] == ']') {
      return {open, "'[]' (every element) is not supported: the last step is the array to split"};
    } else {
      return {i, "expected a string or an index after '['"};
    }
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != ']') return {i, "expected ']'"};
    ++i;
    return {};
  };
  if (text.empty() || text[0] != '.') return {0, "a selector starts with '.' or '/'"};
  if (text == ".") return {};
  while (i < text.size()) {
    char c = text[i];
    if (c == '[') {
      if (SelectParseError e = bracket()) return e;
      continue;
    }
    if (c != '.') return {i, std::string("unexpected '") + c + "'"};
    ++i;
    if (i < text.size() && text[i] == '"') {
      SelectStep step{SelectStep::Member, {}, 0};
      if (SelectParseError e = ParseStringLiteral(text, i, step.name)) return e;
      out.steps.push_back(std::move(step));
    } else if (i < text.size() && text[i] == '[') {
      if (SelectParseError e = bracket()) return e;
    } else if (i < text.size() && StartsIdentifier(text[i])) {
      std::size_t from = i;
      while (i < text.size() && InIdentifier(text[i])) ++i;
      out.steps.push_back({SelectStep::Member, std::string(text.substr(from, i - from)), 0});
    } else {
      return {i, "expected a name, a string or '[' after '.'"};
    }
  }
  return {};
}

inline SelectParseError ParseJsonPointer(std::string_view text, Selector& out) {
  out.pointer = true;
  std::size_t i = 0;
  while (i < text.size()) {  // at a '/'
    ++i;
    std::string token;
    std::size_t const from = i;
    for (; i < text.size() && text[i] != '/'; ++i) {
      if (text[i] != '~') {
        token += text[i];
      } else if (i + 1 < text.size() && (text[i + 1] == '0' || text[i + 1] == '1')) {
        token += text[++i] == '0' ? '~' : '/';
      } else {
        return {i, "'~' must be followed by 0 or 1"};
      }
    }
    SelectStep step{SelectStep::Member, token, 0};
    std::string_view raw = text.substr(from, i - from);
    bool canonical = !raw.empty() && (raw == "0" || raw[0] != '0');
    std::uint64_t index = 0;
    if (canonical && ParseIndex(raw, index)) {
      step.kind = SelectStep::MemberOrIndex;
      step.index = index;
    }
    out.steps.push_back(std::move(step));
  }
  return {};
}

// `--select TEXT`: a JSON Pointer when it starts with '/', else a jq-like path.
inline SelectParseError ParseSelect(std::string_view text, Selector& out) {
  out = Selector{};
  if (!text.empty() && text[0] == '/') return ParseJsonPointer(text, out);
  return ParseJqPath(text, out);
}

// `--key NAME [--path SYMBOLS]`: NAME is the member's plain (decoded) name.
inline SelectParseError KeySelect(std::string_view name, std::string_view path, Selector& out) {
  out = Selector{};
  if (path.empty()) path = "{";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!IsStructural(path[i])) return {i, "a path holds only the structural symbols [ ] { } \" \\"};
  }
  if (path.back() != '{') return {path.size() - 1, "a path ends with '{'"};
  out.structuralPath = std::string(path);
  out.steps.push_back({SelectStep::Member, std::string(name), 0});
  return {};
}

// The matcher. See the top of this file.
class SelectMatcher {
 public:
  enum class Event { More, ArrayFound, NotFound, Malformed, Done };
  enum class Why {
    None,
    MemberAbsent,  // the object closed without the member (offset: its `}`)
    IndexAbsent,   // the array closed first (offset: its `]`)
    NotAnObject,   // a member step met another kind of value (offset: the value)
    NotAnArray,    // an index step, or the selected value, is not an array
    PathDiffers,   // the structural path differs (offset: the symbol, pathProgress)
    NoDocument,    // Finish: the input held no document
    Cut,           // Finish: the input ended inside a document
    BadSyntax,     // malformed where the offset points
  };
  struct Answer {
    Event event;
    std::uint64_t offset = 0;        // in the input
    char const* position = nullptr;  // the same, in the range fed (Feed only)
    Why why = Why::None;
    std::size_t step = 0;          // NotFound: the steps met before the one that failed
    std::size_t pathProgress = 0;  // PathDiffers, Cut: the path's symbols met
  };

  explicit SelectMatcher(Selector selector) : sel_(std::move(selector)) {}

  Answer Feed(char const* begin, char const* end, std::uint64_t offset) {
    begin_ = begin;
    end_ = end;
    p_ = begin;
    offset_ = offset;
    if (carryRun_) {
      scan_.runEnd = begin;
    } else {
      scan_.runEnd = nullptr;
      scan_.backslashRun = 0;
    }
    carryRun_ = false;
    for (;;) {
      Answer a{Event::More};
      if (Step(a)) {
        if (a.event == Event::More) carryRun_ = scan_.runEnd == end_ && scan_.backslashRun != 0;
        if (a.event == Event::NotFound || a.event == Event::Malformed) {
          phase_ = Phase::Over;
          last_ = a;
        }
        return a;
      }
    }
  }

  // The caller split the selected array and met its closing bracket; feeding
  // goes on from the byte after it.
  void ArrayClosed() { phase_ = Phase::AfterValue; }

  // A matcher that stands just past the closing bracket of a selected array
  // of document number `documents` (counted from 1), as one that found it
  // and was told ArrayClosed; `open` are the document's levels around the
  // array, outermost first (OpenBrackets without the array's own bracket).
  // Feeding goes on from any byte between that bracket and the next byte
  // that is not whitespace.
  void ResumeAfterArray(std::vector<char> const& open, std::uint64_t documents) {
    levels_.clear();
    for (char kind : open) levels_.push_back({kind, false, 0});
    documents_ = documents;
    step_ = sel_.steps.size();
    pathProgress_ = sel_.structuralPath.size();
    bomPending_ = false;
    carryRun_ = false;
    phase_ = Phase::AfterValue;
  }

  // The matcher passes over the selected array itself (Feed from where
  // ArrayFound stopped).
  void SkipArray() {
    StartSkip();
    scan_.symbols.push('[');
    phase_ = Phase::Skip;
  }

  // At the end of the input, with `size` its length.
  Answer Finish(std::uint64_t size) {
    Answer a{Event::Done, size};
    if (phase_ == Phase::Over) {
      last_.position = nullptr;
      return last_;
    }
    if (phase_ == Phase::BetweenDocuments) {
      if (documents_ == 0) {
        a.event = Event::NotFound;
        a.why = Why::NoDocument;
      }
    } else {
      a.event = Event::Malformed;
      a.why = Why::Cut;
      a.step = step_;
      a.pathProgress = pathProgress_;
    }
    phase_ = Phase::Over;
    last_ = a;
    return a;
  }

  std::uint64_t documents() const { return documents_; }  // documents begun so far

  // After ArrayFound: the document's open arrays and objects at the position,
  // outermost first, the selected array's own bracket last (what the record
  // splitter resumes from).
  std::vector<char> OpenBrackets() const {
    std::vector<char> open;
    for (Level const& l : levels_) open.push_back(l.kind);
    open.push_back('[');
    return open;
  }
  Selector const& selector() const { return sel_; }

 private:
  enum class Phase {
    BetweenDocuments,    // whitespace, then a document or the end
    Path,                // meeting the structural path's symbols
    Value,               // whitespace, then the value that step `step_` applies to
    Selected,            // the selected array is with the caller
    BeforeFirstKey,      // whitespace, then a key or `}`
    AfterComma,          // in an object: whitespace, then a key
    Key,                 // inside a key string, decoding and comparing it
    AfterKey,            // whitespace, then the colon
    SkipStart,           // whitespace, then a value to pass over
    Skip,                // passing over an object, array or string
    SkipScalar,          // passing over a number or literal
    AfterValue,          // a value of the innermost level ended: `,` or its close
    BeforeFirstElement,  // whitespace, then an element or `]`
    ElementAfterComma,   // whitespace, then an element
    Over,                // a terminal answer was given
  };
  // An open object or array between the document's root and the position.
  // Only the innermost level can be searching (its step not met yet).
  struct Level {
    char kind;  // '{' or '['
    bool searching;
    std::uint64_t elements;  // arrays: elements before the current one
  };

  std::uint64_t Off(char const* p) const { return offset_ + static_cast<std::uint64_t>(p - begin_); }
  bool Give(Answer& a, Event e, char const* p, Why why = Why::None) {
    a.event = e;
    a.position = p;
    a.offset = Off(p);
    a.why = why;
    a.step = step_;
    a.pathProgress = pathProgress_;
    return true;
  }
  bool More(Answer& a) { return Give(a, Event::More, end_); }
  bool Malformed(Answer& a, char const* p) { return Give(a, Event::Malformed, p, Why::BadSyntax); }
  bool NotFound(Answer& a, char const* p, Why why) { return Give(a, Event::NotFound, p, why); }
  bool Go(Phase next) {
    phase_ = next;
    return false;
  }
  // True when only whitespace remained.
  bool AtRangeEnd() {
    SkipWhiteSpaces(p_, end_);
    return p_ == end_;
  }
  void StartSkip() {
    scan_.symbols.clear();
    scan_.insideString = false;
    scan_.backslashRun = 0;
    scan_.runEnd = nullptr;
  }
  static bool StartsScalarValue(char c) {
    return c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
  }
  SelectStep const* Current() const { return step_ < sel_.steps.size() ? &sel_.steps[step_] : nullptr; }
  bool Searching() const { return !levels_.empty() && levels_.back().searching; }

  // One phase; true when the call ends with `a`.
  bool Step(Answer& a) {
    switch (phase_) {
      case Phase::BetweenDocuments: return BetweenDocuments(a);
      case Phase::Path: return Path(a);
      case Phase::Value: return Value(a);
      case Phase::Selected: return Give(a, Event::ArrayFound, p_);  // ArrayClosed or SkipArray first
      case Phase::BeforeFirstKey:
      case Phase::AfterComma: return BeforeKey(a);
      case Phase::Key: return Key(a);
      case Phase::AfterKey: return AfterKey(a);
      case Phase::SkipStart: return SkipStart(a);
      case Phase::Skip: return Skip(a);
      case Phase::SkipScalar: return SkipScalar(a);
      case Phase::AfterValue: return AfterValue(a);
      case Phase::BeforeFirstElement:
      case Phase::ElementAfterComma: return BeforeElement(a);
      case Phase::Over:
        a = last_;
        a.position = nullptr;
        return true;
    }
    return Malformed(a, p_);
  }

  bool BetweenDocuments(Answer& a) {
    if (bomPending_) {  // a UTF-8 byte order mark at the input's first bytes is passed over
      static constexpr unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
      if (Off(p_) != bom_) {
        bomPending_ = false;
      } else {
        while (p_ < end_ && bom_ < 3 && static_cast<unsigned char>(*p_) == kBom[bom_]) {
          ++bom_;
          ++p_;
        }
        if (bom_ < 3 && p_ == end_) return More(a);
        bomPending_ = false;
        if (bom_ != 0 && bom_ < 3) {  // a cut mark: malformed at the input's first byte
          Malformed(a, p_);
          a.position = nullptr;
          a.offset = 0;
          return true;
        }
      }
    }
    if (AtRangeEnd()) return More(a);
    char c = *p_;
    if (c != '{' && c != '[' && c != '"' && !StartsScalarValue(c)) return Malformed(a, p_);
    ++documents_;
    step_ = 0;
    pathProgress_ = 0;
    levels_.clear();
    if (sel_.structuralPath.empty()) return Go(Phase::Value);
    if (c != sel_.structuralPath[0]) return NotFound(a, p_, Why::PathDiffers);
    StartSkip();
    return Go(Phase::Path);
  }

  // The structural path, symbol by symbol over the document's structural
  // bytes; the symbol step keeps the structure so that the levels are known
  // when the path is complete.
  bool Path(Answer& a) {
    std::string const& path = sel_.structuralPath;
    while (pathProgress_ < path.size()) {
      ScanResult r = BufferedFindBracketQuoteBackSlashSkipNewLines(p_, end_);
      if (r.code == EndOfBuffer) {
        p_ = end_;
        return More(a);
      }
      char const* q = r.position;
      if (*q != path[pathProgress_]) return NotFound(a, q, Why::PathDiffers);
      ScanResult out{EndOfBuffer, end_};
      if (SymbolStep<ValueMachine>(q, end_, scan_, out)) {
        if (out.code == UnexpectedSymbol) return Malformed(a, q);
        return NotFound(a, q, Why::PathDiffers);  // the document ended inside the path
      }
      ++pathProgress_;
      p_ = q + 1;
    }
    if (scan_.insideString) return NotFound(a, p_ - 1, Why::PathDiffers);
    for (std::size_t i = 0; i < scan_.symbols.size(); ++i) levels_.push_back({scan_.symbols.at(i), false, 0});
    levels_.back().searching = true;  // the path's last symbol opened this object
    return Go(Phase::BeforeFirstKey);
  }

  // The value that the step `step_` applies to (or, past the last step, the
  // array to split).
  bool Value(Answer& a) {
    if (AtRangeEnd()) return More(a);
    char c = *p_;
    if (c != '{' && c != '[' && c != '"' && !StartsScalarValue(c)) return Malformed(a, p_);
    SelectStep const* step = Current();
    if (step == nullptr) {
      if (c != '[') return NotFound(a, p_, Why::NotAnArray);
      ++p_;
      phase_ = Phase::Selected;
      return Give(a, Event::ArrayFound, p_);
    }
    bool object = c == '{' && step->kind != SelectStep::Index;
    bool array = c == '[' && step->kind != SelectStep::Member;
    if (!object && !array) return NotFound(a, p_, step->kind == SelectStep::Index ? Why::NotAnArray : Why::NotAnObject);
    levels_.push_back({c, true, 0});
    ++p_;
    return Go(object ? Phase::BeforeFirstKey : Phase::BeforeFirstElement);
  }

  bool BeforeKey(Answer& a) {
    if (AtRangeEnd()) return More(a);
    if (*p_ == '"') {
      ++p_;
      decoder_.Reset();
      keySeen_ = 0;
      keyMatches_ = Searching();
      return Go(Phase::Key);
    }
    if (*p_ == '}' && phase_ == Phase::BeforeFirstKey) return CloseLevel(a);
    return Malformed(a, p_);
  }

  bool Key(Answer& a) {
    std::string const* name = keyMatches_ ? &Current()->name : nullptr;
    auto compare = [&](char b) {
      if (!keyMatches_) return;
      if (keySeen_ < name->size() && (*name)[keySeen_] == b) {
        ++keySeen_;
      } else {
        keyMatches_ = false;
      }
    };
    for (; p_ < end_; ++p_) {
      if (!keyMatches_ && decoder_.Plain()) {  // not compared: on to the next quote or backslash
        while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
        if (p_ == end_) break;
      }
      char c = *p_;
      if (c == '"' && decoder_.AtRest()) {
        decoder_.Finish(compare);
        keyMatches_ = keyMatches_ && keySeen_ == name->size();
        ++p_;
        return Go(Phase::AfterKey);
      }
      if (!decoder_.Feed(c, compare)) return Malformed(a, p_);
    }
    return More(a);
  }

  bool AfterKey(Answer& a) {
    if (AtRangeEnd()) return More(a);
    if (*p_ != ':') return Malformed(a, p_);
    ++p_;
    if (keyMatches_) {  // the first member of the name wins
      levels_.back().searching = false;
      ++step_;
      return Go(Phase::Value);
    }
    return Go(Phase::SkipStart);
  }

  bool BeforeElement(Answer& a) {
    if (AtRangeEnd()) return More(a);
    if (*p_ == ']') {
      if (phase_ == Phase::ElementAfterComma) return Malformed(a, p_);
      return CloseLevel(a);
    }
    Level& level = levels_.back();
    if (level.searching && level.elements == Current()->index) {
      level.searching = false;
      ++step_;
      return Go(Phase::Value);
    }
    return Go(Phase::SkipStart);
  }

  bool SkipStart(Answer& a) {
    if (AtRangeEnd()) return More(a);
    char c = *p_;
    if (c == '{' || c == '[' || c == '"') {
      StartSkip();
      return Go(Phase::Skip);
    }
    if (StartsScalarValue(c)) {
      token_.Reset();
      return Go(Phase::SkipScalar);
    }
    return Malformed(a, p_);
  }

  // Out of line, so that the machine loop and its symbol step are compiled
  // together as in the library: inlined into a large caller the symbol step
  // stayed a call and skipping ran about 15% slower.
  [[gnu::noinline]] bool Skip(Answer& a) {
    ScanResult r = RunMachine<ValueMachine>(p_, end_, scan_);
    if (r.code == EndOfBuffer) {
      p_ = end_;
      return More(a);
    }
    if (r.code == UnexpectedSymbol) return Malformed(a, r.position - 1);  // the closing bracket that did not match
    p_ = r.position;
    return Go(Phase::AfterValue);
  }

  bool SkipScalar(Answer& a) {
    for (; p_ < end_ && !TokenChecker::Ends(*p_); ++p_) {
      if (!token_.Feed(*p_)) return Malformed(a, p_);
    }
    if (p_ == end_) return More(a);
    if (!token_.Complete()) return Malformed(a, p_);
    return Go(Phase::AfterValue);
  }

  bool AfterValue(Answer& a) {
    if (levels_.empty()) return Go(Phase::BetweenDocuments);  // the document is complete
    if (AtRangeEnd()) return More(a);
    Level& level = levels_.back();
    char c = *p_;
    if (c == ',') {
      ++p_;
      if (level.kind == '{') return Go(Phase::AfterComma);
      ++level.elements;
      return Go(Phase::ElementAfterComma);
    }
    if (c == (level.kind == '{' ? '}' : ']')) return CloseLevel(a);
    return Malformed(a, p_);
  }

  // The innermost level's `}` or `]` at p_.
  bool CloseLevel(Answer& a) {
    if (Searching()) return NotFound(a, p_, levels_.back().kind == '{' ? Why::MemberAbsent : Why::IndexAbsent);
    levels_.pop_back();
    ++p_;
    return Go(Phase::AfterValue);
  }

  Selector sel_;
  Phase phase_ = Phase::BetweenDocuments;
  char const* begin_ = nullptr;
  char const* end_ = nullptr;
  char const* p_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t documents_ = 0;
  std::size_t step_ = 0, pathProgress_ = 0;
  std::vector<Level> levels_;
  ScanState scan_;
  bool carryRun_ = false;   // the backslash run of scan_ reached the end of the last range
  bool bomPending_ = true;  // a byte order mark may still stand at the input's start
  std::uint64_t bom_ = 0;   // its bytes met so far
  StringDecoder decoder_;
  TokenChecker token_;       // the number or literal being passed over
  std::size_t keySeen_ = 0;  // decoded bytes of the key that equal the name's start
  bool keyMatches_ = false;
  Answer last_{Event::Done};  // the terminal answer, repeated to later calls
};

// What a splitter of one selected array reports to SelectArrays.
struct ArraySplit {
  bool closed;           // the array's closing bracket was met
  std::uint64_t offset;  // closed: just past the bracket; else where the split failed
};

// The selected arrays of a whole input held in memory, document by document:
// for each, split(first, openBrackets) splits the elements from offset
// `first` (just past the `[`, with the document's open brackets as
// OpenBrackets gives them) and returns where the array closed; the rest of the
// document is then checked here. Returns Done, NotFound or Malformed as the
// matcher gives them, or Malformed at the splitter's offset when it failed.
template <class Split>
inline SelectMatcher::Answer SelectArrays(char const* data, std::uint64_t size, Selector const& selector,
                                          Split&& split) {
  SelectMatcher m(selector);
  std::uint64_t at = 0;
  for (;;) {
    SelectMatcher::Answer a = m.Feed(data + at, data + size, at);
    if (a.event == SelectMatcher::Event::More) return m.Finish(size);
    if (a.event != SelectMatcher::Event::ArrayFound) return a;
    ArraySplit r = split(a.offset, m.OpenBrackets());
    if (!r.closed) return {SelectMatcher::Event::Malformed, r.offset, nullptr, SelectMatcher::Why::BadSyntax};
    m.ArrayClosed();
    at = r.offset;
  }
}

// `n` in decimal (std::to_string would add libstdc++'s table of digits, a
// unique global symbol, to the exports of a shared library using this).
inline std::string DecimalText(std::uint64_t n) {
  char digits[20];
  std::size_t i = sizeof digits;
  do {
    digits[--i] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  return std::string(digits + i, sizeof digits - i);
}

// `name` as a JSON string literal, quotes included.
inline std::string JsonQuoted(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The first `count` steps, written as the selector was (jq-like or pointer).
inline std::string StepsText(Selector const& sel, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < sel.steps.size(); ++i) {
    SelectStep const& s = sel.steps[i];
    if (sel.pointer) {
      out += '/';
      for (char c : s.name) out += c == '~' ? std::string("~0") : c == '/' ? std::string("~1") : std::string(1, c);
      continue;
    }
    if (s.kind == SelectStep::Index) {
      out.append("[").append(DecimalText(s.index)).append("]");
      continue;
    }
    bool plain = !s.name.empty() && StartsIdentifier(s.name[0]);
    for (char c : s.name) plain = plain && InIdentifier(c);
    out += plain ? "." + s.name : ".[" + JsonQuoted(s.name) + "]";
  }
  return out.empty() && !sel.pointer ? "." : out;
}

// `text` itself up to 100 bytes; a longer one shortened to its first and
// last 40 bytes around its length.
inline std::string ShortenedSelectorText(std::string_view text) {
  constexpr std::size_t kHalf = 40;
  if (text.size() <= 2 * kHalf + 20) return std::string(text);
  return std::string(text.substr(0, kHalf)) + "...(" + DecimalText(text.size()) + " bytes)..." +
         std::string(text.substr(text.size() - kHalf));
}

// The message for a selected array that is not there (a NotFound answer);
// empty for any other answer, whose message names the byte at its offset.
// `text` is the selector as the user wrote it (for --key, the plain name).
// Of the answer, only `why`, `step` and (for --key) `pathProgress` count.
inline std::string SelectNotFoundText(Selector const& sel, SelectMatcher::Answer const& a, std::string_view text) {
  using Why = SelectMatcher::Why;
  if (!sel.structuralPath.empty()) {  // --key NAME [--path P]
    std::string const path = "path '" + sel.structuralPath + "' not found: ";
    std::string const key = sel.steps.empty() ? std::string() : JsonQuoted(sel.steps[0].name);
    std::size_t const n = sel.structuralPath.size();
    switch (a.why) {
      case Why::PathDiffers:
      case Why::NotAnObject:
        return path + "the document's structure differs from it at symbol " + DecimalText(a.pathProgress + 1);
      case Why::NoDocument: return path + "the input ended after 0 of its " + DecimalText(n) + " symbols";
      case Why::MemberAbsent: return "key " + key + " not found in the object at path '" + sel.structuralPath + "'";
      case Why::NotAnArray: return "the value of key " + key + " is not an array";
      default: return {};
    }
  }
  std::string head(1, '\'');
  head.append(text).append("' not found: ");
  std::string const at = StepsText(sel, a.step);
  std::string const where = at.empty() ? std::string("the document") : at;
  SelectStep const* step = a.step < sel.steps.size() ? &sel.steps[a.step] : nullptr;
  switch (a.why) {
    case Why::MemberAbsent:
      return head + "no member " + JsonQuoted(step != nullptr ? step->name : "") + " in the object at " + where;
    case Why::IndexAbsent:
      return head + "the array at " + where + " has no element " + DecimalText(step != nullptr ? step->index : 0);
    case Why::NotAnObject:
      return head + "the value at " + where + " is not an object" +
             (step != nullptr && step->kind == SelectStep::MemberOrIndex ? " or an array" : "");
    case Why::NotAnArray: return head + "the value at " + where + " is not an array";
    case Why::NoDocument: return head + "the input holds no JSON document";
    default: return {};
  }
}

// The same, with a path or selector text longer than 100 bytes shortened
// wherever it stands.
inline std::string SelectNotFoundMessage(Selector const& sel, SelectMatcher::Answer const& a, std::string_view text) {
  std::string message = SelectNotFoundText(sel, a, text);
  for (std::string_view long_ : {std::string_view(sel.structuralPath), text}) {
    if (long_.size() <= 100) continue;
    std::string const shortened = ShortenedSelectorText(long_);
    for (std::size_t i = 0; (i = message.find(long_, i)) != std::string::npos; i += shortened.size())
      message.replace(i, long_.size(), shortened);
  }
  return message;
}

}  // namespace

#endif  // NEWLINE_SRC_SELECT_H
