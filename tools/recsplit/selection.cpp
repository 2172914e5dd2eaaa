/*
 * Checks the selector options, hands them to the library and words a selection that was not found.
 * Throughout, selectGiven decides: the select text is used alone, otherwise the key name and path
 * are.
 */
#include "selection.h"

#include <new>

#include "select.h"

namespace recsplit {

std::string SelectorError(Options const& options) {
  if (!options.locate) return {};
  Selector sel;
  SelectParseError error =
      options.selectGiven ? ParseSelect(options.select, sel) : KeySelect(options.keyName, options.path, sel);
  if (!error) return {};
  std::string const& text = options.selectGiven ? options.select : options.path;
  return std::string(options.selectGiven ? "invalid --select" : "invalid path") + " '" + Shortened(text) +
         "' at character " + std::to_string(error.offset + 1) + ": " + error.message;
}

void SelectionOptions(Options const& options, nlp_options& o) {
  if (options.selectGiven) {
    o.select = options.select.data();
    o.select_size = options.select.size();
    return;
  }
  o.key = options.keyName.data();
  o.key_size = options.keyName.size();
  o.path = options.path.data();
  o.path_size = options.path.size();
}

std::string NotFoundMessage(Options const& options, nlp_error const& error) {
  nlp_options o;
  nlp_options_init(&o);
  SelectionOptions(options, o);
  std::uint64_t length = 0;
  std::string message;
  // The first call offers room for the terminator only and learns the length. A length of 40 grows
  // the message to 40, and the next call offers 41. A failure that asks for no more room ends the
  // loop.
  for (;;) {
    std::int32_t const status = nlp_error_message(&o, &error, message.data(), message.size() + 1, &length);
    if (status == NLP_OK) break;
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (length <= message.size()) return {};  // not a selection not found
    message.resize(length);
  }
  message.resize(length);
  return message;
}

}  // namespace recsplit
