/*
 * Draws a status line on standard error at a limited rate. Tick compares the byte count with
 * nextCheck_ and calls Check only once that is reached; Check reads the clock and decides whether
 * Draw runs. Finish draws a last line or clears the old one, then turns the object off.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace recsplit {
namespace {

constexpr std::uint64_t kCheckEvery = std::uint64_t{1} << 20;  // bytes between clock reads
constexpr std::uint64_t kAutomaticFrom = std::uint64_t{4} << 20;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Divides by 1024 until the number is below it or the unit is TiB: 1536 gives "1.5 KiB", 1000
// gives "1000 B".
std::string Bytes(double n) {
  static char const* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[unit]);
  return text;
}

int TerminalWidth() {
  winsize w{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 20) return w.ws_col;
  return 80;
}

}  // namespace

Progress::Progress(bool forced, bool automatic, std::uint64_t total) : forced_(forced), total_(total) {
  terminal_ = isatty(STDERR_FILENO) != 0;
  enabled_ = forced || (automatic && terminal_ && (total == 0 || total > kAutomaticFrom));
  // nextCheck_ keeps its initial UINT64_MAX here, which is what keeps Tick quiet when progress is
  // off.
  if (!enabled_) return;
  start_ = lastDraw_ = Now();
  // With an unknown size and no request for progress, the clock is first read after 4 MiB;
  // otherwise the first Tick reads it.
  nextCheck_ = forced || total != 0 ? 0 : kAutomaticFrom;
}

void Progress::Check(std::uint64_t bytes, std::uint64_t records) {
  // Moved on before the early returns, so that a call that draws nothing still puts off the next
  // clock read by 1 MiB.
  nextCheck_ = bytes + kCheckEvery;
  double now = Now();
  double period = terminal_ ? 0.1 : 1.0;
  if (shown_ && now - lastDraw_ < period) return;
  if (!shown_ && !forced_ && now - start_ < 0.2) return;  // short runs stay silent
  lastDraw_ = now;
  Draw(bytes, records, false);
}

void Progress::Draw(std::uint64_t bytes, std::uint64_t records, bool last) {
  double elapsed = Now() - start_;
  double rate = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
  std::string text;
  if (total_ != 0) {
    double fraction = static_cast<double>(bytes) / static_cast<double>(total_);
    if (fraction > 1) fraction = 1;
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
    text += percent;
  }
  text.append(Bytes(static_cast<double>(bytes)));
  if (total_ != 0) text.append(" / ").append(Bytes(static_cast<double>(total_)));
  text.append(", ").append(std::to_string(records)).append(records == 1 ? " record, " : " records, ");
  text.append(Bytes(rate)).append("/s");
  if (terminal_) {
    int width = TerminalWidth() - 1;
    // The 3 stands for the two brackets and the space after them. On 80 columns, width is 79; a
    // text of 40 leaves room for 36 cells, and 36 + 3 + 40 fills the 79.
    int room = width - static_cast<int>(text.size()) - 3;
    std::string bar;
    if (total_ != 0 && room >= 10) {
      int cells = room > 40 ? 40 : room;
      double fraction = static_cast<double>(bytes) / static_cast<double>(total_);
      int filled = static_cast<int>((fraction > 1 ? 1 : fraction) * cells);
      bar.assign(1, '[');
      bar.append(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(cells - filled), '.');
      bar.append("] ");
    }
    std::string line = bar;
    line.append(text);
    if (static_cast<int>(line.size()) > width) line.resize(static_cast<std::size_t>(width));
    // The carriage return goes back over the old line and the escape sequence erases what a longer
    // one left behind; the line must not wrap, or the return would reach only its last row.
    std::fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
  } else {
    std::fprintf(stderr, "recsplit: %s\n", text.c_str());
  }
  std::fflush(stderr);
  shown_ = true;
}

void Progress::Finish(std::uint64_t bytes, std::uint64_t records) {
  if (!enabled_) return;
  if (forced_) {
    Draw(bytes, records, true);
  } else {
    Clear();
  }
  enabled_ = false;
  nextCheck_ = UINT64_MAX;
}

void Progress::Clear() {
  if (shown_ && terminal_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  shown_ = false;
}

}  // namespace recsplit
