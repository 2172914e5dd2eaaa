// libnewline_parallel against its own sequential answer and the byte-by-byte
// model of tests/reference_records.h: the whole-input functions with several
// threads, the planning steps with pieces of a given size (summaries and
// states through their serialized forms) and a streamed read in blocks must
// all give the records and the first fault that one thread gives, and that
// answer must be the model's. The auto rule's scan of a first line that
// starts with a bracket, in pieces of the given size, must be the one pass's,
// and so must the format decided from those pieces' summaries.
//
// With bit 7 of the first byte set, CSV instead (bit 0: relaxed, bit 1: the
// escape '\\', bit 6: TSV): the same comparisons, the model being
// tests/reference_csv.h.
//
// With bit 6 of the first byte set (and bit 7 clear), a selected array instead: the text is a
// selector up to its first line break (a leading 'K' makes it --key NAME
// with the structural path after a tab), then the document; planned as a
// distributed reader does it (tests/support/selection_plan.h) it must give
// the records, fault or not-found answer of nlp_find_records.
//
// Input: two header bytes, then the text.
//   [0]  bits 0-1: the format (lines, JSON Lines, array, stream of values);
//        bits 2-5: threads - 1; bit 6: a selector leads the text; bit 7: CSV
//   [1]  the piece and block size - 1
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "detect_parallel.h"
#include "fuzz_support.h"
#include "newline_parallel.h"
#include "reference_csv.h"
#include "reference_records.h"
#include "selection_plan.h"

namespace {

using newline_fuzz::Check;

struct Answer {
  std::vector<std::uint64_t> starts, lengths;
  std::int32_t status = NLP_OK, reason = 0;
  std::uint64_t fault = 0;
  bool operator==(Answer const& o) const {
    return starts == o.starts && lengths == o.lengths && status == o.status && reason == o.reason && fault == o.fault;
  }
};

void Take(Answer& a, nlp_index const* index) {
  std::uint64_t n = nlp_index_count(index);
  a.starts.insert(a.starts.end(), nlp_index_starts(index), nlp_index_starts(index) + n);
  a.lengths.insert(a.lengths.end(), nlp_index_lengths(index), nlp_index_lengths(index) + n);
}

void Fault(Answer& a, std::int32_t status, nlp_error const& e) {
  a.status = status;
  a.reason = e.reason;
  a.fault = e.offset;
}

nlp_options Options(std::int32_t format) {
  nlp_options o;
  nlp_options_init(&o);
  o.format = format;
  return o;
}

Answer Whole(std::uint8_t const* d, std::size_t n, nlp_options o, std::uint32_t threads) {
  o.threads = threads;
  nlp_index* index = nullptr;
  nlp_error e{};
  Answer a;
  std::int32_t status = nlp_find_records(d, n, &o, &index, &e);
  Check(status == NLP_OK || status == NLP_MALFORMED, "status");
  Take(a, index);
  nlp_index_free(index);
  if (status != NLP_OK) Fault(a, status, e);
  return a;
}

template <class T, class Serialize, class Deserialize>
T* RoundTrip(T* object, Serialize serialize, Deserialize deserialize, void (*release)(T*)) {
  std::uint64_t size = 0;
  serialize(object, nullptr, 0, &size);
  std::vector<std::uint8_t> bytes(size);
  Check(serialize(object, bytes.data(), size, &size) == NLP_OK, "serialize");
  release(object);
  T* back = nullptr;
  Check(deserialize(bytes.data(), size, &back, nullptr) == NLP_OK, "deserialize");
  return back;
}

Answer Planned(std::uint8_t const* d, std::size_t n, nlp_options o, std::uint64_t piece) {
  o.threads = 1;
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t b = 0; b < n; b += piece) bounds.push_back(b);
  if (bounds.empty()) bounds.push_back(0);
  bounds.push_back(n);
  std::size_t pieces = bounds.size() - 1;
  std::vector<nlp_summary*> summaries(pieces);
  for (std::size_t k = 0; k < pieces; ++k) {
    Check(nlp_summarize(d + bounds[k], bounds[k + 1] - bounds[k], bounds[k], &o, &summaries[k], nullptr) == NLP_OK,
          "summarize");
    summaries[k] = RoundTrip(summaries[k], nlp_summary_serialize, nlp_summary_deserialize, nlp_summary_free);
  }
  std::vector<nlp_state*> states(pieces);
  Check(nlp_combine(summaries.data(), pieces, states.data(), nullptr) == NLP_OK, "combine");
  Answer a;
  for (std::size_t k = 0; k < pieces; ++k) {
    states[k] = RoundTrip(states[k], nlp_state_serialize, nlp_state_deserialize, nlp_state_free);
    nlp_index* index = nullptr;
    nlp_error e{};
    std::int32_t status =
        nlp_records_in_range(d + bounds[k], n - bounds[k], bounds[k], bounds[k + 1], 1, states[k], &o, &index, &e);
    Take(a, index);
    nlp_index_free(index);
    if (status != NLP_OK) {
      Check(status == NLP_MALFORMED, "range status");
      Fault(a, status, e);
      break;
    }
  }
  for (auto* s : summaries) nlp_summary_free(s);
  for (auto* s : states) nlp_state_free(s);
  return a;
}

