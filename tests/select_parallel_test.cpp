// Selected arrays through libnewline_parallel's C interface (select, key and
// path options): exact records, faults and not-found answers on small
// documents; on documents large enough to be split in planned windows, the
// answer of every thread count equals the one-thread answer, and that equals
// the array rules applied to the array alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "json_gen.h"
#include "newline_parallel.h"
#include "select_records.h"
#include "selection_plan.h"

namespace {

// Equality is defaulted over all five fields, so one EXPECT_EQ on two answers compares the records
// in order, their start offsets and the whole error together.
struct Answer {
  std::vector<std::string> records;
  std::vector<std::uint64_t> starts;
  std::int32_t status = NLP_OK;
  std::int32_t reason = NLP_REASON_NONE;
  std::uint64_t offset = 0;
  bool operator==(Answer const&) const = default;
};

// gtest prints this when a comparison fails. It stops after six records and 40 bytes of each,
// because the large test below has megabytes of them.
std::ostream& operator<<(std::ostream& os, Answer const& a) {
  os << a.records.size() << " records, status " << a.status << " reason " << a.reason << " at " << a.offset;
  for (std::size_t i = 0; i < a.records.size() && i < 6; ++i) os << " <" << a.records[i].substr(0, 40) << ">";
  return os;
}

// Owns the text that the nlp_options made from it point into. An empty select counts as not given,
// while key and path have flags of their own, so a path can be passed without a key, as one case
// below does.
struct Select {
  std::string select, key, path;
  bool hasKey = false, hasPath = false;
};

Select Sel(std::string s) { return {std::move(s), {}, {}, false, false}; }
// An empty path leaves hasPath false, so the path fields keep what nlp_options_init put there.
Select Key(std::string k, std::string p = "") { return {{}, std::move(k), p, true, !p.empty()}; }

// The returned options hold pointers into `s` and copy no text, so `s` must outlive every call
// that uses them. Passing a temporary Select and keeping the result would leave the pointers
// dangling.
nlp_options Options(Select const& s, std::uint32_t threads, std::int32_t format = NLP_FORMAT_AUTO) {
  nlp_options o;
  nlp_options_init(&o);
  o.format = format;
  o.threads = threads;
  if (!s.select.empty()) {
    o.select = s.select.data();
    o.select_size = s.select.size();
  }
  if (s.hasKey) {
    o.key = s.key.data();
    o.key_size = s.key.size();
  }
  if (s.hasPath) {
    o.path = s.path.data();
    o.path_size = s.path.size();
  }
  return o;
}

// Runs the whole-input search, then the count with the same options, and fails the test if the two
// disagree. The answer returned is that of the search.
Answer Find(std::string const& in, Select const& s, std::uint32_t threads, std::int32_t format = NLP_FORMAT_AUTO) {
  nlp_options o = Options(s, threads, format);
  nlp_index* index = nullptr;
  nlp_error e{};
  Answer a;
  a.status = nlp_find_records(reinterpret_cast<std::uint8_t const*>(in.data()), in.size(), &o, &index, &e);
  a.reason = e.reason;
  a.offset = e.offset;
  // The index is read whatever the status is, since a fault can still come with the records before
  // it: `{"items":[1,x]}` gives NLP_MALFORMED and the record `1`.
  if (index != nullptr) {
    std::uint64_t n = nlp_index_count(index);
    for (std::uint64_t i = 0; i < n; ++i) {
      a.starts.push_back(nlp_index_starts(index)[i]);
      // Starts and lengths are offsets into the whole input, not into the array. The records are
      // copied out here, before the index is freed.
      a.records.push_back(in.substr(nlp_index_starts(index)[i], nlp_index_lengths(index)[i]));
    }
    nlp_index_free(index);
  }
  // The count agrees, also on the error paths.
  std::uint64_t count = 0;
  nlp_error ce{};
  // For `{"items":[1,x]}` both calls must report NLP_MALFORMED at 12, and the count must be 1 and
  // not 0.
  EXPECT_EQ(nlp_count(reinterpret_cast<std::uint8_t const*>(in.data()), in.size(), &o, &count, &ce), a.status);
  EXPECT_EQ(count, a.records.size());
  EXPECT_EQ(ce.offset, a.offset);
  return a;
}

TEST(SelectParallelThreads, SmallDocuments) {
  struct Case {
    std::string doc;
    Select sel;
    std::vector<std::string> records;
    std::int32_t status, reason;
    std::uint64_t offset;
  };
  using V = std::vector<std::string>;
  // Offsets count from the first byte of the whole input. In `{"items":[1,x]}` the x is byte 12.
  // `{"items":[1,2` stops at its size, 13, and gives only `1`, as the number at the end was never
  // seen to finish. A missing member is reported at the closing brace: byte 6 of `{"a":1}`, and
  // byte 22 when the object without it is the second document. For the selector `.a[` the offset 3
  // is the end of the selector's own text.
  std::vector<Case> const cases = {
      {R"({"items":[1,{"a":[2]},"x"]})", Sel(".items"), V{"1", R"({"a":[2]})", R"("x")"}, NLP_OK, NLP_REASON_NONE, 0},
      {"{\"items\":[1]}\n{\"items\":[ 2 , 3 ]}\n", Sel(".items"), V{"1", "2", "3"}, NLP_OK, NLP_REASON_NONE, 0},
      {R"({"donn\u00e9es":{"r":[[1],[]]}})",
       Sel("/donn\xc3\xa9"
           "es/r"),
       V{"[1]", "[]"}, NLP_OK, NLP_REASON_NONE, 0},
      {R"({"items":[1,x]})", Sel(".items"), V{"1"}, NLP_MALFORMED, NLP_REASON_UNEXPECTED_BYTE, 12},
      {R"({"items":[1,2)", Sel(".items"), V{"1"}, NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 13},
      {R"({"items":[1]} garbage)", Sel(".items"), V{"1"}, NLP_MALFORMED, NLP_REASON_UNEXPECTED_BYTE, 14},
      {R"({"items":[1],"z":)", Sel(".items"), V{"1"}, NLP_MALFORMED, NLP_REASON_END_OF_INPUT, 17},
      {R"({"a":1})", Sel(".items"), V{}, NLP_NOT_FOUND, NLP_REASON_NO_MEMBER, 6},
      {"{\"items\":[1]}\n{\"a\":[2]}", Sel(".items"), V{"1"}, NLP_NOT_FOUND, NLP_REASON_NO_MEMBER, 22},
      {R"({"x":{"items":[5,6]}})", Key("items", "{\"\"{"), V{"5", "6"}, NLP_OK, NLP_REASON_NONE, 0},
      {R"({"items":[5,6]})", Key("items"), V{"5", "6"}, NLP_OK, NLP_REASON_NONE, 0},
      {R"({"items":[5,6]})", Sel(".a["), V{}, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, 3},
      {R"({"items":[5,6]})", Select{".items", "items", "", true, false}, V{}, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID,
       0},
      {R"({"items":[5,6]})", Select{"", "", "{", false, true}, V{}, NLP_INVALID_ARGUMENT, NLP_REASON_INVALID, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.doc);
    Answer a = Find(c.doc, c.sel, 1);
    EXPECT_EQ(a.records, c.records);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(a.offset, c.offset);
    // The one-thread answer has just been held against the table, so the other thread counts need
    // only equal it.
    for (std::uint32_t threads : {2u, 5u}) EXPECT_EQ(Find(c.doc, c.sel, threads), a) << threads << " threads";
  }
}

// The planned windows on small documents: every first window size, thread
// count and minimum piece size gives the records and the outcome of one
// thread over one window.
TEST(SelectParallelThreads, EveryWindowAndPieceSizeOnSmallDocuments) {
  newline_test::JsonGenerator gen(11);
  // The strings hold brackets, escaped quotes and a final escaped backslash, so a window can begin
  // inside a string or between a backslash and the byte it escapes. The other three end badly in
  // different places: cut off in a later member, a wrong bracket inside the array, and a stray
  // byte after the document.
  std::vector<std::pair<std::string, std::string>> docs = {
      {R"({"a":{"items":[1,[2,"]\"",{}],{"b":[3]},"x\\",-4.5e1]},"z":[[]]} {"a":{"items":[]}})", ".a.items"},
      {R"({"items":[1,2,{"c":"\"]"}],"more":{"x":)", ".items"},
      {R"({"items":[1,[2,3}],4]})", ".items"},
      {R"({"items":[1,2,3,4,5,6,7,8,9,10,11,12]} x)", ".items"},
  };
  for (int i = 0; i < 6; ++i) docs.push_back({"{\"k\":0,\"items\":" + gen.ArrayOf(4, true) + "}", ".items"});
  // Takes the place of a thread pool: the pieces run one after another on the calling thread. What
  // is tested here is how the input is divided and joined again, not what happens when pieces run
  // at the same time.
  auto forEach = [](std::size_t count, auto const& work) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return true;
  };
  for (auto const& entry : docs) {
    std::string const& doc = entry.first;
    std::string const& text = entry.second;
    SCOPED_TRACE(doc);
    Selector sel;
    ASSERT_FALSE(ParseSelect(text, sel));
    auto const* data = reinterpret_cast<std::uint8_t const*>(doc.data());
    // A minPiece of 0 is not passed on as a size. It turns on the bool argument before it and
    // passes a minimum of 1; other values leave the bool off and go through unchanged.
    auto run = [&](unsigned threads, std::uint64_t window, std::uint64_t minPiece) {
      Answer a;
      SelectedOutcome r = SplitSelectedArrays<true>(
          data, doc.size(), sel, threads, minPiece == 0, minPiece == 0 ? 1 : minPiece, forEach,
          [&](std::uint64_t start, std::uint64_t length) {
            // Records are appended as they are reported, so a piece delivered out of order makes
            // the answers differ even when the set of records is right.
            a.starts.push_back(start);
            a.records.push_back(doc.substr(start, length));
          },
          window);
      a.status = r.status;
      a.reason = r.reason;
      a.offset = r.offset;
      return a;
    };
    // The reference run: its window of 2^63 - 1 bytes is larger than the document, so everything
    // falls in one window.
    Answer const one = run(1, ~std::uint64_t{0} >> 1, 1);
    // The step grows with the window, giving 1, 2, 3, 4, 6, 8, 11, 14, 18 and 23 bytes.
    for (std::uint64_t window = 1; window <= 24; window += 1 + window / 4) {
      for (unsigned threads : {1u, 2u, 3u, 5u}) {
        for (std::uint64_t minPiece : {0u, 1u, 3u}) {
          // ASSERT leaves the test at the first difference, and the message names the combination
          // that caused it.
          ASSERT_EQ(run(threads, window, minPiece), one)
              << "window " << window << ", " << threads << " threads, pieces of " << minPiece;
        }
      }
    }
  }
}

