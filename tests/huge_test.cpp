// Ranges longer than 4 GiB. A sparse anonymous mapping reads as zero bytes
// without using memory, so only the pages written at the start and the end
// are real; an inaccessible page follows the range.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "locator_caller.h"
#include "newline.h"

namespace {

constexpr std::uint64_t kHuge = (std::uint64_t{1} << 32) + 4096 * 3 + 123;

class Sparse {
 public:
  explicit Sparse(std::uint64_t size) : size_(size) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t dataLength = (size + page - 1) / page * page;
    length_ = dataLength + page;
    void* m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return;
    base_ = static_cast<char*>(m);
    // Read, untouched huge pages all map the one huge zero page: a few
    // thousand page faults for the whole range instead of a million.
    madvise(base_, length_, MADV_HUGEPAGE);
    if (mprotect(base_ + dataLength, page, PROT_NONE) != 0) {
      munmap(base_, length_);
      base_ = nullptr;
      return;
    }
    begin_ = base_ + dataLength - size;  // the range ends at the inaccessible page
  }
  Sparse(Sparse const&) = delete;
  Sparse& operator=(Sparse const&) = delete;
  ~Sparse() {
    if (base_ != nullptr) munmap(base_, length_);
  }

  bool ok() const { return base_ != nullptr; }
  char* begin() const { return begin_; }
  char* end() const { return begin_ + size_; }
  void Head(std::string_view bytes) { std::memcpy(begin_, bytes.data(), bytes.size()); }
  void Tail(std::string_view bytes) { std::memcpy(end() - bytes.size(), bytes.data(), bytes.size()); }

 private:
  std::uint64_t size_;
  std::size_t length_ = 0;
  char* base_ = nullptr;
  char* begin_ = nullptr;
};

#define REQUIRE_MAPPING(s) \
  if (!(s).ok()) GTEST_SKIP() << "cannot map " << kHuge << " bytes of address space"

TEST(HugeRange, FindNewlineNearTheEnd) {
  Sparse s(kHuge);
  REQUIRE_MAPPING(s);
  s.Tail("\nab");
  EXPECT_EQ(FindNewline(s.begin(), s.end()), s.end() - 2);
}

// A string of zero bytes, more than 4 GiB long, whose escaped quote lies
// near the end: the element and the record end only at the real quote.
TEST(HugeRange, StringWithEscapedQuoteNearTheEnd) {
  Sparse s(kHuge);
  REQUIRE_MAPPING(s);
  s.Head("{\"s\": \"");
  s.Tail("\\\"\\\\\"}, 7]");
  JsonArrayParsingResult r = EndOfBuffer;
  char const* p = BufferedFindJsonObject(s.begin(), s.end(), 0, &r);
  EXPECT_EQ(r, NewLineFound);
  EXPECT_EQ(p, s.end() - 2);  // the next element's first byte

  // Each tail covers the one before it.
  s.Head("\"      ");
  s.Tail(" \\\"\\\\\"\n 7\n");
  r = EndOfBuffer;
  p = BufferedFindNewJsonLine(s.begin(), s.end(), 0, &r);
  EXPECT_EQ(r, NewLineFound);
  EXPECT_EQ(p, s.end() - 2);  // the next record's first byte

  // The last quote escaped too: the string is still open at the end.
  s.Tail(" \\\"\\\\\\\"   ");
  r = NewLineFound;
  p = BufferedFindNewJsonLine(s.begin(), s.end(), 0, &r);
  EXPECT_EQ(r, EndOfBuffer);
  EXPECT_EQ(p, s.end());
}

// The locator stores the backslash run that is live at the end of a range
// past 4 GiB: offsets modulo 2^32, and the next range continues the chain.
TEST(HugeRange, LocatorCarriesBackslashRunPastFourGiB) {
  Sparse s(kHuge);
  REQUIRE_MAPPING(s);
  s.Head("{\"skip\": \"");
  s.Tail("\\\\\\");
  char const path[] = "{";
  std::string_view const key = "\"items\"";
  JsonControlSymbol symbols[8];
  int positions[8], ids[8];
  newline_test::LocatorState st;
  auto call = [&](char const* b, char const* e, int id) {
    return st.Call(b, e, id, path, key, {symbols, 8, positions, ids, 8});
  };
  EXPECT_EQ(call(s.begin(), s.end(), 5), s.end());
  EXPECT_EQ(st.result, EndOfBuffer);
  ASSERT_EQ(st.backslashCount, 3);
  EXPECT_TRUE(st.insideString);
  for (int i = 0; i < 3; ++i) {
    std::uint64_t offset = kHuge - 3 + static_cast<std::uint64_t>(i);
    EXPECT_EQ(positions[i], static_cast<int>(static_cast<std::uint32_t>(offset))) << i;
    EXPECT_EQ(ids[i], 5);
  }

  // Three carried backslashes: the quote is escaped, the next one closes.
  static char const rest[] = "\"\", \"items\": [1]}";
  char const* got = call(rest, rest + sizeof rest - 1, 6);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got - rest, 14);
  EXPECT_EQ(st.result, NewLineFound);  // the code of the string value's skip
}

}  // namespace