Answer Streamed(std::uint8_t const* d, std::size_t n, nlp_options o, std::uint64_t block) {
  o.threads = 1;
  nlp_state* state = nullptr;
  nlp_state_initial(&o, &state, nullptr);
  Answer a;
  std::uint64_t from = 0, have = 0;
  for (;;) {
    have = std::min<std::uint64_t>(n, have + block);
    nlp_index* index = nullptr;
    nlp_error e{};
    std::int32_t status =
        nlp_records_in_range(d + from, have - from, from, UINT64_MAX, have == n, state, &o, &index, &e);
    Take(a, index);
    if (status == NLP_NEED_MORE) {
      Check(have < n, "need more at the end");
      nlp_state* next = nullptr;
      Check(nlp_index_resume(index, &from, &next, nullptr) == NLP_OK, "resume");
      nlp_state_free(state);
      state = next;
      nlp_index_free(index);
      continue;
    }
    nlp_index_free(index);
    if (status != NLP_OK) Fault(a, status, e);
    break;
  }
  nlp_state_free(state);
  return a;
}

// The selected array's records planned from the selector's walk, the
// array's summaries and fold, against the whole-input answer.
void CheckSelection(std::string const& text, std::uint64_t block) {
  std::size_t const line = text.find('\n');
  if (line == std::string::npos) return;
  std::string const selector = text.substr(0, line);
  std::string const doc = text.substr(line + 1);
  std::string key, path;
  nlp_options o;
  nlp_options_init(&o);
  o.threads = 1;
  if (!selector.empty() && selector[0] == 'K') {
    std::size_t const tab = selector.find('\t');
    key = selector.substr(1, tab == std::string::npos ? std::string::npos : tab - 1);
    if (tab != std::string::npos) path = selector.substr(tab + 1);
    o.key = key.data();
    o.key_size = key.size();
    if (tab != std::string::npos) {
      o.path = path.data();
      o.path_size = path.size();
    }
  } else {
    o.select = selector.data();
    o.select_size = selector.size();
  }
  nlp_index* index = nullptr;
  nlp_error e{};
  std::int32_t const status =
      nlp_find_records(reinterpret_cast<std::uint8_t const*>(doc.data()), doc.size(), &o, &index, &e);
  std::vector<std::uint64_t> starts;
  for (std::uint64_t i = 0; i < nlp_index_count(index); ++i) starts.push_back(nlp_index_starts(index)[i]);
  nlp_index_free(index);
  if (status == NLP_INVALID_ARGUMENT) return;
  newline_test::PlannedSelection p =
      newline_test::PlanSelection(doc, o, block, 1 + block % 5, [](bool ok, char const* what) { Check(ok, what); });
  Check(p.starts == starts, "planned selection's records differ");
  Check(p.status == status && p.reason == e.reason && p.offset == e.offset, "planned selection's answer differs");
}

