// A progress line on standard error: bytes, records and rate.
#ifndef RECSPLIT_PROGRESS_H
#define RECSPLIT_PROGRESS_H

#include <cstdint>

namespace recsplit {

class Progress {
 public:
  // `total` is the input's size, 0 when unknown. Automatic progress shows on
  // a terminal only, and only for inputs larger than a few MiB.
  Progress(bool forced, bool automatic, std::uint64_t total);

  // Cheap enough for every record.
  void Tick(std::uint64_t bytes, std::uint64_t records) {
    if (bytes >= nextCheck_) Check(bytes, records);
  }
  // The run is over: a last line when progress was asked for, else the line
  // is erased.
  void Finish(std::uint64_t bytes, std::uint64_t records);
  // Erases the line (before an error message).
  void Clear();

 private:
  void Check(std::uint64_t bytes, std::uint64_t records);
  void Draw(std::uint64_t bytes, std::uint64_t records, bool last);

  bool enabled_ = false;
  bool forced_ = false;
  bool terminal_ = false;
  bool shown_ = false;
  std::uint64_t total_;
  std::uint64_t nextCheck_ = UINT64_MAX;
  double start_ = 0;
  double lastDraw_ = 0;
};

}  // namespace recsplit

#endif  // RECSPLIT_PROGRESS_H
