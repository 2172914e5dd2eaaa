/*
 * Parses the selector only to see whether it is valid, and words the error if not.
 */
#include "selection.h"

#include "select.h"

namespace recsplit {

std::string SelectorError(Options const& options) {
  if (!options.locate) return {};
  Selector sel;
  SelectParseError error =
      options.selectGiven ? ParseSelect(options.select, sel) : KeySelect(options.keyName, options.path, sel);
  if (!error) return {};
  std::string const& text = options.selectGiven ? options.select : options.path;
  // The offset counts from 0 and the message from 1: offset 4 is reported as character 5.
  return std::string(options.selectGiven ? "invalid --select" : "invalid path") + " '" + Shortened(text) +
         "' at character " + std::to_string(error.offset + 1) + ": " + error.message;
}

}  // namespace recsplit
