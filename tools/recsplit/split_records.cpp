// --split-records N: the records in files of N each, like `split -l N`. A
// file is created when its first record arrives, so an empty input makes no
// file at all, as with GNU split.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "compact.h"
#include "errors.h"
#include "names.h"
#include "output.h"

namespace recsplit {
namespace {

class RecordSplitSink final : public RecordSink {
 public:
  explicit RecordSplitSink(Options const& options)
      : perFile_(options.recordsPerFile), names_(options), shape_(options) {}
  ~RecordSplitSink() override {
    if (fd_ >= 0) close(fd_);
  }
  void Record(std::uint64_t, char const* p, std::size_t n) override {
    if (inFile_ == perFile_ || fd_ < 0) Next();
    PutRecord(*out_, shape_, p, n);
    ++inFile_;
  }
  void Finish(std::uint64_t) override { Close(); }
  void Stop() override { Close(); }
  void Flush() override {
    if (out_) out_->Flush();
  }

 private:
  void Next() {
    Close();
    name_ = names_.Next();
    int fd = open(name_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw IoFailure(name_, errno);
    fd_ = fd;
    out_ = std::make_unique<Writer>(fd, name_);
    inFile_ = 0;
  }
  void Close() {
    if (fd_ < 0) return;
    out_->Flush();
    out_.reset();
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw IoFailure(name_, errno);
  }

  std::uint64_t perFile_;
  FileNames names_;
  RecordShape shape_;
  std::unique_ptr<Writer> out_;
  int fd_ = -1;
  std::uint64_t inFile_ = 0;
  std::string name_;
};

}  // namespace

std::unique_ptr<RecordSink> MakeRecordSplitSink(Options const& options) {
  return std::make_unique<RecordSplitSink>(options);
}

}  // namespace recsplit