// A document whose array is split in planned windows: a large member before
// it, several megabytes of elements, more after it, then a second document.
TEST(SelectParallelThreads, EveryThreadCountGivesTheOneThreadAnswer) {
  newline_test::JsonGenerator::Style style;
  style.maxDepth = 5;
  newline_test::JsonGenerator gen(77, style);
  // Grows to at least 1.5 MiB (3 << 19 bytes), so the selected array starts far into the input.
  std::string meta = "[";
  while (meta.size() < (std::size_t{3} << 19)) meta += gen.Value() + ",";
  // Each value above was followed by a comma, so a last element is needed before the bracket to
  // keep the array valid.
  meta += "0]";
  std::string items;
  std::vector<std::size_t> commas;  // the separators between elements
  while (items.size() < (std::size_t{5} << 20)) {
    // The comma goes before each element but the first, so `items` never ends in one. The offsets
    // kept in `commas` count from the start of `items`.
    if (!items.empty()) {
      commas.push_back(items.size());
      items += ',';
    }
    items += gen.Value();
  }
  // Ends just after the opening bracket, so head.size() plus an offset in `items` is that byte's
  // offset in `doc`.
  std::string const head = "{\"meta\":" + meta + ",\"items\":[";
  // The `items` inside `z` is one level down and must not be selected, so 9 is not a record. The
  // second document adds exactly one, `"last"`.
  std::string const doc = head + items + "],\"z\":{\"items\":[9]}}\n{\"items\":[\"last\"]}";
  // The array rules on the array alone give the same elements.
  Answer alone = Find("[" + items + "]", Select{}, 1, NLP_FORMAT_ARRAY);
  ASSERT_EQ(alone.status, NLP_OK);
  alone.records.push_back("\"last\"");

  std::vector<std::string> variants = {doc};
  // damaged between two elements in the middle, and cut inside the array
  std::size_t const at = head.size() + commas[commas.size() / 2];
  std::string bad = doc;
  bad[at] = ':';
  variants.push_back(bad);
  // Cuts 12345 bytes off the end of `items`, so the input stops inside the array and the fault is
  // at the input's size.
  variants.push_back(doc.substr(0, head.size() + items.size() - 12345));
  for (std::size_t v = 0; v < variants.size(); ++v) {
    SCOPED_TRACE(v);
    Answer one = Find(variants[v], Sel(".items"), 1);
    if (v == 0) {
      EXPECT_EQ(one.status, NLP_OK);
      EXPECT_EQ(one.records, alone.records);
    } else {
      EXPECT_EQ(one.status, NLP_MALFORMED);
      EXPECT_EQ(one.offset, v == 1 ? at : variants[v].size());
      // Makes sure that the damaged inputs still yield many records before the fault. With few or
      // none, the comparisons between thread counts would show little.
      EXPECT_GT(one.records.size(), 100u);
    }
    for (std::uint32_t threads : {2u, 3u, 4u, 7u, 16u}) {
      EXPECT_EQ(Find(variants[v], Sel(".items"), threads), one) << threads << " threads";
    }
    EXPECT_EQ(Find(variants[v], Sel(".items"), 0), one) << "every CPU";
    // The cuts fall on record starts (or where the run stopped), the same for every thread count.
    std::vector<std::uint64_t> first;
    Select const items = Sel(".items");  // the options point into it
    for (std::uint32_t threads : {1u, 4u}) {
      nlp_options o = Options(items, threads);
      // Seven ranges have eight bounds. The loop below checks the six inner ones and uses the
      // first only as the lower neighbour of cuts[1].
      std::vector<std::uint64_t> cuts(8);
      nlp_error e{};
      std::string const& in = variants[v];
      // The cut reports the same status as the search, and its bounds are checked on the damaged
      // inputs too.
      EXPECT_EQ(nlp_cut(reinterpret_cast<std::uint8_t const*>(in.data()), in.size(), &o, 7, cuts.data(), &e),
                one.status);
      // A cut with no record start left to fall on lands here: at the input's end, or at the fault
      // if there was one.
      std::uint64_t const end = one.status == NLP_OK ? in.size() : one.offset;
      for (std::size_t i = 1; i < 7; ++i) {
        // binary_search needs ascending starts, which holds as long as records are reported in
        // input order.
        bool onStart = std::binary_search(one.starts.begin(), one.starts.end(), cuts[i]);
        EXPECT_TRUE(onStart || cuts[i] == end) << "cut " << i << " at " << cuts[i];
        EXPECT_LE(cuts[i - 1], cuts[i]);
      }
      // Filled by the one-thread round and then left alone, so the four-thread round is compared
      // with it.
      if (first.empty()) first = cuts;
      EXPECT_EQ(cuts, first) << threads << " threads";
    }
  }
}

