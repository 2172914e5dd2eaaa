// Places test input against pages mapped without access, so that any read
// outside the range handed to the library crashes the test.
#ifndef NEWLINE_TESTS_GUARDED_H
#define NEWLINE_TESTS_GUARDED_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace newline_test {

// A copy of some bytes whose range either ends exactly where an inaccessible
// page begins (Tail) or begins exactly where one ends (Head).
class Guarded {
 public:
  enum Side { Tail, Head };

  explicit Guarded(std::string_view bytes, Side side = Tail) : size_(bytes.size()) {
    std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::size_t dataPages = (bytes.size() + page - 1) / page;
    length_ = (dataPages + 2) * page;
    void* m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(m);
    // guard page, data pages, guard page
    if (mprotect(base_, page, PROT_NONE) != 0) std::abort();
    if (mprotect(base_ + (dataPages + 1) * page, page, PROT_NONE) != 0) std::abort();
    char* dataBegin = base_ + page;
    char* dataEnd = dataBegin + dataPages * page;
    begin_ = side == Tail ? dataEnd - bytes.size() : dataBegin;
    if (!bytes.empty()) std::memcpy(begin_, bytes.data(), bytes.size());
  }
  Guarded(Guarded const&) = delete;
  Guarded& operator=(Guarded const&) = delete;
  ~Guarded() { munmap(base_, length_); }

  char* begin() const { return begin_; }
  char* end() const { return begin_ + size_; }
  std::size_t size() const { return size_; }

 private:
  char* base_ = nullptr;
  std::size_t length_ = 0;
  char* begin_ = nullptr;
  std::size_t size_ = 0;
};

// Runs `check(begin, end)` on the bytes placed both ways.
template <class Check>
void OnBothGuards(std::string_view bytes, Check check) {
  {
    Guarded g(bytes, Guarded::Tail);
    check(static_cast<char const*>(g.begin()), static_cast<char const*>(g.end()));
  }
  {
    Guarded g(bytes, Guarded::Head);
    check(static_cast<char const*>(g.begin()), static_cast<char const*>(g.end()));
  }
}

}  // namespace newline_test

#endif  // NEWLINE_TESTS_GUARDED_H