// CSV in the dialect of the header byte: one thread against the model, and
// threads, planned pieces and streamed blocks against one thread.
void CheckCsv(std::string const& text, std::uint8_t header, std::uint32_t threads, std::uint64_t piece) {
  auto const* d = reinterpret_cast<std::uint8_t const*>(text.data());
  std::size_t const n = text.size();
  nlp_options o = Options(NLP_FORMAT_CSV);
  o.csv_delimiter = header & 64 ? '\t' : ',';
  o.csv_quote = '"';
  o.csv_escape = header & 2 ? '\\' : 0;
  o.csv_flags = header & 1 ? NLP_CSV_RELAXED : 0;
  Answer const sequential = Whole(d, n, o, 1);
  reference_csv::Result const model =
      reference_csv::Read(text, {o.csv_delimiter, o.csv_quote, o.csv_escape, (header & 1) != 0});
  Answer expected;
  for (auto const& row : model.rows) {
    expected.starts.push_back(row.start);
    expected.lengths.push_back(row.length);
  }
  if (model.reason != 0) {
    expected.status = NLP_MALFORMED;
    expected.reason = model.reason;
    expected.fault = model.fault;
  }
  Check(sequential == expected, "CSV differs from the model");
  Check(Whole(d, n, o, threads) == sequential, "CSV threads differ");
  Check(Planned(d, n, o, piece) == sequential, "CSV planned pieces differ");
  Check(Streamed(d, n, o, piece) == sequential, "CSV streamed blocks differ");
}

void FirstLineInPieces(std::uint8_t const* d, std::size_t n, unsigned threads, std::uint64_t piece) {
  std::uint64_t i = n >= 3 && std::memcmp(d, records::kBom, 3) == 0 ? 3 : 0;
  while (i < n && records::IsWs(d[i])) ++i;
  if (i == n || d[i] != '[') return;
  char const* b = reinterpret_cast<char const*>(d);
  auto run = [](std::size_t count, auto const& work) {  // the last pieces first
    for (std::size_t k = count; k-- > 0;) work(k);
    return true;
  };
  records::FirstLine const one = records::ScanFirstLine(b, i, n);
  records::FirstLine const got = records::ScanFirstLineParallel(b, i, n, threads + 1, run, piece);
  Check(got.end == one.end && got.value.code == one.value.code &&
            (one.value.code == EndOfBuffer || got.value.position == one.value.position),
        "first line in pieces differs");
  // The format from summaries made as an array over pieces of `piece` bytes.
  std::vector<std::uint64_t> bounds;
  for (std::uint64_t at = 0; at < n; at += piece) bounds.push_back(at);
  std::vector<plan::Summary> summaries(bounds.size());
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k)
    plan::Summarize(d + bounds[k], piece, bounds[k], records::kArray, summaries[k]);
  std::int32_t expected = -1;
  records::DetectFormat(d, n, true, expected);
  std::int32_t const planned = records::DetectFormatPlanned(
      d, n, bounds.size(), [&](std::size_t k) { return bounds[k]; },
      [&](std::size_t k) -> plan::Summary const& { return summaries[k]; }, threads + 1, [&] { return expected; },
      1 + piece % 3);
  Check(planned == expected, "format from the planned summaries differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 2) return 0;
  std::int32_t const format = data[0] & 3;
  std::uint32_t const threads = 1 + ((data[0] >> 2) & 15);
  std::uint64_t const piece = 1 + std::uint64_t{data[1]};
  std::string const text(reinterpret_cast<char const*>(data) + 2, size - 2);
  if (data[0] & 128) {
    CheckCsv(text, data[0], threads, piece);
    return 0;
  }
  if (data[0] & 64) {
    CheckSelection(text, piece);
    return 0;
  }
  auto const* d = reinterpret_cast<std::uint8_t const*>(text.data());
  std::size_t const n = text.size();
  nlp_options const o = Options(format);

  Answer sequential = Whole(d, n, o, 1);
  std::vector<std::uint64_t> starts, lengths;
  reference_records::CollectSink sink{&starts, &lengths};
  reference_records::RangeResult model = reference_records::RangeRecords(d, n, 0, ~std::uint64_t{0}, true, format,
                                                                         reference_records::InitialState(), sink);
  Check(starts == sequential.starts && lengths == sequential.lengths, "records differ from the model");
  Check(model.reason == sequential.reason && (model.reason == 0 || model.faultOffset == sequential.fault),
        "fault differs from the model");
  Check(Whole(d, n, o, threads) == sequential, "threads differ");
  Check(Planned(d, n, o, piece) == sequential, "planned pieces differ");
  Check(Streamed(d, n, o, piece) == sequential, "streamed blocks differ");
  FirstLineInPieces(d, n, threads, piece);
  return 0;
}
