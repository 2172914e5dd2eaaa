// A slow, byte-by-byte model of the key-path locator for the tests: what
// BufferedFindArrayByJsonPath answers for a document, and what it leaves in
// the caller-held state when a range ends at any given offset.
//
// It shares nothing with the library but the public enumerations: one byte is
// fed at a time to an explicit state machine that follows the documented
// rules. The path is met symbol by symbol over the raw structural bytes
// ([ ] { } " and backslash, strings not considered). Then the members of the
// object reached: whitespace, `}` or a key string (the whole token, quotes
// included, closed by a quote that no odd backslash run precedes), whitespace,
// colon, whitespace, the value, whitespace, then `,` or `}`. A key matches when
// its token equals the sought key byte for byte. The value of a matched member
// is the answer: for `[` the offset past it and the whitespace after it, for
// anything else its first byte. Values of other members are skipped: objects
// and arrays to their matching bracket (strings and escapes honoured, a `}`
// closing an array or a `]` closing an object is malformed), strings to their
// closing quote, numbers and literals (a token beginning with a letter, a
// digit or a minus sign) to the first whitespace, comma or `}`. Anything else
// where a key, colon, value or separator must stand is malformed.
#ifndef NEWLINE_TESTS_REFERENCE_LOCATOR_H
#define NEWLINE_TESTS_REFERENCE_LOCATOR_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "newline.h"
#include "reference_scanners.h"  // IsWhiteSpace, IsStructural

