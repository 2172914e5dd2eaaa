// A selected array that is not found, as nlp_error carries it: the matcher's
// NotFound answer packed into the error's reason (why, and the steps met
// before the one that failed; with a key, the path's symbols met) and
// unpacked again for SelectNotFoundMessage, so that the whole-input calls,
// the selection planning and every front end word it alike.
#ifndef NEWLINE_SRC_SELECT_ERROR_H
#define NEWLINE_SRC_SELECT_ERROR_H

#include <cstdint>

#include "newline_parallel.h"
#include "select.h"

namespace {

// The steps (or path symbols) a reason can name: 23 bits, so that the reason
// stays positive.
constexpr std::uint64_t kMostReasonSteps = (std::uint64_t{1} << 23) - 1;

// The reason of NotFound answer `a` of a matcher over `sel`.
inline std::int32_t NotFoundReason(Selector const& sel, SelectMatcher::Answer const& a) {
  using Why = SelectMatcher::Why;
  std::int32_t kind = NLP_REASON_NOT_FOUND;
  switch (a.why) {
    case Why::MemberAbsent: kind = NLP_REASON_NO_MEMBER; break;
    case Why::IndexAbsent: kind = NLP_REASON_NO_ELEMENT; break;
    case Why::NotAnObject: kind = NLP_REASON_NOT_AN_OBJECT; break;
    case Why::NotAnArray: kind = NLP_REASON_NOT_AN_ARRAY; break;
    case Why::NoDocument: kind = NLP_REASON_NO_DOCUMENT; break;
    case Why::PathDiffers: kind = NLP_REASON_PATH_DIFFERS; break;
    default: return NLP_REASON_NOT_FOUND;
  }
  std::uint64_t const steps = sel.structuralPath.empty() ? a.step : a.pathProgress;
  if (steps > kMostReasonSteps) return NLP_REASON_NOT_FOUND;
  return kind | static_cast<std::int32_t>(steps << 8);
}

// The NotFound answer that `reason` packs (why None: it packs nothing).
inline SelectMatcher::Answer NotFoundAnswer(std::int32_t reason, std::uint64_t offset) {
  using Why = SelectMatcher::Why;
  SelectMatcher::Answer a{SelectMatcher::Event::NotFound, offset};
  switch (NLP_REASON_KIND(reason)) {
    case NLP_REASON_NO_MEMBER: a.why = Why::MemberAbsent; break;
    case NLP_REASON_NO_ELEMENT: a.why = Why::IndexAbsent; break;
    case NLP_REASON_NOT_AN_OBJECT: a.why = Why::NotAnObject; break;
    case NLP_REASON_NOT_AN_ARRAY: a.why = Why::NotAnArray; break;
    case NLP_REASON_NO_DOCUMENT: a.why = Why::NoDocument; break;
    case NLP_REASON_PATH_DIFFERS: a.why = Why::PathDiffers; break;
    default: return a;
  }
  a.step = a.pathProgress = NLP_REASON_STEPS(reason);
  return a;
}

// The message of a NotFound error of a matcher over `sel`, written as `text`.
inline std::string NotFoundErrorMessage(Selector const& sel, std::string_view text, nlp_error const& error) {
  SelectMatcher::Answer const a = NotFoundAnswer(error.reason, error.offset);
  if (a.why != SelectMatcher::Why::None) return SelectNotFoundMessage(sel, a, text);
  std::string message = sel.structuralPath.empty() ? "'" : "key ";
  message.append(sel.structuralPath.empty() ? ShortenedSelectorText(text) : JsonQuoted(ShortenedSelectorText(text)));
  return message.append(sel.structuralPath.empty() ? "' not found" : " not found");
}

}  // namespace

#endif  // NEWLINE_SRC_SELECT_ERROR_H
