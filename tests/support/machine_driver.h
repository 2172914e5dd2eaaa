// The boundary machines driven side by side with their byte-by-byte models
// (reference_machines.h), for the machine tests and the machine fuzzer: the
// machine by name, its exported function and its internal run, and the hand-
// over of a scan state from one range to the next. A disagreement comes back
// as text; the test reports it as a failure, the fuzzer as a crash.
#ifndef NEWLINE_TESTS_SUPPORT_MACHINE_DRIVER_H
#define NEWLINE_TESTS_SUPPORT_MACHINE_DRIVER_H

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "guarded.h"
#include "machines.h"
#include "newline.h"
#include "reference_machines.h"
#include "show.h"

namespace newline_test {

// The machines by the names src/machines.h gives them: ElementMachine (behind
// BufferedFindJsonObject), LineMachine (behind BufferedFindNewJsonLine) and
// ValueMachine (the locator's skip of one value; no export of its own).
enum class Machine { Element, Line, Value };

inline char const* MachineName(Machine m) {
  switch (m) {
    case Machine::Element: return "ElementMachine";
    case Machine::Line: return "LineMachine";
    case Machine::Value: return "ValueMachine";
  }
  return "?";
}

// The exported function of the element or line machine, and what the model
// says it returns.
inline char const* CallExported(Machine m, char const* b, char const* e, int bufferId, JsonArrayParsingResult* r) {
  return m == Machine::Element ? BufferedFindJsonObject(b, e, bufferId, r) : BufferedFindNewJsonLine(b, e, bufferId, r);
}
inline newline_ref::RefResult ExportedReference(Machine m, char const* b, char const* e) {
  return m == Machine::Element ? newline_ref::JsonObject(b, e) : newline_ref::JsonLine(b, e);
}

// One run of the internal machine on `s`, and of its model on `ref`.
inline ScanResult RunInternal(Machine m, char const* b, char const* e, ScanState& s) {
  switch (m) {
    case Machine::Element: return BufferedFindNewJsonArrayLineMultiLineInternal(b, e, s);
    case Machine::Line: return BufferedFindNewJsonLineInternal(b, e, s);
    case Machine::Value: break;
  }
  return RunMachine<ValueMachine>(b, e, s);
}
inline newline_ref::RefResult RunReference(Machine m, char const* b, char const* e, newline_ref::RefState& s) {
  switch (m) {
    case Machine::Element: return newline_ref::ElementMachine(b, e, s);
    case Machine::Line: return newline_ref::LineMachine(b, e, s);
    case Machine::Value: break;
  }
  return newline_ref::ValueMachine(b, e, s);
}

// A code and a position as an offset from some base.
struct Outcome {
  JsonArrayParsingResult code;
  std::ptrdiff_t offset;
  bool operator==(Outcome const&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, Outcome const& o) {
  return os << CodeName(o.code) << " at " << o.offset;
}

// The exported function of the element or line machine called from offset
// `from` of `text`, placed against the guard after it and against the guard
// before it: the answer (as offsets in the text) when both placements give
// the same, else an outcome no call gives, {code -1, offset -1}.
inline Outcome CallOnBothGuards(Machine m, std::string_view text, std::size_t from, int bufferId) {
  Outcome answers[2];
  Guarded::Side const sides[2] = {Guarded::Tail, Guarded::Head};
  for (int i = 0; i < 2; ++i) {
    Guarded g(text, sides[i]);
    JsonArrayParsingResult r = static_cast<JsonArrayParsingResult>(0x5A5A);  // not written: no code matches
    char const* p = CallExported(m, g.begin() + from, g.end(), bufferId, &r);
    answers[i] = {r, p - g.begin()};
  }
  if (!(answers[0] == answers[1])) return {static_cast<JsonArrayParsingResult>(-1), -1};
  return answers[0];
}

// Hands the state left by a run that ended at `previousEnd` to a range that
// starts at `begin` (in another buffer): a backslash run that reached the end
// is carried, any other is over.
inline void Carry(ScanState& s, char const* previousEnd, char const* begin) {
  if (!s.insideString || s.runEnd != previousEnd) s.backslashRun = 0;
  s.runEnd = begin;
}

// The scan state left by a run that ended at `end` against the model's: empty
// when they agree, else what differs. The machine keeps only the parity of a
// live backslash run.
inline std::string StateDifference(ScanState const& s, newline_ref::RefState const& ref, char const* end) {
  std::string stack;
  for (std::size_t i = 0; i < s.symbols.size(); ++i) stack += s.symbols.at(i);
  std::string want(ref.stack.begin(), ref.stack.end());
  if (stack != want) return "open structures \"" + stack + "\", the model's \"" + want + "\"";
  if (s.insideString != ref.inString) {
    return std::string("inside a string: ") + (s.insideString ? "yes" : "no") +
           ", the model: " + (ref.inString ? "yes" : "no");
  }
  if (ref.inString) {
    std::uint64_t live = s.runEnd == end ? s.backslashRun : 0;
    if (live % 2 != ref.backslashRun % 2) {
      return "parity of the live backslash run " + std::to_string(live % 2) + ", the model's run " +
             std::to_string(ref.backslashRun);
    }
  }
  return {};
}

}  // namespace newline_test

#endif  // NEWLINE_TESTS_SUPPORT_MACHINE_DRIVER_H
