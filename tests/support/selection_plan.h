// A selected array planned through libnewline_parallel's C interface as a
// distributed reader plans it, for the tests and the fuzzers: the answer to
// compare with nlp_find_records of the same options. `check(ok, what)` is
// called on every step that must hold.
#ifndef NEWLINE_TESTS_SUPPORT_SELECTION_PLAN_H
#define NEWLINE_TESTS_SUPPORT_SELECTION_PLAN_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "newline_parallel.h"

namespace newline_test {

struct PlannedSelection {
  std::vector<std::string> records;
  std::vector<std::uint64_t> starts;
  std::int32_t status = NLP_OK;
  std::int32_t reason = NLP_REASON_NONE;
  std::uint64_t offset = 0;
};

// Planned as a distributed reader does it: the selector walks the documents
// to each array's `[` (fed `chunk` bytes more at a time), the array is an
// ARRAY input of its own from there, cut into ranges of `block` bytes that
// are summarized alone, folded and split from their states; the records end
// at the range reporting NLP_REASON_AFTER_ARRAY, and the selector goes on
// past the array (each selection through its serialized form).
template <class Check>
PlannedSelection PlanSelection(std::string const& in, nlp_options const& o, std::uint64_t block, std::uint64_t chunk,
                               Check&& check) {
  auto const* data = reinterpret_cast<std::uint8_t const*>(in.data());
  std::uint64_t const size = in.size();
  nlp_options array;
  nlp_options_init(&array);
  array.format = NLP_FORMAT_ARRAY;
  PlannedSelection a;
  auto fail = [&](std::int32_t status, nlp_error const& e, std::uint64_t base) {
    a.status = status;
    a.reason = e.reason;
    a.offset = e.offset + base;
    return a;
  };
  auto roundTrip = [&](nlp_selection* sel) {
    std::uint64_t n = 0;
    check(nlp_selection_serialize(sel, nullptr, 0, &n) == NLP_INVALID_ARGUMENT, "the size of a selection");
    std::vector<std::uint8_t> bytes(n);
    check(nlp_selection_serialize(sel, bytes.data(), n, &n) == NLP_OK, "serializing a selection");
    nlp_selection* back = nullptr;
    check(nlp_selection_deserialize(bytes.data(), n, &back, nullptr) == NLP_OK, "deserializing a selection");
    check(nlp_selection_offset(back) == nlp_selection_offset(sel), "a selection's offset after the round trip");
    nlp_selection_free(sel);
    return back;
  };
  nlp_error e{};
  nlp_selection* at = nullptr;
  if (std::int32_t st = nlp_selection_initial(&o, &at, &e); st != NLP_OK) return fail(st, e, 0);
  for (;;) {
    std::uint64_t const from = nlp_selection_offset(at);
    nlp_selection* found = nullptr;
    std::int32_t st = NLP_NEED_MORE;
    for (std::uint64_t n = std::min(chunk, size - from);; n = std::min(n + chunk, size - from)) {
      st = nlp_selection_find(data + from, n, from + n == size, at, &o, &found, &e);
      if (st != NLP_NEED_MORE) break;
      check(from + n < size, "more bytes asked for at the end");
    }
    nlp_selection_free(at);
    if (st != NLP_OK) return fail(st, e, 0);
    if (found == nullptr) return a;
    found = roundTrip(found);
    std::uint64_t const x = nlp_selection_offset(found);
    check(in[x] == '[', "a selection at an array stands at its [");
    std::uint64_t const n = size - x;  // the array's input
    std::vector<nlp_summary*> summaries;
    for (std::uint64_t b = 0; b < n; b += block) {
      nlp_summary* sum = nullptr;
      check(nlp_summarize(data + x + b, std::min(block, n - b), b, &array, &sum, nullptr) == NLP_OK, "summarize");
      summaries.push_back(sum);
    }
    std::vector<nlp_state*> states(summaries.size());
    check(nlp_combine(summaries.data(), summaries.size(), states.data(), nullptr) == NLP_OK, "combine");
    std::uint64_t resume = size;
    bool faulted = false;
    nlp_error fault{};
    for (std::size_t k = 0; k < states.size() && !faulted; ++k) {
      std::uint64_t const b = k * block;
      nlp_index* index = nullptr;
      nlp_error re{};
      std::int32_t rs = nlp_records_in_range(data + x + b, n - b, b, b + block, 1, states[k], &array, &index, &re);
      for (std::uint64_t i = 0; i < nlp_index_count(index); ++i) {
        std::uint64_t start = x + nlp_index_starts(index)[i];
        a.starts.push_back(start);
        a.records.push_back(in.substr(start, nlp_index_lengths(index)[i]));
      }
      nlp_index_free(index);
      if (rs == NLP_MALFORMED && re.reason == NLP_REASON_AFTER_ARRAY) {
        resume = x + re.offset;
        break;
      }
      if (rs != NLP_OK) {
        faulted = true;
        fault = re;
        a.status = rs;
      }
    }
    if (!faulted) {
      // The array's `]` stands in the first range, or else in the first
      // later one whose lowest depth is 0.
      std::uint64_t close = resume;
      while (close > x && in[close - 1] != ']') --close;
      std::size_t const holder = (close - 1 - x) / block;
      std::size_t lowest = states.size() - 1;
      for (std::size_t k = 1; k < states.size(); ++k) {
        std::uint64_t depth = 99;
        check(nlp_state_lowest_depth(states[k], summaries[k], &depth, nullptr) == NLP_OK, "lowest depth");
        if (depth == 0) {
          lowest = k;
          break;
        }
      }
      check(holder == 0 || holder == lowest, "the array's ] outside the ranges its lowest depths name");
    }
    for (nlp_summary* sum : summaries) nlp_summary_free(sum);
    for (nlp_state* st : states) nlp_state_free(st);
    if (faulted) {
      nlp_selection_free(found);
      return fail(a.status, fault, x);
    }
    nlp_selection* past = nullptr;
    check(nlp_selection_past(found, resume, &past, nullptr) == NLP_OK, "past the array");
    nlp_selection_free(found);
    at = roundTrip(past);
  }
}

}  // namespace newline_test

#endif  // NEWLINE_TESTS_SUPPORT_SELECTION_PLAN_H