namespace newline_ref {

// The answer of one call over the whole document, started from the initial
// state with `*result` = NewLineFound (or the `initial` given to Run).
struct LocateAnswer {
  bool found;                    // a position is returned and the search is over
  std::size_t offset;            // found: the position as an offset in the document;
                                 // `more`: the document's size; null: 0
  JsonArrayParsingResult code;   // what `*result` ends as
  bool more = false;             // not found and not over: the call returns `end`
                                 // (the path is incomplete, or EndOfBuffer)
  std::size_t pathProgress = 0;  // path symbols met
};

inline bool StartsScalar(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A value whose skip has ended: the offset of the byte that ended it (closing
// bracket or quote; for a number or literal the byte after it) and the code
// the skip leaves in `*result`.
struct SkippedValue {
  std::size_t last;
  JsonArrayParsingResult code;
};

// The caller-held scan state as the library stores it when a range ends here.
struct StoredScan {
  std::vector<JsonControlSymbol> symbols;  // top first
  bool insideString = false;
  std::vector<std::size_t> backslashes;  // document offsets of the live run, in order
};

class Walker {
 public:
  enum class Phase {
    Path,               // meeting path symbols
    BeforeFirstKey,     // after the path: whitespace, then a key or `}`
    AfterComma,         // whitespace, then a key
    Key,                // inside a key string
    AfterKey,           // the key string closed: whitespace, then the colon
    AfterColon,         // whitespace, then the value of a member that did not match
    AfterMatchedColon,  // whitespace, then the value of the member that matched
    Value,              // skipping an object, array or string value
    Scalar,             // skipping a number or literal
    AfterValue,         // whitespace, then `,` or `}`
    ArrayStart,         // found an array: passing the whitespace after its bracket
    Found,              // found, position final
    Absent,             // the object closed without the key
    Malformed,
    Mismatch,  // the document does not begin with the path
  };

  Walker(std::string_view path, std::string_view key, JsonArrayParsingResult initial = NewLineFound)
      : path_(path), key_(key), code_(initial) {
    if (path_.empty()) phase_ = Phase::BeforeFirstKey;
  }

  // The search has its answer (it may still move the position of a found
  // array over whitespace).
  bool Decided() const { return phase_ >= Phase::ArrayStart; }
  // Nothing that follows can change the answer.
  bool Final() const { return phase_ >= Phase::Found; }

  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (Final()) return;
      Feed(c);
    }
  }

  void Feed(char c) {
    std::size_t at = consumed_++;
    switch (phase_) {
      case Phase::Path:
        if (!IsStructural(c)) return;
        if (c != path_[pathProgress_]) return Decide(Phase::Mismatch, at);
        if (++pathProgress_ == path_.size()) phase_ = Phase::BeforeFirstKey;
        return;
      case Phase::BeforeFirstKey:
      case Phase::AfterComma:
        if (IsWhiteSpace(c)) return;
        if (c == '"') {
          phase_ = Phase::Key;
          token_.assign(1, c);
          run_.clear();
          return;
        }
        if (c == '}' && phase_ == Phase::BeforeFirstKey) return Decide(Phase::Absent, at);
        return Decide(Phase::Malformed, at);
      case Phase::Key:
        token_ += c;
        if (c == '\\') {
          run_.push_back(at);
          return;
        }
        if (c == '"' && run_.size() % 2 == 0) phase_ = Phase::AfterKey;
        run_.clear();
        return;
      case Phase::AfterKey:
        if (IsWhiteSpace(c)) return;
        if (c != ':') return Decide(Phase::Malformed, at);
        phase_ = token_ == key_ ? Phase::AfterMatchedColon : Phase::AfterColon;
        return;
      case Phase::AfterMatchedColon:
        if (IsWhiteSpace(c)) return;
        if (c == '[') {
          Decide(Phase::ArrayStart, at);
          found_ = at + 1;
          return;
        }
        if (c == '{' || c == '"' || StartsScalar(c)) {
          Decide(Phase::Found, at);
          found_ = at;
          return;
        }
        return Decide(Phase::Malformed, at);
      case Phase::ArrayStart:
        if (IsWhiteSpace(c)) {
          found_ = at + 1;
        } else {
          phase_ = Phase::Found;
        }
        return;
      case Phase::AfterColon:
        if (IsWhiteSpace(c)) return;
        if (c == '{' || c == '[') {
          phase_ = Phase::Value;
          stack_.assign(1, c);
          inString_ = false;
          return;
        }
        if (c == '"') {
          phase_ = Phase::Value;
          stack_.clear();
          inString_ = true;
          run_.clear();
          return;
        }
        if (StartsScalar(c)) {
          phase_ = Phase::Scalar;
          return;
        }
        return Decide(Phase::Malformed, at);
      case Phase::Value: return SkipStep(c, at);
      case Phase::Scalar:
        if (IsWhiteSpace(c)) return EndSkip(at, NewLineFound, Phase::AfterValue);
        if (c == ',') return EndSkip(at, NewLineFound, Phase::AfterComma);
        if (c == '}') {
          EndSkip(at, NewLineFound, Phase::AfterValue);
          return Decide(Phase::Absent, at);
        }
        return;
      case Phase::AfterValue:
        if (IsWhiteSpace(c)) return;
        if (c == ',') {
          phase_ = Phase::AfterComma;
          return;
        }
        if (c == '}') return Decide(Phase::Absent, at);
        return Decide(Phase::Malformed, at);
      default: return;
    }
  }

  // The answer after the bytes fed so far, as one call over them gives it.
  LocateAnswer Answer() const {
    LocateAnswer a{false, 0, code_};
    a.pathProgress = pathProgress_;
    switch (phase_) {
      case Phase::ArrayStart:
      case Phase::Found:
        a.found = true;
        a.offset = found_;
        break;
      case Phase::Absent:
      case Phase::Mismatch: break;
      case Phase::Malformed: a.code = UnexpectedSymbol; break;
      case Phase::Path:
        a.more = true;
        a.offset = consumed_;
        break;
      default:
        a.more = true;
        a.offset = consumed_;
        a.code = EndOfBuffer;
        break;
    }
    return a;
  }

  // What a range ending here leaves in the caller-held scan state (only
  // meaningful while the search goes on past the path).
  StoredScan Stored() const {
    StoredScan s;
    if (phase_ == Phase::Key) {
      s.symbols.push_back(DoubleQuotes);
      s.insideString = true;
      s.backslashes = run_;
    } else if (phase_ == Phase::Value) {
      if (inString_) {
        s.symbols.push_back(DoubleQuotes);
        s.insideString = true;
        s.backslashes = run_;
      }
      for (std::size_t i = stack_.size(); i-- > 0;) {
        s.symbols.push_back(stack_[i] == '{' ? OpeningCurlyBracket : OpeningSquareBracket);
      }
    }
    return s;
  }

  Phase phase() const { return phase_; }
  std::size_t consumed() const { return consumed_; }
  std::size_t pathProgress() const { return pathProgress_; }
  std::size_t decidedAt() const { return decidedAt_; }  // offset of the deciding byte
  std::vector<SkippedValue> const& skips() const { return skips_; }
  // The key string pending (Key, AfterKey): its bytes so far, quotes included.
  std::string const& keyToken() const { return token_; }
  bool keyTokenMatchesSoFar() const {
    return token_.size() <= key_.size() && key_.compare(0, token_.size(), token_) == 0;
  }

 private:
  void Decide(Phase phase, std::size_t at) {
    phase_ = phase;
    decidedAt_ = at;
  }

  void EndSkip(std::size_t at, JsonArrayParsingResult code, Phase next) {
    skips_.push_back({at, code});
    code_ = code;
    phase_ = next;
  }

  // One byte of an object, array or string value being skipped.
  void SkipStep(char c, std::size_t at) {
    if (inString_) {
      if (c == '\\') {
        run_.push_back(at);
        return;
      }
      bool closes = c == '"' && run_.size() % 2 == 0;
      run_.clear();
      if (!closes) return;
      inString_ = false;
      if (stack_.empty()) EndSkip(at, NewLineFound, Phase::AfterValue);
      return;
    }
    switch (c) {
      case '{':
      case '[': stack_.push_back(c); return;
      case '"':
        inString_ = true;
        run_.clear();
        return;
      case '}':
      case ']': {
        char opening = c == '}' ? '{' : '[';
        if (stack_.back() != opening) return Decide(Phase::Malformed, at);
        stack_.pop_back();
        if (stack_.empty()) EndSkip(at, c == ']' ? EndOfArray : NewLineFound, Phase::AfterValue);
        return;
      }
      default:  // anything else, a backslash outside strings included, is passed over
        return;
    }
  }

  std::string path_, key_;
  JsonArrayParsingResult code_;
  Phase phase_ = Phase::Path;
  std::size_t consumed_ = 0, pathProgress_ = 0, decidedAt_ = 0, found_ = 0;
  std::string token_;             // the key string being read
  std::string stack_;             // open brackets of the value skipped, outermost first
  bool inString_ = false;         // the value skip is inside a string
  std::vector<std::size_t> run_;  // the live backslash run inside the current string
  std::vector<SkippedValue> skips_;
};

// The one-range answer for the whole document.
inline LocateAnswer Locate(std::string_view doc, std::string_view path, std::string_view key,
                           JsonArrayParsingResult initial = NewLineFound) {
  Walker w(path, key, initial);
  w.Feed(doc);
  return w.Answer();
}

}  // namespace newline_ref

#endif  // NEWLINE_TESTS_REFERENCE_LOCATOR_H
