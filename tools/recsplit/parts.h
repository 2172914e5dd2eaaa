// Output files that appear whole or not at all: the files of --split and
// --split-records.
//
// A part is written under a hidden temporary name in its directory and
// renamed to its own name once it is complete, so that a file under a
// part's name always holds a whole part and no file is ever truncated. No
// part may be the input, under whatever name (a symbolic or hard link, or
// standard input): every name is checked before anything is created and
// again before the rename.
#ifndef RECSPLIT_PARTS_H
#define RECSPLIT_PARTS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "output.h"

namespace recsplit {

// The files that a run reads: its FILE operands and standard input, by
// device and inode, taken before any output file is created.
class InputFiles {
 public:
  explicit InputFiles(std::vector<std::string> const& names);
  bool Contains(dev_t device, ino_t inode) const;

 private:
  std::vector<std::pair<dev_t, ino_t>> files_;
};

class PartFile {
 public:
  explicit PartFile(InputFiles const& in) : in_(in) {}
  ~PartFile() { Discard(); }
  PartFile(PartFile const&) = delete;
  PartFile& operator=(PartFile const&) = delete;

  // Throws Failure when `name` is the input.
  void RefuseInput(std::string const& name) const;

  // Starts the part that will be called `name`.
  void Begin(std::string const& name);
  bool Open() const { return out_ != nullptr; }
  Writer& Out() { return *out_; }
  std::string const& Name() const { return name_; }

  // Writes out the part and gives it its name (or `name`, when not empty).
  void Commit(std::string const& name = "");
  // The run failed: the part keeps its complete records under its name with
  // ".partial" added (it is removed when they cannot be written).
  void KeepPartial();
  // Removes the part in progress.
  void Discard();

 private:
  InputFiles const& in_;
  std::unique_ptr<Writer> out_;
  int fd_ = -1;
  std::string name_;
  std::string temp_;  // empty when no part is in progress
};

}  // namespace recsplit

#endif  // RECSPLIT_PARTS_H
