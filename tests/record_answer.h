// What a run of the record rules gives, as the record tests compare it: the
// records' bytes, then the first fault's reason and offset (the offset counts
// only when there is a fault).
#ifndef NEWLINE_TESTS_RECORD_ANSWER_H
#define NEWLINE_TESTS_RECORD_ANSWER_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "records.h"

namespace {

struct Answer {
  std::vector<std::string> records;
  std::int32_t reason = records::kNoReason;
  std::uint64_t fault = 0;
  bool operator==(Answer const& o) const {
    return records == o.records && reason == o.reason && (reason == records::kNoReason || fault == o.fault);
  }
};

std::ostream& operator<<(std::ostream& os, Answer const& a) {
  os << "{";
  for (auto const& r : a.records) os << "<" << r << ">";
  return os << " reason " << a.reason << " at " << a.fault << "}";
}

}  // namespace

#endif  // NEWLINE_TESTS_RECORD_ANSWER_H
