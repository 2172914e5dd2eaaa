// --split-records N: the records in files of N each, like `split -l N`. A
// file is created when its first record arrives, so an empty input makes no
// file at all, as with GNU split. Each file appears once it is complete
// (parts.h); a failed run leaves the one in progress as NAME.partial, an
// interrupted one removes it.
#include <memory>
#include <string>

#include "compact.h"
#include "errors.h"
#include "names.h"
#include "output.h"
#include "parts.h"

namespace recsplit {
namespace {

class RecordSplitSink final : public RecordSink {
 public:
  RecordSplitSink(Options const& options, InputFiles const& in)
      : perFile_(options.recordsPerFile), names_(options), shape_(options), part_(in) {
    // The names a run can reach before it creates its first file.
    FileNames ahead(options);
    for (int i = 0; i < 1000; ++i) {
      std::string name;
      try {
        name = ahead.Next();
      } catch (Failure const&) {
        break;
      }
      part_.RefuseInput(name);
    }
  }
  void Record(std::uint64_t, char const* p, std::size_t n) override {
    if (inFile_ == perFile_ || !part_.Open()) Next();
    PutRecord(part_.Out(), shape_, p, n);
    ++inFile_;
  }
  void Header(char const* p, std::size_t n) override {
    header_.assign(p, n);
    hasHeader_ = true;
  }
  void Finish(std::uint64_t) override {
    if (part_.Open()) part_.Commit();
  }
  void Stop() override { part_.KeepPartial(); }
  void Fail() override { part_.KeepPartial(); }
  void Interrupt() override { part_.Discard(); }
  void Flush() override {
    if (part_.Open()) part_.Out().Flush();
  }

 private:
  void Next() {
    if (part_.Open()) part_.Commit();
    part_.Begin(names_.Next());
    if (hasHeader_) PutRecord(part_.Out(), shape_, header_.data(), header_.size());
    inFile_ = 0;
  }

  std::uint64_t perFile_;
  FileNames names_;
  RecordShape shape_;
  PartFile part_;
  std::uint64_t inFile_ = 0;
  std::string header_;  // --header: written at the top of every file
  bool hasHeader_ = false;
};

}  // namespace

std::unique_ptr<RecordSink> MakeRecordSplitSink(Options const& options, InputFiles const& in) {
  return std::make_unique<RecordSplitSink>(options, in);
}

}  // namespace recsplit
