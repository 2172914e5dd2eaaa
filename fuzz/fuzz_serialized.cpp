// libnewline_parallel's serialized summaries, states and selections from
// untrusted bytes: whatever a deserializer accepts, the functions that take it
// (nlp_state_next, nlp_combine, nlp_state_lowest_depth, nlp_records_in_range,
// nlp_detect_format_planned, nlp_selection_find and nlp_selection_past) must
// handle without a fault of their own, and every object the library makes
// must serialize to bytes that it reads back.
//
// Two kinds of blobs: the input's bytes taken whole as each kind of object,
// and the serialized objects of a small plan of the text, changed by the
// patches the input gives.
//
// Input: two header bytes, the patches, then the text.
//   [0]  bits 0-1: the format (lines, JSON Lines, array, stream of values);
//        bit 2: the input whole is the blob (no plan); bits 3-5: the number of
//        patches
//   [1]  where the text is cut in two ranges
//   then per patch three bytes: which blob (the first summary, the second,
//   the state between them, the selection: modulo 4), where in it (modulo
//   its length), the byte to XOR in
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "newline_parallel.h"

namespace {

using newline_fuzz::Check;

using Blob = std::vector<std::uint8_t>;

template <class T>
Blob Serialize(T const* object, std::int32_t (*serialize)(T const*, std::uint8_t*, std::uint64_t, std::uint64_t*)) {
  std::uint64_t size = 0;
  Check(serialize(object, nullptr, 0, &size) == NLP_INVALID_ARGUMENT, "asking a serialized size");
  Blob out(size);
  Check(serialize(object, out.data(), size, &size) == NLP_OK && size == out.size(), "serializing");
  return out;
}

// A state the library made reads back from its serialized form.
void CheckRoundTrip(nlp_state const* state) {
  if (state == nullptr) return;
  Blob bytes = Serialize(state, nlp_state_serialize);
  nlp_state* back = nullptr;
  Check(nlp_state_deserialize(bytes.data(), bytes.size(), &back, nullptr) == NLP_OK, "a state made is refused");
  Check(Serialize(back, nlp_state_serialize) == bytes, "a state's bytes change on the way back");
  nlp_state_free(back);
}

void CheckRoundTrip(nlp_summary const* summary) {
  Blob bytes = Serialize(summary, nlp_summary_serialize);
  nlp_summary* back = nullptr;
  Check(nlp_summary_deserialize(bytes.data(), bytes.size(), &back, nullptr) == NLP_OK, "a summary made is refused");
  nlp_summary_free(back);
}

nlp_options Options(std::int32_t format) {
  nlp_options o;
  nlp_options_init(&o);
  o.format = format;
  o.threads = 1;
  return o;
}

nlp_options Selecting() {
  nlp_options o = Options(NLP_FORMAT_JSON);
  o.select = ".a";
  o.select_size = 2;
  return o;
}

// Every function that takes a state and a summary, with whatever was accepted
// (either may be null), over the text placed at the state's offset.
void Use(nlp_state const* state, nlp_summary const* summary, std::string_view text) {
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
  if (state != nullptr && summary != nullptr) {
    nlp_state* next = nullptr;
    if (nlp_state_next(state, summary, &next, nullptr) == NLP_OK) CheckRoundTrip(next);
    nlp_state_free(next);
    std::uint64_t depth = 0;
    (void)nlp_state_lowest_depth(state, summary, &depth, nullptr);
  }
  if (summary != nullptr) {
    nlp_summary const* one[] = {summary};
    nlp_state* states[1] = {nullptr};
    if (nlp_combine(one, 1, states, nullptr) == NLP_OK) CheckRoundTrip(states[0]);
    nlp_state_free(states[0]);
    int32_t format = 0;
    nlp_options o = Options(NLP_FORMAT_JSON);
    (void)nlp_detect_format_planned(bytes, text.size(), one, 1, &o, &format);
  }
  if (state != nullptr) {
    std::uint64_t const offset = nlp_state_offset(state);
    for (std::int32_t format = NLP_FORMAT_LINES; format <= NLP_FORMAT_JSON; ++format) {
      nlp_options o = Options(format);
      for (int final = 0; final < 2; ++final) {
        nlp_index* index = nullptr;
        std::int32_t status = nlp_records_in_range(bytes, text.size(), offset, offset + text.size() / 2, final, state,
                                                   &o, &index, nullptr);
        if (status == NLP_NEED_MORE) {
          std::uint64_t resume = 0;
          nlp_state* again = nullptr;
          Check(nlp_index_resume(index, &resume, &again, nullptr) == NLP_OK, "no resume after NLP_NEED_MORE");
          CheckRoundTrip(again);
          nlp_state_free(again);
        }
        nlp_index_free(index);
      }
    }
  }
}

void UseSelection(nlp_selection const* selection, std::string_view text) {
  if (selection == nullptr) return;
  nlp_options o = Selecting();
  nlp_selection* found = nullptr;
  if (nlp_selection_find(reinterpret_cast<std::uint8_t const*>(text.data()), text.size(), 1, selection, &o, &found,
                         nullptr) == NLP_OK &&
      found != nullptr) {
    Blob bytes = Serialize(found, nlp_selection_serialize);
    nlp_selection* back = nullptr;
    Check(nlp_selection_deserialize(bytes.data(), bytes.size(), &back, nullptr) == NLP_OK,
          "a selection made is refused");
    nlp_selection_free(back);
  }
  nlp_selection_free(found);
  nlp_selection* past = nullptr;
  (void)nlp_selection_past(selection, nlp_selection_offset(selection) + 2, &past, nullptr);
  nlp_selection_free(past);
}

// The blob taken as each kind of object, and used.
void Deserialize(Blob const& summaryBytes, Blob const& stateBytes, Blob const& selectionBytes, std::string_view text) {
  nlp_summary* summary = nullptr;
  nlp_state* state = nullptr;
  nlp_selection* selection = nullptr;
  (void)nlp_summary_deserialize(summaryBytes.data(), summaryBytes.size(), &summary, nullptr);
  (void)nlp_state_deserialize(stateBytes.data(), stateBytes.size(), &state, nullptr);
  (void)nlp_selection_deserialize(selectionBytes.data(), selectionBytes.size(), &selection, nullptr);
  Use(state, summary, text);
  UseSelection(selection, text);
  nlp_summary_free(summary);
  nlp_state_free(state);
  nlp_selection_free(selection);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  newline_fuzz::Header h(data, size, 2);
  std::int32_t const format = static_cast<std::int32_t>(h[0] & 3);
  std::string_view rest = h.rest();
  if ((h[0] & 4) != 0) {
    Blob whole(rest.begin(), rest.end());
    Deserialize(whole, whole, whole, rest);
    return 0;
  }
  std::size_t const patches = (h[0] >> 3) & 7;
  std::string_view patchBytes = rest.substr(0, patches * 3);
  std::string_view text = rest.substr(patchBytes.size());
  auto const* bytes = reinterpret_cast<std::uint8_t const*>(text.data());
  std::uint64_t const cut = text.empty() ? 0 : h[1] % (text.size() + 1);

  // A plan of the text in two ranges, and a selection found in it.
  nlp_options o = Options(format);
  nlp_summary* summaries[2] = {nullptr, nullptr};
  Check(nlp_summarize(bytes, cut, 0, &o, &summaries[0], nullptr) == NLP_OK, "summarizing");
  Check(nlp_summarize(bytes + cut, text.size() - cut, cut, &o, &summaries[1], nullptr) == NLP_OK, "summarizing");
  nlp_state* states[2] = {nullptr, nullptr};
  Check(nlp_combine(summaries, 2, states, nullptr) == NLP_OK, "combining");
  for (nlp_summary const* s : summaries) CheckRoundTrip(s);
  for (nlp_state const* s : states) CheckRoundTrip(s);
  nlp_options sel = Selecting();
  nlp_selection* initial = nullptr;
  Check(nlp_selection_initial(&sel, &initial, nullptr) == NLP_OK, "a selection");
  nlp_selection* found = nullptr;
  (void)nlp_selection_find(bytes, text.size(), 1, initial, &sel, &found, nullptr);
  nlp_selection* past = nullptr;
  if (found != nullptr) (void)nlp_selection_past(found, nlp_selection_offset(found) + 2, &past, nullptr);

  Blob blobs[] = {Serialize(summaries[0], nlp_summary_serialize), Serialize(summaries[1], nlp_summary_serialize),
                  Serialize(states[1], nlp_state_serialize),
                  Serialize(past != nullptr ? past : initial, nlp_selection_serialize)};
  for (std::size_t p = 0; p + 3 <= patchBytes.size(); p += 3) {
    Blob& b = blobs[static_cast<std::uint8_t>(patchBytes[p]) % 4];
    b[static_cast<std::uint8_t>(patchBytes[p + 1]) % b.size()] ^= static_cast<std::uint8_t>(patchBytes[p + 2]);
  }
  Deserialize(blobs[0], blobs[2], blobs[3], text);
  Deserialize(blobs[1], blobs[2], blobs[3], text.substr(cut));
  // Both summaries folded together, as a reader of the whole plan does.
  nlp_summary* back[2] = {nullptr, nullptr};
  if (nlp_summary_deserialize(blobs[0].data(), blobs[0].size(), &back[0], nullptr) == NLP_OK &&
      nlp_summary_deserialize(blobs[1].data(), blobs[1].size(), &back[1], nullptr) == NLP_OK) {
    nlp_state* folded[2] = {nullptr, nullptr};
    if (nlp_combine(back, 2, folded, nullptr) == NLP_OK) {
      Use(folded[1], back[1], text.substr(cut));
      CheckRoundTrip(folded[1]);
    }
    for (nlp_state* s : folded) nlp_state_free(s);
  }
  for (nlp_summary* s : back) nlp_summary_free(s);
  nlp_selection_free(past);
  nlp_selection_free(found);
  nlp_selection_free(initial);
  for (nlp_state* s : states) nlp_state_free(s);
  for (nlp_summary* s : summaries) nlp_summary_free(s);
  return 0;
}
