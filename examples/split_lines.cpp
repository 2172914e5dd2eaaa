// split_lines: counts the lines of a text file and prints the first few.
//
//   split_lines FILE [N]      (N, default 3: how many lines to print)
//
// The whole file is read into memory and cut with FindNewline, which returns
// the first byte after the next run of line breaks. LF, CR and any mix of them
// form one separator, so CR LF endings count once and blank lines are not
// lines of their own.
#include <newline.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [N]\n", argv[0]);
    return 2;
  }
  long const show = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 3;
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[1]);
    return 2;
  }
  std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  char* const end = text.data() + text.size();
  std::vector<std::string> first;
  long lines = 0;
  // [p, next) is one line with the line breaks after it.
  for (char* p = text.data(); p != end;) {
    char* const next = FindNewline(p, end);
    char* stop = next;
    while (stop != p && (stop[-1] == '\n' || stop[-1] == '\r')) --stop;
    if (stop != p) {  // only line breaks: the file starts with them
      if (lines < show) first.emplace_back(p, stop);
      ++lines;
    }
    p = next;
  }

  std::printf("%ld lines\n", lines);
  for (std::size_t i = 0; i < first.size(); ++i) std::printf("%zu: %s\n", i + 1, first[i].c_str());
  return 0;
}
