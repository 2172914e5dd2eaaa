// The selector's matcher across cuts: the same document fed in one range and
// in ranges cut at places the input chooses (one-byte ranges and empty ones
// included) gives the same arrays found and the same terminal answer, and no
// range is read outside (each is placed against a page without access).
//
// Input: a 3-byte header (see fuzz_support.h), then the selector up to the
// first line break (a leading 'K' makes it --key NAME with the structural
// path after a tab: "Kitems\t{\"\"{"), then the document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "select.h"

namespace {

struct Outcome {
  std::vector<std::uint64_t> found;
  SelectMatcher::Event event = SelectMatcher::Event::More;
  std::uint64_t offset = 0;
  SelectMatcher::Why why = SelectMatcher::Why::None;
  bool operator==(Outcome const&) const = default;
};

// The arrays found are passed over by the matcher (SkipArray), or, when
// `callerCloses` and the array holds no string or nested structure, by the
// caller, which then reports its `]` (ArrayClosed).
Outcome Run(Selector const& sel, std::string_view doc, std::vector<std::size_t> const& cuts, bool callerCloses,
            newline_fuzz::Slots& slots) {
  using Event = SelectMatcher::Event;
  SelectMatcher m(sel);
  Outcome out;
  std::size_t from = 0;
  std::size_t closeAt = 0;
  bool closing = false;  // the caller passes over bytes up to closeAt
  auto end = [&](SelectMatcher::Answer const& a) {
    out.event = a.event;
    out.offset = a.offset;
    out.why = a.why;
    newline_fuzz::Check(a.offset <= doc.size(), "offset past the input", a.offset);
    return out;
  };
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    std::size_t to = i < cuts.size() ? cuts[i] : doc.size();
    std::string_view piece = doc.substr(from, to - from);
    char const* b = slots[i % 2 ? newline_fuzz::Guarded::Head : newline_fuzz::Guarded::Tail].Place(piece, newline_fuzz::kPoison);
    char const* e = b + piece.size();
    char const* p = b;
    for (;;) {
      if (closing) {
        if (closeAt >= to) break;
        p = b + (closeAt + 1 - from);
        m.ArrayClosed();
        closing = false;
      }
      SelectMatcher::Answer a = m.Feed(p, e, from + static_cast<std::size_t>(p - b));
      newline_fuzz::Check(a.position == nullptr || (a.position >= p && a.position <= e), "position outside the range");
      if (a.event == Event::More) break;
      if (a.event != Event::ArrayFound) return end(a);
      newline_fuzz::Check(a.offset > 0 && a.offset <= doc.size() && doc[a.offset - 1] == '[', "found not past a [",
                          a.offset);
      newline_fuzz::Check(a.offset == from + static_cast<std::size_t>(a.position - b), "offset and position differ");
      out.found.push_back(a.offset);
      p = a.position;
      std::size_t close = doc.find(']', a.offset);
      bool plain = close != std::string_view::npos &&
                   doc.substr(a.offset, close - a.offset).find_first_of("\"[]{}\\") == std::string_view::npos;
      if (callerCloses && plain) {
        closing = true;
        closeAt = close;
      } else {
        m.SkipArray();
      }
    }
    from = to;
  }
  return end(m.Finish(doc.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  newline_fuzz::Header h(data, size, 3);
  std::string_view input = h.rest();
  std::size_t line = input.find('\n');
  if (line == std::string_view::npos) return 0;
  std::string_view text = input.substr(0, line);
  std::string_view const doc = input.substr(line + 1);
  Selector sel;
  if (!text.empty() && text[0] == 'K') {
    std::size_t tab = text.find('\t');
    std::string_view name = text.substr(1, tab == std::string_view::npos ? std::string_view::npos : tab - 1);
    std::string_view path = tab == std::string_view::npos ? std::string_view() : text.substr(tab + 1);
    if (KeySelect(name, path, sel)) return 0;
  } else if (ParseSelect(text, sel)) {
    return 0;
  }
  for (SelectStep const& s : sel.steps) (void)StepsText(sel, s.index % 3);

  static newline_fuzz::Slots slots;
  std::size_t const n = doc.size();
  bool const callerCloses = h[1] % 2 == 1;
  Outcome const one = Run(sel, doc, {}, callerCloses, slots);
  newline_fuzz::Check(!(one.event == SelectMatcher::Event::More), "no terminal answer");
  (void)SelectNotFoundMessage(sel, {one.event, one.offset, nullptr, one.why}, text);
  newline_fuzz::Rng rng(h[0] * 256u + h[2]);
  std::vector<std::size_t> cuts;
  switch (h[0] % 3) {
    case 0:  // one byte per range, an empty range after each
      for (std::size_t c = 1; c < n; ++c) {
        cuts.push_back(c);
        cuts.push_back(c);
      }
      break;
    case 1:  // every cut into two
      for (std::size_t c = 0; c <= n && c <= 400; ++c) {
        newline_fuzz::Check(Run(sel, doc, {c}, callerCloses, slots) == one, "a cut into two differs", c);
      }
      return 0;
    default:  // random cuts
      for (std::size_t c = rng.Below(8); c < n; c += 1 + rng.Below(16)) cuts.push_back(c);
      break;
  }
  newline_fuzz::Check(Run(sel, doc, cuts, callerCloses, slots) == one, "cut ranges differ", cuts.size());
  return 0;
}