// The planned answer, every step checked.
Answer Planned(std::string const& in, Select const& s, std::uint64_t block, std::uint64_t chunk) {
  // PlanSelection reports its own checks through the callback. A failed one is recorded with its
  // text and the run goes on, so the final answer is still compared with the whole-input one.
  nlp_options const o = Options(s, 1);
  newline_test::PlannedSelection p =
      newline_test::PlanSelection(in, o, block, chunk, [](bool ok, char const* what) { EXPECT_TRUE(ok) << what; });
  Answer a;
  a.records = std::move(p.records);
  a.starts = std::move(p.starts);
  a.status = p.status;
  a.reason = p.reason;
  a.offset = p.offset;
  return a;
}

TEST(SelectParallelPlanning, EveryBlockAndChunkSizeGivesTheWholeInputAnswer) {
  newline_test::JsonGenerator gen(5);
  // Inputs that fail are as important here as those that succeed: selectors that do not parse,
  // empty and blank inputs, a leading byte order mark, and faults before, inside and after the
  // array must all come out of the planning with the same status, reason and offset.
  std::vector<std::pair<std::string, Select>> docs = {
      {R"({"items":[1,{"a":[2]},"x"]})", Sel(".items")},
      {"{\"items\":[1]}\n{\"items\":[ 2 , 3 ]}\n", Sel(".items")},
      {"\xEF\xBB\xBF{\"items\":[1]} {\"items\":[]}", Sel("/items")},
      {R"({"donn\u00e9es":{"r":[[1],[]]}})", Sel("/donn\xc3\xa9"
                                                 "es/r")},
      {R"({"caf\u00e9":[1,2]})", Key("caf\xc3\xa9")},
      {R"({"a":[{"b":0},{"b":[7,[8]]}],"c":1})", Sel(".a[1].b")},
      {R"([[0],["x",["y"]]])", Sel(".[1][1]")},
      {R"([1, 2] [3])", Sel(".")},
      {R"({"items":[1,x]})", Sel(".items")},
      {R"({"items":[1,2)", Sel(".items")},
      {R"({"items":[1]} garbage)", Sel(".items")},
      {R"({"items":[1],"z":)", Sel(".items")},
      {R"({"items":[1]])", Sel(".items")},
      {R"({"items":[1]}  )", Sel(".items")},
      {R"({"items":[1]  )", Sel(".items")},
      {R"({"a":1})", Sel(".items")},
      {R"({"a\u":1})", Sel(".items")},
      {"{\"items\":[1]}\n{\"a\":[2]}", Sel(".items")},
      {"{\"items\":[1]}\n\"s\"", Sel(".items")},
      {R"({"x":{"items":[5,6]}})", Key("items", "{\"\"{")},
      {R"({"x":{"item":[5,6]}})", Key("items", "{\"\"{")},
      {R"({"items":{"a":1}})", Key("items")},
      {R"({"items":[5,6]})", Sel(".a[")},
      {"", Sel(".items")},
      {"  ", Sel(".items")},
  };
  // Generated pairs of documents, so blocks also end inside nested values and between two selected
  // arrays.
  for (int i = 0; i < 8; ++i) {
    docs.push_back({"{\"k\":" + gen.Value() + ",\"items\":" + gen.ArrayOf(5, true) + ",\"z\":" + gen.Value() + "}\n" +
                        "{\"items\":" + gen.ArrayOf(3, true) + "}",
                    Sel(".items")});
  }
  for (auto const& [doc, sel] : docs) {
    SCOPED_TRACE(doc);
    Answer const whole = Find(doc, sel, 1);
    // Goes up by one as far as 8, then faster: 8, 10, 12, 14, 16, 19. The limit is one more than
    // the size, so the empty input still gets a round, with blocks of 1.
    for (std::uint64_t block = 1; block <= doc.size() + 1; block += 1 + block / 8) {
      for (std::uint64_t chunk : {1u, 2u, 7u, 1000u}) {
        ASSERT_EQ(Planned(doc, sel, block, chunk), whole) << "blocks of " << block << ", chunks of " << chunk;
      }
    }
  }
}

