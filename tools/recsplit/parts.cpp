/*
 * Writes each part to a temporary file in the same directory and renames it into place when it is
 * complete. Begin opens the file and a Writer over it, the caller fills that Writer, and Commit
 * flushes, closes and renames. A temp_ that is not empty marks a file still to be removed, which
 * Discard does, also from the destructor.
 */
#include "parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "errors.h"

namespace recsplit {

InputFiles::InputFiles(std::vector<std::string> const& names) {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) files_.emplace_back(st.st_dev, st.st_ino);
  for (std::string const& name : names)
    if (name != "-" && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files_.emplace_back(st.st_dev, st.st_ino);
}

bool InputFiles::Contains(dev_t device, ino_t inode) const {
  for (auto const& [d, i] : files_)
    if (d == device && i == inode) return true;
  return false;
}

void PartFile::RefuseInput(std::string const& name) const {
  struct stat st {};
  if (stat(name.c_str(), &st) == 0 && in_.Contains(st.st_dev, st.st_ino))
    throw Failure{kExitIo, name + ": is the input file; it would be overwritten (nothing was written)"};
}

void PartFile::Begin(std::string const& name) {
  Discard();
  name_ = name;
  std::size_t slash = name.rfind('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  // O_EXCL makes open fail on an existing file, so a leftover moves the loop to the next number:
  // "out/a" is tried as "out/.a.tmp" plus the process id and "-0", then "-1".
  for (unsigned attempt = 0;; ++attempt) {
    temp_ = name.substr(0, base) + "." + name.substr(base) + ".tmp" + std::to_string(getpid()) + "-" +
            std::to_string(attempt);
    int fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      try {
        out_ = std::make_unique<Writer>(fd, name);
      } catch (...) {
        Discard();
        throw;
      }
      return;
    }
    if (errno != EEXIST || attempt > 100) {
      int error = errno;
      temp_.clear();
      throw IoFailure(name, error);
    }
  }
}

void PartFile::Commit(std::string const& name) {
  std::string const& final = name.empty() ? name_ : name;
  out_->Flush();
  // The descriptor is given up before close, so that a Discard after a failure cannot close the
  // same number twice.
  int fd = fd_;
  fd_ = -1;
  out_.reset();
  if (close(fd) != 0) throw IoFailure(final, errno);
  RefuseInput(final);
  if (rename(temp_.c_str(), final.c_str()) != 0) throw IoFailure(final, errno);
  temp_.clear();
}

void PartFile::KeepPartial() {
  if (!out_) return;
  try {
    Commit(name_ + ".partial");
  } catch (Failure const&) {
    Discard();
  }
}

void PartFile::Discard() {
  out_.reset();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temp_.empty()) unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace recsplit
