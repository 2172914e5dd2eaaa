// The array to split when it is not the input itself: --select PATH (a
// jq-like path or a JSON Pointer) or --key NAME with --path SYMBOLS, turned
// into the selector that the splitters hand to the library's matcher
// (src/select.h). The matcher's state between ranges is its own levels plus
// one byte per level of the value it passes over: linear in the input for
// every buffer size and every depth.
#ifndef RECSPLIT_SELECTION_H
#define RECSPLIT_SELECTION_H

#include <string>

#include "newline_parallel.h"
#include "options.h"

namespace recsplit {

// The usage message for a selector that does not parse, empty when it does.
std::string SelectorError(Options const& options);

// The selector of --select or --key/--path in `o` (pointing into `options`).
void SelectionOptions(Options const& options, nlp_options& o);

// The message for a selection not found (error.status NLP_NOT_FOUND), in the
// library's words (nlp_error_message).
std::string NotFoundMessage(Options const& options, nlp_error const& error);

}  // namespace recsplit

#endif  // RECSPLIT_SELECTION_H
