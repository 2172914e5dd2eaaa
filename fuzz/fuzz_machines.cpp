// The boundary machines against the byte-by-byte model of
// reference_machines.h. BufferedFindJsonObject and BufferedFindNewJsonLine
// are driven as a caller drives them: a splitting loop over the whole text,
// and one over a buffer that grows by a chunk whenever a call reports
// EndOfBuffer (every call on a fresh copy of the unfinished piece). The
// internal machines are also run resumed, the scan state carried from range
// to range. Every range sits against a page without access; every answer
// must equal the model's.
//
// Input: two header bytes (see Header), then the text.
//   [0]  the refill chunk and the cut lengths of the resumed runs
//   [1]  bit 0: the side of the first placement; the rest varies buffer ids
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "machine_driver.h"
#include "machines.h"
#include "newline.h"
#include "reference_machines.h"
#include "reference_scanners.h"

namespace {

using newline_fuzz::Check;
using newline_fuzz::Guarded;
using newline_ref::RefResult;
using newline_ref::RefState;

using newline_test::Machine;

// One exported call against the model on the same range.
char const* CheckedCall(Machine m, char const* b, char const* e, int id, JsonArrayParsingResult& r) {
  r = static_cast<JsonArrayParsingResult>(-1);
  char const* q = newline_test::CallExported(m, b, e, id, &r);
  RefResult want = newline_test::ExportedReference(m, b, e);
  newline_fuzz::CheckCode(r, want.code,
                          m == Machine::Element ? "BufferedFindJsonObject: code" : "BufferedFindNewJsonLine: code");
  Check(q == want.pos, m == Machine::Element ? "BufferedFindJsonObject: position" : "BufferedFindNewJsonLine: position",
        static_cast<std::size_t>(q - b));
  return q;
}

newline_fuzz::Slots slots;

Guarded::Side SideOf(unsigned k) { return k % 2 ? Guarded::Head : Guarded::Tail; }

// The whole text in one buffer, split call after call. After malformed input
// the loop goes on from the position returned (one byte on when that makes no
// progress), the way a tolerant caller resynchronises, so that it visits every
// kind of start while reading each byte about once.
void SplitWhole(Machine m, std::string_view text, Guarded::Side side, int id) {
  char const* b = slots[side].Place(text, newline_fuzz::kPoison);
  char const* e = b + text.size();
  char const* p = b;
  if (m == Machine::Element) {
    p = FindBeginningOfJsonArrayMultiLine(b, e);
    Check(p == newline_ref::FindBeginningOfJsonArrayMultiLine(b, e), "FindBeginningOfJsonArrayMultiLine");
  }
  while (p < e) {
    JsonArrayParsingResult r;
    char const* q = CheckedCall(m, p, e, id++, r);
    if (r == EndOfBuffer) break;
    p = q > p ? q : p + 1;
  }
}

// The buffer holds [p, limit) of the text and grows by `chunk` bytes on
// EndOfBuffer; each call sees a fresh copy that begins at the piece's first
// byte, on alternating sides.
void SplitRefilled(Machine m, std::string_view text, std::size_t chunk, unsigned variant, int id) {
  std::size_t const n = text.size();
  std::size_t p = 0, limit = std::min(chunk, n);
  unsigned call = variant;
  if (m == Machine::Element) {
    char const* b = slots[SideOf(call)].Place(text.substr(0, limit));
    char const* e = b + limit;
    char const* q = FindBeginningOfJsonArrayMultiLine(b, e);
    Check(q == newline_ref::FindBeginningOfJsonArrayMultiLine(b, e), "FindBeginningOfJsonArrayMultiLine (prefix)");
    p = static_cast<std::size_t>(q - b);
  }
  while (p < n) {
    std::string_view bytes = text.substr(p, limit - p);
    char const* b = slots[SideOf(++call)].Place(bytes, newline_fuzz::kPoison);
    char const* e = b + bytes.size();
    JsonArrayParsingResult r;
    char const* q = CheckedCall(m, b, e, id++, r);
    if (r == EndOfBuffer) {
      if (limit == n) break;
      limit = std::min(n, limit + chunk);
      continue;
    }
    if (m == Machine::Element && r == EndOfArray && q == e && b < e && *b == ']') break;
    std::size_t length = static_cast<std::size_t>(q - b);
    p += length == 0 ? 1 : length;
    limit = std::max(limit, p);
  }
}

// The text cut at `cuts` (empty ranges among them), each range in a buffer of
// its own; one run goes on over the ranges with its state carried until it
// stops, then a fresh run starts where it stopped.
void Resumed(Machine m, std::string_view text, std::vector<std::size_t> const& cuts, unsigned variant) {
  std::vector<std::size_t> bounds{0};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(text.size());
  std::optional<ScanState> s;
  s.emplace();
  RefState ref;
  char const* previousEnd = nullptr;
  std::size_t pos = 0;
  unsigned call = variant;
  for (std::size_t j = 0; j + 1 < bounds.size();) {
    std::size_t from = std::max(pos, bounds[j]), to = bounds[j + 1];
    std::string_view bytes = text.substr(from, to - from);
    char const* b = slots[SideOf(++call)].Place(bytes, newline_fuzz::kPoison);
    char const* e = b + bytes.size();
    if (previousEnd != nullptr) {
      newline_test::Carry(*s, previousEnd, b);
    } else {
      s->runEnd = b;
    }
    ScanResult r = newline_test::RunInternal(m, b, e, *s);
    RefResult want = newline_test::RunReference(m, b, e, ref);
    newline_fuzz::CheckCode(r.code, want.code, "resumed run: code");
    Check(r.position == want.pos, "resumed run: position", static_cast<std::size_t>(r.position - b));
    if (r.code == EndOfBuffer) {
      std::string const difference = newline_test::StateDifference(*s, ref, e);
      if (!difference.empty()) newline_fuzz::Fail(("resumed run: " + difference).c_str(), 0);
      previousEnd = e;
      pos = to;
      ++j;
      continue;
    }
    std::size_t length = static_cast<std::size_t>(r.position - b);
    pos = from + (length == 0 ? 1 : length);
    if (pos >= to) ++j;
    s.emplace();
    ref = RefState{};
    previousEnd = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  newline_fuzz::Header h(data, size, 2);
  std::string_view const text = h.rest();
  std::size_t const n = text.size();
  static constexpr std::size_t kChunks[] = {64, 1, 2, 3, 7, 15, 16, 17, 31, 63, 65, 100, 127, 128, 255, 1000};
  // Refilling re-reads the unfinished piece: keep the cost of a long input bounded.
  std::size_t const chunk = std::max(kChunks[h[0] % 16], n / 64);
  Guarded::Side const side = h[1] % 2 ? Guarded::Head : Guarded::Tail;
  int const id = static_cast<int>(h[1] * 2654435761u);

  for (Machine m : {Machine::Element, Machine::Line}) {
    SplitWhole(m, text, side, id);
    SplitWhole(m, text, side == Guarded::Tail ? Guarded::Head : Guarded::Tail, id);
    SplitRefilled(m, text, chunk, h[1], id);
  }

  // Cuts for the resumed runs: lengths around the chunk, empty and one-byte ranges among them.
  newline_fuzz::Rng rng(h[0] * 131u + h[1] + n);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    std::size_t k = rng.Below(8);
    at += k == 0 ? 0 : k == 1 ? 1 : 1 + rng.Below(2 * chunk);
    if (at >= n) break;
    cuts.push_back(at);
  }
  for (Machine m : {Machine::Element, Machine::Line, Machine::Value}) Resumed(m, text, cuts, h[1]);
  return 0;
}
