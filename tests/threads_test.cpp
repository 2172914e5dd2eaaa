// All five exported functions from 16 threads at once over the same buffers,
// each locator search with its own caller-held state; every answer must equal
// the one computed on a single thread first. Built also with
// -fsanitize=thread, where any data race is a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "json_gen.h"
#include "locator_caller.h"
#include "newline.h"

namespace {

constexpr int kThreads = 16;

struct Step {
  JsonArrayParsingResult code;
  std::ptrdiff_t offset;
  bool operator==(Step const&) const = default;
};

// The shared input, and what each function answers on it.
struct Inputs {
  std::string text;                    // lines of plain text
  std::string array;                   // a JSON array of objects
  std::string lines;                   // JSON Lines
  std::vector<std::string> documents;  // for the locator
};

Inputs MakeInputs() {
  Inputs in;
  newline_test::JsonGenerator gen(16);  // compact values: objects, arrays, strings with escapes, scalars
  while (in.text.size() < (1 << 17)) {
    in.text += gen.Value(2);
    in.text += std::vector<char const*>{"\r\n", "\n\n", "\r"}[static_cast<std::size_t>(gen.Below(3))];
  }
  in.array = "[\n";
  while (in.array.size() < (1 << 17)) in.array += "{\"v\": " + gen.Value(1) + "},\n ";
  in.array += "{}]";
  while (in.lines.size() < (1 << 17)) in.lines += gen.Value(0) + "\n";
  for (int i = 0; i < 4; ++i) {
    std::string d = "{";
    for (int m = 0; m < 60; ++m) d += "\"k" + std::to_string(m) + "\": " + gen.Value(0) + ", ";
    d += "\"items\": [ {\"a\": 1}, {\"b\": 2}]}";
    in.documents.push_back(d);
  }
  return in;
}

struct Answers {
  std::vector<std::ptrdiff_t> lineStarts;
  std::vector<std::ptrdiff_t> arrayStarts;  // FindBeginningOfJsonArrayMultiLine from every 61st byte
  std::vector<Step> elements;
  std::vector<Step> records;
  std::vector<Step> located;  // per document and range length
  bool operator==(Answers const&) const = default;
};

constexpr std::size_t kRangeLengths[] = {1, 7, 64, 1000, std::size_t{1} << 30};

// One search over `doc` in ranges of `length` bytes, with its own state.
Step Locate(std::string const& doc, std::size_t length, int capacity) {
  std::vector<JsonControlSymbol> symbols(static_cast<std::size_t>(capacity));
  std::vector<int> positions(static_cast<std::size_t>(capacity)), ids(static_cast<std::size_t>(capacity));
  using newline_test::SearchAnswer;
  SearchAnswer a = newline_test::SearchInSteps(doc.data(), doc.data() + doc.size(), length, "{", "\"items\"",
                                               {symbols.data(), capacity, positions.data(), ids.data(), capacity});
  if (!a.inRanges) return {a.code, -3};
  switch (a.kind) {
    case SearchAnswer::kFound: return {a.code, static_cast<std::ptrdiff_t>(a.offset)};
    case SearchAnswer::kNull: return {a.code, -1};
    case SearchAnswer::kWaiting: break;
  }
  return {a.code, -2};
}

Answers Compute(Inputs const& in) {
  Answers a;
  {
    char* b = const_cast<char*>(in.text.data());
    char* e = b + in.text.size();
    for (char* p = b; p < e;) {
      p = FindNewline(p, e);
      a.lineStarts.push_back(p - b);
    }
  }
  char const* b = in.array.data();
  char const* e = b + in.array.size();
  for (std::size_t i = 0; i < in.array.size(); i += 61) {
    a.arrayStarts.push_back(FindBeginningOfJsonArrayMultiLine(b + i, e) - b);
  }
  for (char const* p = FindBeginningOfJsonArrayMultiLine(b, e);;) {
    JsonArrayParsingResult r = Found;
    char const* q = BufferedFindJsonObject(p, e, 0, &r);
    a.elements.push_back({r, q - b});
    if (r != NewLineFound || q <= p) break;
    p = q;
  }
  b = in.lines.data();
  e = b + in.lines.size();
  for (char const* p = b; p < e;) {
    JsonArrayParsingResult r = Found;
    char const* q = BufferedFindNewJsonLine(p, e, 0, &r);
    a.records.push_back({r, q - b});
    if ((r != NewLineFound && r != EndOfArray) || q <= p) break;
    p = q;
  }
  for (std::string const& doc : in.documents) {
    for (std::size_t length : kRangeLengths) a.located.push_back(Locate(doc, length, 64));
  }
  return a;
}

TEST(Threads, SixteenThreadsAgreeWithOne) {
  Inputs const in = MakeInputs();
  Answers const expected = Compute(in);
  // The single-threaded answers are themselves sane: every piece was split
  // to the end and every search found its array.
  ASSERT_EQ(expected.lineStarts.back(), static_cast<std::ptrdiff_t>(in.text.size()));
  ASSERT_EQ(expected.elements.back().code, EndOfArray);
  ASSERT_EQ(expected.records.back().offset, static_cast<std::ptrdiff_t>(in.lines.size()));
  for (std::size_t d = 0; d < in.documents.size(); ++d) {
    Step whole = expected.located[(d + 1) * std::size(kRangeLengths) - 1];  // the document in one range
    EXPECT_EQ(whole.offset, static_cast<std::ptrdiff_t>(in.documents[d].size() - 20)) << "document " << d;
  }

  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::latch start(kThreads);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 300 && (round == 0 || std::chrono::steady_clock::now() < deadline); ++round) {
        // Each thread's searches use their own state and start from another
        // document, so different phases of the same bytes run at once.
        if (!(Compute(in) == expected)) mismatches.fetch_add(1);
        for (std::size_t d = 0; d < in.documents.size(); ++d) {
          std::size_t doc = (d + static_cast<std::size_t>(t)) % in.documents.size();
          std::size_t k = static_cast<std::size_t>(t + round) % std::size(kRangeLengths);
          if (!(Locate(in.documents[doc], kRangeLengths[k], 64) ==
                expected.located[doc * std::size(kRangeLengths) + k])) {
            mismatches.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
