/*
 * Counts through file names like an odometer: digits_ holds positions in the alphabet, and Current
 * spells them out between the prefix and the ending. The first Next returns the starting name as
 * it is, and each later call adds one at the right end and carries leftwards. With neither a
 * length nor a start given, the suffix grows instead of running out.
 */
#include "names.h"

#include <cstring>

#include "errors.h"

namespace recsplit {

FileNames::FileNames(std::string prefix, bool numeric, std::size_t length, std::string ending, std::string const& start)
    : base_(std::move(prefix)),
      alphabet_(numeric ? "0123456789" : "abcdefghijklmnopqrstuvwxyz"),
      size_(std::strlen(alphabet_)),
      widen_(length == 0 && start.empty()),
      ending_(std::move(ending)),
      digits_(length == 0 ? 2 : length, 0) {
  // Right-aligned, as GNU split places FROM (the options checked that it fits).
  for (std::size_t i = 0; i < start.size() && i < digits_.size(); ++i)
    digits_[digits_.size() - start.size() + i] = static_cast<std::size_t>(start[i] - '0');
}

std::string FileNames::Current() const {
  std::string name = base_;
  for (std::size_t d : digits_) name += alphabet_[d];
  return name + ending_;
}

std::string FileNames::Next() {
  if (!started_) {
    started_ = true;
    return Current();
  }
  // A place that passes the last character wraps to 0 and the loop carries on to its left: az
  // becomes ba.
  for (std::size_t i = digits_.size(); i-- > 0;) {
    ++digits_[i];
    if (widen_ && i == 0 && digits_[0] + 1 == size_) {
      // The leading character joins the prefix; the suffix grows by one.
      base_ += alphabet_[digits_[0]];
      digits_.assign(digits_.size() + 1, 0);
      return Current();
    }
    if (digits_[i] < size_) return Current();
    digits_[i] = 0;
  }
  throw Failure{kExitIo, "output file suffixes exhausted"};
}

}  // namespace recsplit