TEST(SelectParallelPlanning, BadArguments) {
  nlp_options none;
  nlp_options_init(&none);
  nlp_selection* s = nullptr;
  nlp_error e{};
  // Without a select or key option there is nothing to look for: the call is refused and `s` stays
  // null.
  EXPECT_EQ(nlp_selection_initial(&none, &s, &e), NLP_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
  Select const items = Sel(".items");
  nlp_options o = Options(items, 1);
  ASSERT_EQ(nlp_selection_initial(&o, &s, &e), NLP_OK);
  nlp_selection* past = nullptr;
  EXPECT_EQ(nlp_selection_past(s, 5, &past, &e), NLP_INVALID_ARGUMENT);  // not at an array
  std::string const doc = R"({"items":[]})";
  nlp_selection* found = nullptr;
  ASSERT_EQ(nlp_selection_find(reinterpret_cast<std::uint8_t const*>(doc.data()), doc.size(), 1, s, &o, &found, &e),
            NLP_OK);
  ASSERT_NE(found, nullptr);
  // Byte 9 is the opening bracket itself, not the first byte after it.
  EXPECT_EQ(nlp_selection_offset(found), 9u);
  nlp_selection* again = nullptr;
  EXPECT_EQ(nlp_selection_find(reinterpret_cast<std::uint8_t const*>(doc.data()), doc.size(), 1, found, &o, &again, &e),
            NLP_INVALID_ARGUMENT);                                            // at an array: past it first
  EXPECT_EQ(nlp_selection_past(found, 10, &past, &e), NLP_INVALID_ARGUMENT);  // inside the array
  std::uint8_t const junk[] = {0x3C, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(nlp_selection_deserialize(junk, sizeof junk, &again, &e), NLP_INVALID_ARGUMENT);  // at an array, unstarted
  EXPECT_EQ(nlp_selection_deserialize(junk, 5, &again, &e), NLP_INVALID_ARGUMENT);
  // Fields that disagree: an unstarted selection past the input's start, more
  // open levels than bytes before the offset.
  std::uint8_t const unstarted[] = {0x3C, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(nlp_selection_deserialize(unstarted, sizeof unstarted, &again, &e), NLP_INVALID_ARGUMENT);
  std::uint8_t const deep[] = {0x3C, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(nlp_selection_deserialize(deep, sizeof deep, &again, &e), NLP_INVALID_ARGUMENT);
  // The same bytes with one field changed are accepted, which shows that the refusal above came
  // from the fields disagreeing and not from some other part of them.
  std::uint8_t deepOk[sizeof deep];
  std::memcpy(deepOk, deep, sizeof deep);
  deepOk[3] = 2;  // two levels before offset 2
  ASSERT_EQ(nlp_selection_deserialize(deepOk, sizeof deepOk, &again, &e), NLP_OK);
  // The caller releases each selection it was given; these three come from the calls above that
  // returned NLP_OK.
  nlp_selection_free(again);
  nlp_selection_free(found);
  nlp_selection_free(s);
}

// A row of tests/select_not_found.tsv, the table of selections not found that
// recsplit's and Python's tests read too.
struct NotFoundRow {
  // A row of the file has six columns: the kind, the selector or key, the path, the input, the
  // offset and the message. The first three become this Select.
  Select sel;
  std::string in;
  std::uint64_t offset = 0;
  std::string message;
};

std::vector<NotFoundRow> NotFoundTable() {
  // NEWLINE_SOURCE_DIR is a string literal joined to the path when compiling. If the file cannot
  // be opened the loop reads nothing, and the row count check at the end fails.
  std::ifstream file(NEWLINE_SOURCE_DIR "/tests/select_not_found.tsv");
  std::vector<NotFoundRow> rows;
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    // Empty fields are kept, since the path or the input may be empty: `a`, two tabs and `b` give
    // three fields, the middle one empty.
    for (std::size_t at = 0;;) {
      std::size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    EXPECT_EQ(f.size(), 6u) << line;
    // A row with the wrong number of fields is reported and skipped, because the line below reads
    // up to f[5].
    if (f.size() != 6) continue;
    // The path column is read only in key rows. std::stoull throws if the offset column holds no
    // number.
    rows.push_back({f[0] == "key" ? Key(f[1], f[2]) : Sel(f[1]), f[3], std::stoull(f[4]), f[5]});
  }
  EXPECT_GT(rows.size(), 10u);
  return rows;
}

// Asks for the length with no buffer, then tries a buffer one byte too small, then one that fits.
// The first two calls fail but still have to leave the length in `n`, which the next step relies
// on.
std::string Message(nlp_options const& o, nlp_error const& e) {
  std::uint64_t n = 0;
  EXPECT_EQ(nlp_error_message(&o, &e, nullptr, 0, &n), NLP_INVALID_ARGUMENT);
  // The stars show whether the call that found too little room wrote to the start of the buffer
  // anyway.
  std::string text(n + 1, '*');
  EXPECT_EQ(nlp_error_message(&o, &e, text.data(), n, &n), NLP_INVALID_ARGUMENT);  // no room for the NUL
  EXPECT_EQ(text[0], '*');
  EXPECT_EQ(nlp_error_message(&o, &e, text.data(), n + 1, &n), NLP_OK);
  EXPECT_EQ(text[n], '\0');
  text.resize(n);
  return text;
}

// The whole-input calls on 1 and 3 threads and the planning give one error
// (its reason says why), and its message is the table's.
TEST(SelectNotFound, TheSharedTableThroughTheCInterface) {
  for (NotFoundRow const& row : NotFoundTable()) {
    SCOPED_TRACE(row.message);
    Answer const a = Find(row.in, row.sel, 1);
    EXPECT_EQ(a.status, NLP_NOT_FOUND);
    EXPECT_EQ(a.offset, row.offset);
    // A reason holds more than its kind, so NLP_REASON_KIND takes the kind out before the
    // comparison. The two bounds hold only while the not-found kinds stay next to each other in
    // value.
    EXPECT_GE(NLP_REASON_KIND(a.reason), NLP_REASON_NO_MEMBER);
    EXPECT_LE(NLP_REASON_KIND(a.reason), NLP_REASON_PATH_DIFFERS);
    EXPECT_STRNE(nlp_reason_text(a.reason), "unknown reason");
    EXPECT_EQ(Find(row.in, row.sel, 3), a);
    for (std::uint64_t block : {1u, 4u, 64u}) EXPECT_EQ(Planned(row.in, row.sel, block, 3), a) << block;
    nlp_options const o = Options(row.sel, 1);
    // The message is made from the options and these three numbers alone; the input is not passed
    // again.
    nlp_error const e{a.status, a.reason, a.offset};
    EXPECT_EQ(Message(o, e), row.message);
  }
}

TEST(SelectNotFound, MessageArguments) {
  // Named variables, because the options made from them keep pointers to their text.
  Select const ab = Sel(".a.b"), k = Key("k");
  nlp_options const o = Options(ab, 1);
  // The step is stored from bit 8 up and counts from 0, so 1 << 8 is the step `b`, looked for in
  // the object at `.a`. The shift binds tighter than the `|`.
  nlp_error e{NLP_NOT_FOUND, NLP_REASON_NO_MEMBER | 1 << 8, 9};
  EXPECT_EQ(Message(o, e), R"('.a.b' not found: no member "b" in the object at .a)");
  EXPECT_STREQ(nlp_reason_text(e.reason), "the object has no such member");
  // Without a step: the selector alone. Steps past the selector's: its last.
  e.reason = NLP_REASON_NOT_FOUND;
  EXPECT_EQ(Message(o, e), "'.a.b' not found");
  EXPECT_EQ(Message(Options(k, 1), e), R"(key "k" not found)");
  e.reason = NLP_REASON_NO_ELEMENT | 7 << 8;
  EXPECT_EQ(Message(o, e), "'.a.b' not found: the array at .a.b has no element 0");
  std::uint64_t n = 5;
  char buffer[100];
  e.status = NLP_MALFORMED;
  e.reason = NLP_REASON_UNEXPECTED_BYTE;
  EXPECT_EQ(nlp_error_message(&o, &e, buffer, sizeof buffer, &n), NLP_INVALID_ARGUMENT);  // only NLP_NOT_FOUND
  // Put back to a status that has a message, so that the refusals below can come only from the
  // argument each of them leaves out.
  e.status = NLP_NOT_FOUND;
  nlp_options none;
  nlp_options_init(&none);
  EXPECT_EQ(nlp_error_message(&none, &e, buffer, sizeof buffer, &n), NLP_INVALID_ARGUMENT);  // no selector
  EXPECT_EQ(nlp_error_message(nullptr, &e, buffer, sizeof buffer, &n), NLP_INVALID_ARGUMENT);
  EXPECT_EQ(nlp_error_message(&o, nullptr, buffer, sizeof buffer, &n), NLP_INVALID_ARGUMENT);
  EXPECT_EQ(nlp_error_message(&o, &e, buffer, sizeof buffer, nullptr), NLP_INVALID_ARGUMENT);
}

}  // namespace
