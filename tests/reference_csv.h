// A slow model of the CSV rows, byte by byte, in the shape of Python's csv
// reader: the input is cut into lines as io.StringIO(text, newline='') cuts
// it (after LF, after CR, after CRLF), each line's characters go through the
// reader's states and then an end-of-line mark, and a row is complete when a
// line leaves the reader at the start of a record. Empty rows are dropped.
// Strict adds the library's faults: a quote inside an unquoted field, a byte
// after a closing quote, a quoted field or escape open at the end.
#ifndef NEWLINE_TESTS_REFERENCE_CSV_H
#define NEWLINE_TESTS_REFERENCE_CSV_H

#include <cstdint>
#include <string>
#include <vector>

namespace reference_csv {

// Bytes as unsigned values; escape 0: none.
struct Dialect {
  int delimiter = ',', quote = '"', escape = 0;
  bool relaxed = false;
};

enum PyState {
  START_RECORD,
  START_FIELD,
  ESCAPED_CHAR,
  IN_FIELD,
  IN_QUOTED_FIELD,
  ESCAPE_IN_QUOTED_FIELD,
  QUOTE_IN_QUOTED_FIELD,
  EAT_CRNL,
  AFTER_ESCAPED_CRNL
};

struct Row {
  std::uint64_t start, length;
};

struct Result {
  std::vector<Row> rows;
  std::int32_t reason = 0;  // 0, or 2 (end of input), 7 (quote in field), 8 (after quote)
  std::uint64_t fault = 0;
  std::uint64_t faultRowStart = 0;  // the start of the row the fault is in
  // The state before each byte (and at the end), in the library's terms:
  // 0 between rows, 1 field start, 2 unquoted, 3 quoted, 4 after a quote in
  // a quoted field, 5 escaped, 6 escaped in quotes; -1 past the fault.
  std::vector<int> states;
};

inline int LibraryState(PyState s) {
  switch (s) {
    case START_RECORD:
    case EAT_CRNL: return 0;
    case START_FIELD: return 1;
    case IN_FIELD:
    case AFTER_ESCAPED_CRNL: return 2;
    case IN_QUOTED_FIELD: return 3;
    case QUOTE_IN_QUOTED_FIELD: return 4;
    case ESCAPED_CHAR: return 5;
    case ESCAPE_IN_QUOTED_FIELD: return 6;
  }
  return -1;
}

inline Result Read(std::string const& in, Dialect const& d) {
  Result r;
  std::size_t const n = in.size();
  std::size_t i = 0;
  if (in.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  for (std::size_t k = 0; k < i; ++k) r.states.push_back(0);
  PyState s = START_RECORD;
  std::uint64_t rowStart = 0;
  bool fields = false;  // the row holds a field
  constexpr int EOL = -1;
  bool failed = false;
  auto fault = [&](std::uint64_t at, std::int32_t reason) {
    r.reason = reason;
    r.fault = at;
    r.faultRowStart = rowStart;
    failed = true;
  };
  // One character (or EOL) at offset `at`; a row ending there ends at `at`.
  auto process = [&](int c, std::uint64_t at) {
    auto endRow = [&]() {
      r.rows.push_back({rowStart, at - rowStart});
      fields = false;
    };
    auto isBreak = [&](int x) { return x == '\n' || x == '\r'; };
    switch (s) {
      case START_RECORD:
        if (c == EOL) return;
        if (isBreak(c)) {
          s = EAT_CRNL;
          return;
        }
        rowStart = at;
        fields = true;
        s = START_FIELD;
        [[fallthrough]];
      case START_FIELD:
        if (isBreak(c) || c == EOL) {
          endRow();
          s = c == EOL ? START_RECORD : EAT_CRNL;
        } else if (c == d.quote) {
          s = IN_QUOTED_FIELD;
        } else if (d.escape != 0 && c == d.escape) {
          s = ESCAPED_CHAR;
        } else if (c == d.delimiter) {
        } else {
          s = IN_FIELD;
        }
        return;
      case ESCAPED_CHAR:
        if (isBreak(c)) {
          s = AFTER_ESCAPED_CRNL;
          return;
        }
        s = IN_FIELD;
        return;
      case AFTER_ESCAPED_CRNL:
        if (c == EOL) return;
        [[fallthrough]];
      case IN_FIELD:
        if (isBreak(c) || c == EOL) {
          endRow();
          s = c == EOL ? START_RECORD : EAT_CRNL;
        } else if (d.escape != 0 && c == d.escape) {
          s = ESCAPED_CHAR;
        } else if (c == d.delimiter) {
          s = START_FIELD;
        } else if (c == d.quote && !d.relaxed) {
          fault(at, 7);
        }
        return;
      case IN_QUOTED_FIELD:
        if (c == EOL) return;
        if (d.escape != 0 && c == d.escape) {
          s = ESCAPE_IN_QUOTED_FIELD;
        } else if (c == d.quote) {
          s = QUOTE_IN_QUOTED_FIELD;
        }
        return;
      case ESCAPE_IN_QUOTED_FIELD: s = IN_QUOTED_FIELD; return;
      case QUOTE_IN_QUOTED_FIELD:
        if (c == d.quote) {
          s = IN_QUOTED_FIELD;
        } else if (c == d.delimiter) {
          s = START_FIELD;
        } else if (isBreak(c) || c == EOL) {
          endRow();
          s = c == EOL ? START_RECORD : EAT_CRNL;
        } else if (d.relaxed) {
          s = IN_FIELD;
        } else {
          fault(at, 8);
        }
        return;
      case EAT_CRNL:
        if (isBreak(c)) return;
        if (c == EOL) s = START_RECORD;
        return;
    }
  };
  for (; i < n && !failed; ++i) {
    r.states.push_back(LibraryState(s));
    int const c = static_cast<unsigned char>(in[i]);
    process(c, i);
    if (failed) break;
    bool const lineEnds = c == '\n' || (c == '\r' && (i + 1 == n || in[i + 1] != '\n'));
    if (lineEnds) process(EOL, i + 1);
  }
  if (failed) {
    while (r.states.size() <= n) r.states.push_back(-1);
    return r;
  }
  r.states.push_back(LibraryState(s));
  // The end: an open quoted field or escape is a fault when strict.
  if (!d.relaxed && (s == IN_QUOTED_FIELD || s == ESCAPE_IN_QUOTED_FIELD || s == ESCAPED_CHAR)) {
    fault(n, 2);
    return r;
  }
  if (n > 0 && in[n - 1] != '\n' && in[n - 1] != '\r') process(EOL, n);  // the last line's end
  if (s != START_RECORD && s != EAT_CRNL && fields) r.rows.push_back({rowStart, n - rowStart});
  return r;
}

}  // namespace reference_csv

#endif  // NEWLINE_TESTS_REFERENCE_CSV_H
