// Memory use of the exported functions, watched through a replaced global
// operator new: ordinary input allocates nothing, and deep nesting (which
// grows a scan state past its inline store) survives an allocation failure at
// every single allocation the call makes: std::bad_alloc reaches the caller,
// `*result` and the caller-held state stay as they were, nothing leaks, and
// the same call succeeds once memory is there again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "guarded.h"
#include "json_gen.h"
#include "locator_caller.h"
#include "newline.h"

// ---------------------------------------------------------------------------
// The counting allocator. Only allocations made while the window is open are
// counted (GoogleTest allocates too); each block carries a header with its
// size and whether it was counted, so live bytes can be followed exactly.
namespace {

struct Counter {
  bool open = false;
  long allocations = 0;  // counted allocations, failed ones included
  long failAt = 0;       // the allocation with this number fails (0: none)
  long liveBlocks = 0;
  long long liveBytes = 0;
};
Counter counter;

struct BlockHeader {
  std::size_t size;
  std::size_t counted;
};
static_assert(sizeof(BlockHeader) == 16);

std::size_t HeaderSpace(std::size_t align) { return align < 16 ? 16 : align; }

void* Allocate(std::size_t size, std::size_t align, bool nothrow) {
  bool counted = counter.open;
  if (counted && ++counter.allocations == counter.failAt) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  std::size_t header = HeaderSpace(align);
  void* raw;
  if (align <= 16) {
    raw = std::malloc(size + header);
  } else {
    std::size_t total = (size + header + align - 1) / align * align;
    raw = std::aligned_alloc(align, total);
  }
  if (raw == nullptr) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  char* user = static_cast<char*>(raw) + header;
  BlockHeader* h = reinterpret_cast<BlockHeader*>(user - sizeof(BlockHeader));
  h->size = size;
  h->counted = counted;
  if (counted) {
    ++counter.liveBlocks;
    counter.liveBytes += static_cast<long long>(size);
  }
  return user;
}

void Release(void* p, std::size_t align) {
  if (p == nullptr) return;
  char* user = static_cast<char*>(p);
  BlockHeader* h = reinterpret_cast<BlockHeader*>(user - sizeof(BlockHeader));
  if (h->counted) {
    --counter.liveBlocks;
    counter.liveBytes -= static_cast<long long>(h->size);
  }
  std::free(user - HeaderSpace(align));
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n, 0, false); }
void* operator new[](std::size_t n) { return Allocate(n, 0, false); }
void* operator new(std::size_t n, std::nothrow_t const&) noexcept { return Allocate(n, 0, true); }
void* operator new[](std::size_t n, std::nothrow_t const&) noexcept { return Allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, std::nothrow_t const&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, std::nothrow_t const&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { Release(p, 0); }
void operator delete[](void* p) noexcept { Release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete(void* p, std::nothrow_t const&) noexcept { Release(p, 0); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { Release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { Release(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { Release(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::align_val_t a, std::nothrow_t const&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, std::nothrow_t const&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}

namespace {

using newline_test::Guarded;

constexpr JsonArrayParsingResult kSentinel = static_cast<JsonArrayParsingResult>(0x5A5A);

struct Observed {
  bool threw = false;  // std::bad_alloc came out of the call
  long allocations = 0;
  long liveBlocks = 0;
  long long liveBytes = 0;
};

// Closes the window for the test's own work inside a watched call.
class Paused {
 public:
  Paused() : was_(counter.open) { counter.open = false; }
  ~Paused() { counter.open = was_; }
  Paused(Paused const&) = delete;
  Paused& operator=(Paused const&) = delete;

 private:
  bool was_;
};

// Runs `call` with the window open; the allocation numbered `failAt` fails.
template <class Call>
Observed Watch(Call&& call, long failAt = 0) {
  counter.allocations = 0;
  counter.failAt = failAt;
  counter.liveBlocks = 0;
  counter.liveBytes = 0;
  Observed o;
  counter.open = true;
  try {
    call();
  } catch (std::bad_alloc const&) {
    o.threw = true;
  }
  counter.open = false;
  o.allocations = counter.allocations;
  o.liveBlocks = counter.liveBlocks;
  o.liveBytes = counter.liveBytes;
  return o;
}

// Hides a pointer from the optimiser, which may otherwise drop a new/delete
// pair whose block is never used.
template <class T>
T* Opaque(T* p) {
  asm volatile("" : "+r"(p) : : "memory");
  return p;
}

TEST(AllocCounter, CountsAndFailsEveryForm) {
  Observed o = Watch([] {
    delete Opaque(new int(1));
    delete[] Opaque(new char[3]);
    delete Opaque(new (std::nothrow) int(2));
    struct alignas(64) Wide {
      char b[64];
    };
    delete Opaque(new Wide);
    delete[] Opaque(new Wide[2]);
    ::operator delete (Opaque(::operator new (5, std::align_val_t{128}, std::nothrow)), std::align_val_t{128});
  });
  EXPECT_FALSE(o.threw);
  EXPECT_EQ(o.allocations, 6);
  EXPECT_EQ(o.liveBlocks, 0);
  EXPECT_EQ(o.liveBytes, 0);

  int* leaked = nullptr;
  o = Watch([&] { leaked = Opaque(new int(3)); });
  EXPECT_EQ(o.liveBlocks, 1);
  EXPECT_EQ(o.liveBytes, static_cast<long long>(sizeof(int)));
  delete leaked;

  o = Watch([] { delete Opaque(new int(4)); }, 1);
  EXPECT_TRUE(o.threw);
  EXPECT_EQ(o.liveBlocks, 0);
  void* none = nullptr;
  o = Watch([&] { none = ::operator new(8, std::nothrow); }, 1);
  EXPECT_FALSE(o.threw);
  EXPECT_EQ(none, nullptr);
}

// ---------------------------------------------------------------------------
// The caller-held state of one locator search, with room to spare so that the
// state handed in and the one after a call can be compared whole.
struct Search : newline_test::LocatorState {
  explicit Search(int symbolCapacity, int backslashCapacity)
      : symbols(static_cast<std::size_t>(symbolCapacity), static_cast<JsonControlSymbol>(0x6B6B6B6B)),
        positions(static_cast<std::size_t>(backslashCapacity), 0x13579BDF),
        ids(static_cast<std::size_t>(backslashCapacity), 0x2468ACE0) {}

  char const* Call(char const* begin, char const* end, int bufferId, std::string const& path, std::string const& key) {
    return LocatorState::Call(begin, end, bufferId, path, key,
                              {symbols.data(), static_cast<int>(symbols.size()), positions.data(), ids.data(),
                               static_cast<int>(positions.size())});
  }

  bool operator==(Search const&) const = default;

  std::vector<JsonControlSymbol> symbols;
  std::vector<int> positions, ids;
};

std::string Nested(std::size_t depth, std::string const& inner = "1") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += i % 3 == 2 ? "[" : "{\"k\":";
  s += inner;
  for (std::size_t i = depth; i-- > 0;) s += i % 3 == 2 ? "]" : "}";
  return s;
}

// Everything a caller could do with ordinary input, run over the bytes placed
// against a guard page.
void SplitEverything(std::string const& text, std::string const& key) {
  std::optional<Paused> paused(std::in_place);
  Guarded g(text);
  std::vector<Search> searches(8, Search(256, 1 << 14));
  paused.reset();
  char const* b = g.begin();
  char const* e = g.end();
  volatile std::size_t sink = 0;
  for (char* p = g.begin(); p < g.end();) {
    char* q = FindNewline(p, g.end());
    sink = sink + static_cast<std::size_t>(q - p);
    if (q == p) break;
    p = q;
  }
  JsonArrayParsingResult r = NewLineFound;
  for (char const* p = FindBeginningOfJsonArrayMultiLine(b, e); p < e;) {
    char const* q = BufferedFindJsonObject(p, e, 0, &r);
    if (r != NewLineFound || q <= p) break;
    p = q;
  }
  for (char const* p = b; p < e;) {
    char const* q = BufferedFindNewJsonLine(p, e, 1, &r);
    if ((r != NewLineFound && r != EndOfArray) || q <= p) break;
    p = q;
  }
  // Whole, in ranges of a few fixed lengths, and cut once at a few places
  // (which land inside the long values).
  std::size_t const n = text.size();
  std::size_t const plans[][2] = {{n, 0}, {1, 0}, {7, 0}, {64, 0}, {100, 0}, {n / 3, n}, {n / 2, n}, {2 * n / 3, n}};
  for (std::size_t i = 0; i < std::size(plans); ++i) {
    Search& s = searches[i];
    std::size_t const step = plans[i][0] == 0 ? 1 : plans[i][0];
    int id = 0;
    for (std::size_t from = 0;; ++id) {
      std::size_t to = id == 0 || plans[i][1] == 0 ? std::min(n, from + step) : plans[i][1];
      char const* found = s.Call(b + from, b + to, id, "{", key);
      if (found == nullptr || (s.result != EndOfBuffer && s.pathProgress == 1) || to == n) break;
      from = to;
    }
  }
}

TEST(Allocation, OrdinaryInputAllocatesNothing) {
  newline_test::JsonGenerator gen(6, {.pretty = true});
  std::string array = "[";
  for (int i = 0; i < 40; ++i) array += (i ? ",\n{\"v\": " : "{\"v\": ") + gen.Value(1) + "}";
  array += "]";
  std::string const deep = Nested(200);  // far beyond ordinary, still inside the inline store
  std::string const longString = "\"" + std::string(100000, 'x') + "\"";
  std::string const backslashes = "\"" + std::string(5000, '\\') + "\"";  // even: the quote closes
  std::string const oddBackslashes = "\"" + std::string(4999, '\\') + "\"]{}\"";

  std::vector<std::string> documents;
  documents.push_back(array);
  documents.push_back("[" + deep + ",\n" + deep + "]");
  documents.push_back("{\"a\": " + deep + ", \"s\": " + longString + ", \"b\": " + backslashes +
                      ", \"c\": " + oddBackslashes + ", \"items\": [" + deep + "]}");
  documents.push_back("[{\"s\":" + longString + "},{\"t\":" + backslashes + "},{\"u\":" + oddBackslashes + "}]");
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += gen.Value(0) + (i % 2 ? "\r\n" : "\n");
  documents.push_back(lines + deep + "\n" + longString + "\n");

  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::string const& d = documents[i];
    for (std::string const& key : {std::string("\"items\""), std::string("\"absent\"")}) {
      Observed o = Watch([&] { SplitEverything(d, key); });
      EXPECT_FALSE(o.threw);
      EXPECT_EQ(o.allocations, 0) << "document " << i << " key " << key;
    }
  }
}

// ---------------------------------------------------------------------------
// Deep nesting: the state grows on the heap, and every one of its allocations
// may fail.

constexpr std::size_t kDeep = 5000;

// Fails each allocation of `call` in turn; `check` runs after every failure.
template <class Call, class Check>
void FailEachAllocation(Call&& call, Check&& check) {
  Observed clean = Watch(call);
  ASSERT_FALSE(clean.threw);
  ASSERT_GT(clean.allocations, 0) << "nesting this deep should outgrow the inline store";
  EXPECT_EQ(clean.liveBlocks, 0);
  EXPECT_EQ(clean.liveBytes, 0);
  for (long k = 1; k <= clean.allocations; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.allocations) + " fails");
    Observed failed = Watch(call, k);
    EXPECT_TRUE(failed.threw);
    EXPECT_EQ(failed.allocations, k) << "no allocation after the failing one";
    EXPECT_EQ(failed.liveBlocks, 0);
    EXPECT_EQ(failed.liveBytes, 0);
    check();
  }
}

// The two splitters on deep input: every allocation a call makes can fail,
// `*result` is then left as it was, and with memory the answer is exact.
TEST(Allocation, SplittersFailCleanly) {
  struct Case {
    char const* name;
    bool element;  // BufferedFindJsonObject, else BufferedFindNewJsonLine
    std::string text;
    std::size_t begin;
    JsonArrayParsingResult code;
    std::size_t position;
  };
  std::string const closed = "[" + Nested(kDeep) + ", {}]";
  std::string const open = "[" + std::string(kDeep, '[');  // an array element that deep, unclosed
  std::string const line = Nested(kDeep) + "\n[1]\n";
  Case const cases[] = {
      {"array element", true, closed, 1, NewLineFound, closed.size() - 3},
      {"unclosed array element", true, open, 1, EndOfBuffer, open.size()},
      {"JSON line", false, line, 0, NewLineFound, line.size() - 4},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    Guarded g(c.text);
    char const* const b = g.begin() + c.begin;
    auto call = [&](JsonArrayParsingResult* r) {
      return c.element ? BufferedFindJsonObject(b, g.end(), 0, r) : BufferedFindNewJsonLine(b, g.end(), 0, r);
    };
    JsonArrayParsingResult r = kSentinel;
    FailEachAllocation(
        [&] {
          r = kSentinel;
          call(&r);
        },
        [&] { EXPECT_EQ(r, kSentinel); });
    r = kSentinel;
    char const* got = call(&r);
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(static_cast<std::size_t>(got - g.begin()), c.position);
  }
}

// The locator: the deep value of another member is skipped. After a failure
// the whole caller-held state (counts, flags, arrays, the path progress, the
// code) is what it was before the call, so the very same call can simply be
// repeated. The document is cut in two at `cut` (0: one range).
std::string LocatorDocument();

void LocatorFailsCleanly(std::size_t cut) {
  std::string const text = LocatorDocument();
  std::size_t const answer = text.size() - 3;
  std::string const key = "\"items\"";
  int const capacity = static_cast<int>(kDeep) + 8;
  Guarded g(text);
  char const* b = g.begin();
  char const* e = g.end();

  Search before(capacity, 16);
  if (cut > 0) {
    ASSERT_EQ(before.Call(b, b + cut, 0, "{", key), b + cut);
    ASSERT_EQ(before.pathProgress, 1);
    ASSERT_EQ(before.result, EndOfBuffer);
  }
  Search s = before;
  char const* got = nullptr;
  FailEachAllocation(
      [&] {
        {
          Paused p;  // restoring the state is not the call's work
          s = before;
        }
        got = s.Call(b + cut, e, 1, "{", key);
      },
      [&] {
        EXPECT_TRUE(s == before) << "caller-held state changed: " << s.Counts() << " (was " << before.Counts() << ")";
      });
  s = before;
  got = s.Call(b + cut, e, 1, "{", key);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(static_cast<std::size_t>(got - b), answer);
  EXPECT_EQ(s.result, NewLineFound);  // the code of the skip of the deep object
}

// {"deep": <kDeep levels around a string with escapes>, "items": [ 7]}
std::string LocatorDocument() { return "{\"deep\": " + Nested(kDeep, "\"\\\\\\\"\"") + ", \"items\": [ 7]}"; }

TEST(Allocation, LocatorFailsCleanlyAfterPathMetEarlier) {
  SCOPED_TRACE("the first range ends inside the first key");
  LocatorFailsCleanly(3);
}

TEST(Allocation, LocatorFailsCleanlyResumingDeepState) {
  {
    SCOPED_TRACE("the first range ends deep inside the skipped value");
    LocatorFailsCleanly(9 + 4 * kDeep / 2);
  }
  {
    SCOPED_TRACE("the first range ends inside the string at the bottom, two backslashes carried");
    LocatorFailsCleanly(LocatorDocument().find("\\\\\\") + 2);
  }
}

// The path and the deep skip in one call: the path progress met before the
// failure must not survive it either.
TEST(Allocation, LocatorFailsCleanlyInOneRange) { LocatorFailsCleanly(0); }

}  // namespace
