// Output file names for --split and --split-records: a prefix, a suffix of
// letters or digits counting up, and an optional fixed ending, the way GNU
// split names its pieces.
#ifndef RECSPLIT_NAMES_H
#define RECSPLIT_NAMES_H

#include <cstddef>
#include <string>
#include <vector>

#include "options.h"

namespace recsplit {

class FileNames {
 public:
  // `length` 0 starts with two characters and widens when the first one
  // would reach the last character of the alphabet: after xyz comes xzaaa
  // (digits: after x89 comes x9000). A fixed length runs out instead.
  // `start`: the digits of the first suffix (then the length does not
  // grow), or empty.
  FileNames(std::string prefix, bool numeric, std::size_t length, std::string ending, std::string const& start = "");
  explicit FileNames(Options const& options)
      : FileNames(options.prefix, options.numericSuffixes, options.suffixLength, options.additionalSuffix,
                  options.suffixStart) {}

  // The next name; throws Failure when the suffixes are exhausted.
  std::string Next();

 private:
  std::string Current() const;

  std::string base_;
  char const* alphabet_;
  std::size_t size_;  // characters in the alphabet
  bool widen_;
  std::string ending_;
  std::vector<std::size_t> digits_;
  bool started_ = false;
};

}  // namespace recsplit

#endif  // RECSPLIT_NAMES_H
