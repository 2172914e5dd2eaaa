// The shared library as a loadable unit: exactly the five functions are
// exported (under their C++ symbol names), nothing it imports prints or ends
// the process, it carries its soname, and it loads and runs through dlopen.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kLibrary = NEWLINE_LIBRARY_PATH;

// A sanitizer build adds its runtime's symbols to the library's tables; the
// symbol checks are about the release library.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
#define SKIP_IF_SANITIZED() \
  if (kSanitized) GTEST_SKIP() << "sanitizer build: the symbol tables hold the sanitizer runtime's symbols"

// Runs a shell command and returns what it printed; fails the test if it
// could not be run or did not exit with 0.
std::string Output(std::string const& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run: " << command;
    return out;
  }
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "failed: " << command;
  return out;
}

struct Symbol {
  std::string type;  // nm's letter: T text, D/B/R data, W/V weak, U undefined, ...
  std::string name;  // without any @version suffix
};

// The dynamic symbol table as `nm -D <filter>` lists it.
std::vector<Symbol> DynamicSymbols(std::string const& filter) {
  std::vector<Symbol> symbols;
  std::istringstream lines(Output("nm -D " + filter + " '" + kLibrary + "'"));
  std::string line;
  while (std::getline(lines, line)) {
    // "<value> <type> <name>" for defined symbols, "<spaces> <type> <name>" for undefined ones.
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;) words.push_back(w);
    if (words.size() < 2) continue;
    std::string name = words.back();
    std::string type = words[words.size() - 2];
    if (std::size_t at = name.find('@'); at != std::string::npos) name.resize(at);
    symbols.push_back({type, name});
  }
  return symbols;
}

const std::set<std::string> kExported = {
    "_Z11FindNewlinePcS_",
    "_Z33FindBeginningOfJsonArrayMultiLinePKcS0_",
    "_Z22BufferedFindJsonObjectPKcS0_iP22JsonArrayParsingResult",
    "_Z23BufferedFindNewJsonLinePKcS0_iP22JsonArrayParsingResult",
    "_Z27BufferedFindArrayByJsonPathPKcS0_iS0_S0_S0_S0_PiS1_PbP17JsonControlSymbolS1_iS2_S1_S1_S1_"
    "iP22JsonArrayParsingResult",
};

TEST(Exports, ExactlyTheFiveFunctions) {
  SKIP_IF_SANITIZED();
  // Entries some linkers add to every shared object's dynamic table; nothing else is let through.
  const std::set<std::string> linkerOwn = {"_init", "_fini", "_edata", "_end", "__bss_start"};
  std::set<std::string> defined;
  for (Symbol const& s : DynamicSymbols("--defined-only")) {
    if (linkerOwn.count(s.name) != 0) continue;
    EXPECT_TRUE(defined.insert(s.name).second) << "listed twice: " << s.name;
    if (kExported.count(s.name) != 0) {
      EXPECT_EQ(s.type, "T") << s.name << " should be a function in the text section";
    }
  }
  EXPECT_EQ(defined, kExported);
}

// Anything that writes to a stream or a descriptor, or ends the process.
bool Forbidden(std::string const& name) {
  static const std::set<std::string> names = {
      // output through stdio, descriptors and the system log
      "puts",
      "fputs",
      "fputs_unlocked",
      "putc",
      "putc_unlocked",
      "_IO_putc",
      "fputc",
      "fputc_unlocked",
      "putchar",
      "putchar_unlocked",
      "fwrite",
      "fwrite_unlocked",
      "fflush",
      "perror",
      "write",
      "writev",
      "pwrite",
      "pwrite64",
      "syslog",
      "vsyslog",
      "stdout",
      "stderr",
      "_IO_2_1_stdout_",
      "_IO_2_1_stderr_",
      // iostream objects
      "_ZSt4cout",
      "_ZSt4cerr",
      "_ZSt4clog",
      "_ZSt5wcout",
      "_ZSt5wcerr",
      "_ZSt5wclog",
      // ending the process
      "abort",
      "exit",
      "_exit",
      "_Exit",
      "quick_exit",
      "__assert_fail",
      "__assert_perror_fail",
      "__assert",
      "_ZSt9terminatev",
  };
  if (names.count(name) != 0) return true;
  // The whole printf family, checked variants (__printf_chk, __fprintf_chk, ...) included.
  if (name.find("printf") != std::string::npos) return true;
  // std::ostream and its members and inserters (_ZNSo..., _ZSt16__ostream_insert..., basic_ostream).
  if (name.rfind("_ZNSo", 0) == 0 || name.rfind("_ZNSt13basic_ostream", 0) == 0) return true;
  if (name.find("ostream") != std::string::npos) return true;
  // std::terminate in any spelling, and the standard library's assertion helpers (they abort).
  if (name.find("terminate") != std::string::npos || name.find("glibcxx_assert") != std::string::npos) return true;
  return false;
}

TEST(Exports, ImportsNothingThatPrintsOrEndsTheProcess) {
  SKIP_IF_SANITIZED();
  std::vector<Symbol> imported = DynamicSymbols("--undefined-only");
  EXPECT_FALSE(imported.empty()) << "nm listed no imports at all; is the tool working?";
  for (Symbol const& s : imported) EXPECT_FALSE(Forbidden(s.name)) << "imports " << s.name;
}

TEST(Exports, SharedObjectNameIsMajorVersion) {
  std::string dynamic = Output("readelf -d '" + kLibrary + "'");
  std::string soname;
  std::istringstream lines(dynamic);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(SONAME)") == std::string::npos) continue;
    std::size_t open = line.find('[');
    std::size_t close = line.find(']', open);
    ASSERT_NE(open, std::string::npos) << line;
    ASSERT_NE(close, std::string::npos) << line;
    EXPECT_TRUE(soname.empty()) << "more than one SONAME";
    soname = line.substr(open + 1, close - open - 1);
  }
  EXPECT_EQ(soname, std::string("libnewline.so.") + NEWLINE_VERSION_MAJOR);
}

TEST(Exports, LoadsAndRunsThroughDlopen) {
  void* handle = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (std::string const& name : kExported) EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
  using FindNewlineFn = char* (*)(char*, char*);
  using FindArrayFn = char const* (*)(char const*, char const*);
  auto findNewline = reinterpret_cast<FindNewlineFn>(dlsym(handle, "_Z11FindNewlinePcS_"));
  auto findArray = reinterpret_cast<FindArrayFn>(dlsym(handle, "_Z33FindBeginningOfJsonArrayMultiLinePKcS0_"));
  ASSERT_NE(findNewline, nullptr);
  ASSERT_NE(findArray, nullptr);
  char text[] = "ab\r\n\ncd";
  EXPECT_EQ(findNewline(text, text + 7) - text, 5);
  char const array[] = " [ \n{}]";
  EXPECT_EQ(findArray(array, array + 7) - array, 4);
  EXPECT_EQ(dlclose(handle), 0);
}

}  // namespace
