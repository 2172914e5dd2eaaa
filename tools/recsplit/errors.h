// The ways a run of recsplit can end early. Each is thrown where it is
// found and turned into a message and an exit status by main().
#ifndef RECSPLIT_ERRORS_H
#define RECSPLIT_ERRORS_H

#include <cstdint>
#include <string>

namespace recsplit {

enum ExitStatus : int {
  kExitOk = 0,
  kExitMalformed = 1,  // malformed input, or the key or path is absent
  kExitUsage = 2,
  kExitIo = 3,  // a read or write failed (also memory exhaustion)
};

// The input is malformed at `offset` (bytes from the start of the input).
// `found` says what stands there ("'}'", "end of input", ...).
struct Malformed {
  std::uint64_t offset;
  std::string found;
  std::string hint;    // optional advice appended to the message
  std::string reason;  // the library's text for the fault, if it says more than "unexpected"
};

// What the message says of the fault after its place: "unexpected '}'",
// or the reason and what stands there ("quote inside ...: '\"'"), then the hint.
inline std::string Phrase(Malformed const& m) {
  std::string s = m.reason.empty() ? "unexpected " + m.found : m.reason + ": " + m.found;
  if (!m.hint.empty()) s += " " + m.hint;
  return s;
}

// Any other failure: the complete message (without the program name) and the
// exit status.
struct Failure {
  int status;
  std::string message;
};

// A system call on `name` failed with `error` (an errno value).
Failure IoFailure(std::string const& name, int error);

}  // namespace recsplit

#endif  // RECSPLIT_ERRORS_H
