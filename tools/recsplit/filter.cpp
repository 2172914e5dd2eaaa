#include "filter.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compact.h"
#include "errors.h"
#include "names.h"
#include "signals.h"

extern char** environ;

namespace recsplit {
namespace {

// A record on its way to a command: in the input, or in a copy the batch
// holds (`at` into its bytes until it is handed over).
struct Span {
  char const* p;
  std::size_t n;
  std::size_t at;
};

// Records not handed over yet, and the copies of those that are not in an
// input that stays where it is.
struct Batch {
  std::vector<Span> spans;
  std::vector<char> bytes;
};

// The records on their way to one command, for the thread that writes them
// into its pipe. Guarded by the sink's lock.
struct Feed {
  std::vector<Span> queue;
  std::vector<std::vector<char>> copies;  // what the copied records of the queue point into
  bool ended = false;                     // no more records come
  std::atomic<bool> cancelled{false};     // the run is over: drop what is left
  bool finished = false;                  // the feeder is done with the pipe
  std::exception_ptr error;
};

// One command at work: its input pipe (while records still come), the
// unnamed file that holds its output until the parts before it are out.
// A thread of the job's own writes its records into the pipe (`feed`,
// `feeder`), so that a command that reads slowly holds up neither the split
// nor the commands of the next parts. Only when no thread can be had are
// the records written as they come.
struct Job {
  std::uint64_t chunk = 0;
  std::string name;
  pid_t pid = -1;  // until the command is waited for
  int status = 0;  // then how it ended
  bool signalled = false;
  int input = -1;
  int output = -1;
  bool open = false;  // records may still come
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Feed> feed;
  std::thread feeder;
  Batch batch;
};

std::size_t Bytes(std::vector<std::vector<char>> const& copies) {
  std::size_t n = 0;
  for (std::vector<char> const& c : copies) n += c.size();
  return n;
}

char const* TemporaryDirectory() {
  char const* dir = std::getenv("TMPDIR");
  return dir == nullptr || *dir == '\0' ? "/tmp" : dir;
}

// An unnamed temporary file, or -errno.
int TemporaryFileOrError() {
  char const* dir = TemporaryDirectory();
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = std::string(dir) + "/recsplit-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return -errno;
  unlink(pattern.c_str());
  return fd;
}

// The signal that stops the commands still running: the one that
// interrupted the run (the commands get it too), else SIGTERM.
int StopSignal() { return PendingSignal() != 0 ? PendingSignal() : SIGTERM; }

class FilterSink final : public RecordSink {
 public:
  FilterSink(Options const& options, Writer& out, std::uint64_t size)
      : out_(out),
        command_(options.filter),
        planner_(options.parts, size, options.header),
        perPart_(options.mode == Mode::SplitRecords ? options.recordsPerFile : 0),
        names_(options),
        shape_(options) {
    limit_ = JobsFor(options);
    if (perPart_ == 0) {  // the suffixes must reach every chunk before anything runs
      FileNames ahead(options);
      for (std::uint64_t i = 0; i < options.parts; ++i) ahead.Next();
    }
    // A command that stops reading early is not an error of recsplit's.
    signal(SIGPIPE, SIG_IGN);
  }
  ~FilterSink() override {
    for (Job& job : jobs_) Abandon(job);
  }
  void Record(std::uint64_t offset, char const* p, std::size_t n) override {
    if (perPart_ > 0 ? inPart_ == perPart_ : planner_.BeginsChunk(offset)) {  // never the first record
      EndInput();
      ++chunk_;
      inPart_ = 0;
    }
    ++inPart_;
    if (jobs_.empty() || !jobs_.back().open) Start();
    Job& job = jobs_.back();
    if (!job.feed) {
      PutRecord(*job.writer, shape_, p, n);
      return;
    }
    Batch& batch = job.batch;
    if (held_) {
      batch.spans.push_back({p, n, 0});
    } else {
      batch.spans.push_back({nullptr, n, batch.bytes.size()});
      batch.bytes.insert(batch.bytes.end(), p, p + n);
    }
    if (batch.spans.size() >= kBatch || batch.bytes.size() >= kBatchBytes) Hand(job);
  }
  void Header(char const* p, std::size_t n) override {
    header_.assign(p, n);
    hasHeader_ = true;
  }
  void Input(bool held) override { held_ = held; }
  void InputDone(bool interrupted) override {
    if (!held_) return;
    // The records handed over point into the input: they are written
    // before it goes (dropped, when the run is interrupted or the commands
    // that are left are dropped).
    if (interrupted || dropping_) {
      if (!jobs_.empty()) jobs_.back().batch = Batch{};
      std::lock_guard<std::mutex> hold(lock_);
      for (Job& job : jobs_) {
        if (job.feed) job.feed->cancelled = true;
        Signal(job);
      }
      changed_.notify_all();
    } else if (!jobs_.empty() && jobs_.back().open && jobs_.back().feed) {
      Hand(jobs_.back());
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return pending_ == 0; });
  }
  void Finish(std::uint64_t) override { Drain(); }
  void Stop() override { Drain(); }
  // With one command at a time, the commands of the parts before the newest
  // have ended, and the first that failed ended the run.
  void Settle() override {
    while (jobs_.size() > 1) Complete();
  }
  void Fail() override { Drain(); }
  void Interrupt() override {
    interrupted_ = true;
    for (Job& job : jobs_) Signal(job);
  }
  void Flush() override {
    if (interrupted_ || jobs_.empty() || !jobs_.back().open) return;
    if (jobs_.back().feed) {
      Hand(jobs_.back());
    } else {
      jobs_.back().writer->Flush();
    }
  }

 private:
  // Whether `error` is a shortage that fewer commands at once may not meet:
  // descriptors (ulimit -n), processes (ulimit -u), memory.
  static bool Shortage(int error) { return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM; }

  void Start() {
    while (jobs_.size() >= limit_) Complete();
    Job job;
    job.chunk = chunk_;
    int pipe[2] = {-1, -1};
    // A pipe, an output file and a process for the command; when one cannot
    // be had while other commands run, the oldest is waited for and the
    // commands at once are as many as ran (the output is the same).
    auto fewer = [&](int error) {
      if (!Shortage(error) || jobs_.empty()) return false;
      limit_ = jobs_.size();
      Complete();
      return true;
    };
    for (;;) {
      if (pipe2(pipe, O_CLOEXEC) != 0) {
        int const error = errno;
        if (fewer(error)) continue;
        throw IoFailure("--filter", error);
      }
      job.output = TemporaryFileOrError();
      if (job.output >= 0) break;
      int const error = -job.output;
      close(pipe[0]);
      close(pipe[1]);
      if (fewer(error)) continue;
      throw IoFailure(std::string("temporary file in ") + TemporaryDirectory(), error);
    }
    job.input = pipe[1];
    job.name = names_.Next();
    std::vector<std::string> env{"FILE=" + job.name};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "FILE=", 5) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, job.output, STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char sh[] = "sh", dashC[] = "-c";
    std::string command = command_;
    char* argv[] = {sh, dashC, command.data(), nullptr};
    int error = posix_spawn(&job.pid, "/bin/sh", &actions, &attributes, argv, envp.data());
    while (error != 0 && Shortage(error) && !jobs_.empty()) {
      limit_ = jobs_.size();
      Complete();
      error = posix_spawn(&job.pid, "/bin/sh", &actions, &attributes, argv, envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipe[0]);
    if (error != 0) {
      close(job.input);
      close(job.output);
      throw IoFailure("--filter: /bin/sh", error);
    }
    job.writer = std::make_unique<Writer>(job.input, "--filter input of " + job.name, std::size_t{1} << 16,
                                          Writer::OnClosedPipe::Drop);
    job.open = true;
    jobs_.push_back(std::move(job));
    Job& started = jobs_.back();
    started.feed = std::make_unique<Feed>();
    try {
      started.feeder = std::thread(
          [this, &feed = *started.feed, &writer = *started.writer, fd = started.input] { Feeder(feed, writer, fd); });
    } catch (std::system_error const&) {  // no thread to be had: the records go straight to the pipe
      started.feed.reset();
    }
    // --header: each command's input is a CSV file of its own.
    if (!hasHeader_) return;
    if (started.feed)
      started.batch.spans.push_back({header_.data(), header_.size(), 0});
    else
      PutRecord(*started.writer, shape_, header_.data(), header_.size());
  }

  // The feeder of one job: writes the records handed over until they end,
  // then closes the pipe (the command sees the end of its input).
  void Feeder(Feed& feed, Writer& writer, int fd) {
    std::vector<Span> work;
    std::vector<std::vector<char>> copies;
    auto done = [&] {  // under the lock
      pending_ -= work.size();
      pendingBytes_ -= Bytes(copies);
      work.clear();
      copies.clear();
      changed_.notify_all();
    };
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        done();
        changed_.wait(hold, [&] { return feed.cancelled || feed.ended || !feed.queue.empty(); });
        if (feed.cancelled || feed.queue.empty()) break;
        work.swap(feed.queue);
        copies.swap(feed.copies);
      }
      try {
        for (std::size_t i = 0; i < work.size(); ++i) {
          if (i % 1024 == 0 && feed.cancelled.load(std::memory_order_relaxed)) break;
          PutRecord(writer, shape_, work[i].p, work[i].n);
        }
        writer.Flush();
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        feed.error = std::current_exception();
        feed.cancelled = true;
        break;
      }
    }
    close(fd);
    std::lock_guard<std::mutex> hold(lock_);
    done();
    work.swap(feed.queue);
    copies.swap(feed.copies);
    done();
    feed.finished = true;
  }

  // Waits on changed_ until done(); a signal cuts the wait short (Interrupted).
  template <class Done>
  void Await(std::unique_lock<std::mutex>& hold, Done const& done) {
    while (!changed_.wait_for(hold, std::chrono::milliseconds(20), done)) CheckInterrupt();
  }

  // Hands the job's batch to its feeder; waits while too many records, or
  // too many bytes of copies, are on their way to the commands.
  void Hand(Job& job) {
    Batch& batch = job.batch;
    for (Span& span : batch.spans)
      if (span.p == nullptr) span.p = batch.bytes.data() + span.at;
    std::unique_lock<std::mutex> hold(lock_);
    Feed& feed = *job.feed;
    if (!feed.cancelled) {
      // Counted once queued: a queue that cannot grow (memory) holds none
      // of them, and nothing waits for them to be written.
      std::size_t const queued = feed.queue.size(), bytes = batch.bytes.size();
      try {
        feed.queue.insert(feed.queue.end(), batch.spans.begin(), batch.spans.end());
        if (!batch.bytes.empty()) feed.copies.push_back(std::move(batch.bytes));
      } catch (...) {
        feed.queue.resize(queued);
        throw;
      }
      pending_ += batch.spans.size();
      pendingBytes_ += bytes;
      changed_.notify_all();
    }
    batch.spans.clear();
    batch.bytes = {};
    Await(hold, [&] { return pending_ <= kPending && pendingBytes_ <= kPendingBytes; });
  }

  // The records of the newest chunk are all in: its command sees the end.
  void EndInput() {
    if (jobs_.empty() || !jobs_.back().open) return;
    Job& job = jobs_.back();
    job.open = false;
    if (dropping_) return;  // Abandon closes the pipe
    if (job.feed) {
      Hand(job);
      std::lock_guard<std::mutex> hold(lock_);
      job.feed->ended = true;
      changed_.notify_all();
      return;
    }
    job.writer->Flush();
    job.writer.reset();
    close(job.input);
    job.input = -1;
  }

  // Sends the job's command the signal that stops it, once: a command that
  // ends in its own way on the first is not cut short by a second.
  static void Signal(Job& job) {
    if (job.pid <= 0 || job.signalled) return;
    kill(job.pid, StopSignal());
    job.signalled = true;
  }

  // Stops the job's command (unless it ended) and waits for it, dropping
  // what it was to read and its output.
  void Abandon(Job& job) {
    if (job.feed) {
      std::lock_guard<std::mutex> hold(lock_);
      job.feed->cancelled = true;
      changed_.notify_all();
    } else {
      job.writer.reset();
      if (job.input >= 0) close(job.input);
    }
    job.input = -1;
    if (job.output >= 0) close(job.output);
    job.output = -1;
    Signal(job);
    if (job.feeder.joinable()) job.feeder.join();  // its writes fail once the command is gone
    job.writer.reset();
    while (job.pid > 0 && waitpid(job.pid, &job.status, 0) < 0 && errno == EINTR) {
    }
    job.pid = -1;
  }

  // Waits for the oldest command and writes its output out. Once that
  // fails (the command did, or writing its output), the outputs of the
  // commands after it are dropped, as if they had not run: the output is
  // the same whatever number of them runs at once.
  void Complete() {
    if (dropping_) {
      Abandon(jobs_.front());
      jobs_.pop_front();
      return;
    }
    try {
      WriteOut(jobs_.front());
    } catch (Interrupted const&) {
      throw;
    } catch (...) {
      dropping_ = true;
      Abandon(jobs_.front());
      jobs_.pop_front();
      throw;
    }
    jobs_.pop_front();
  }

  void WriteOut(Job& job) {
    if (job.open) EndInput();
    if (job.feeder.joinable()) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        Await(hold, [&] { return job.feed->finished; });
      }
      job.feeder.join();
      job.input = -1;  // closed by the feeder
      job.writer.reset();
      if (job.feed->error) std::rethrow_exception(job.feed->error);
    }
    CheckInterrupt();
    while (waitpid(job.pid, &job.status, 0) < 0) {
      if (errno != EINTR) throw IoFailure("--filter", errno);
      CheckInterrupt();
    }
    job.pid = -1;
    out_.Flush();
    if (lseek(job.output, 0, SEEK_SET) != 0) throw IoFailure("--filter output of " + job.name, errno);
    char buffer[1 << 16];
    for (;;) {
      ssize_t n = read(job.output, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IoFailure("--filter output of " + job.name, errno);
      if (n == 0) break;
      out_.Append(buffer, static_cast<std::size_t>(n));
      out_.MarkComplete();  // the command's bytes are not cut into records
    }
    out_.Flush();
    close(job.output);
    job.output = -1;
    int const status = job.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                        : "was killed by signal " + std::to_string(WTERMSIG(status));
    throw Failure{kExitIo, "--filter: the command for chunk " + std::to_string(job.chunk) + " (FILE=" + job.name +
                               ") " + how + ": " + Shortened(command_)};
  }

  // Every command started sees the end of its input; their outputs go out
  // in chunk order. The first failure is reported; the parts of a later
  // FILE start afresh.
  void Drain() {
    EndInput();
    while (!jobs_.empty()) Complete();
    dropping_ = false;
  }

  Writer& out_;
  std::string command_;
  ChunkPlanner planner_;   // --split
  std::uint64_t perPart_;  // --split-records
  std::uint64_t inPart_ = 0;
  FileNames names_;
  RecordShape shape_;
  bool held_ = false;   // the input's bytes stay where they are until InputDone
  std::string header_;  // --header: at the start of every command's input
  bool hasHeader_ = false;
  bool interrupted_ = false;
  bool dropping_ = false;  // a command or its output failed: the ones after it are dropped
  std::deque<Job> jobs_;
  std::size_t limit_ = 1;
  std::uint64_t chunk_ = 0;
  static constexpr std::size_t kBatch = 4096;           // records handed over at once
  static constexpr std::size_t kBatchBytes = 1u << 20;  // or copied bytes
  static constexpr std::size_t kPending = 1u << 22;     // records on their way, at most (96 MiB of spans)
  static constexpr std::size_t kPendingBytes = std::size_t{64} << 20;  // copied bytes on their way, at most
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t pending_ = 0, pendingBytes_ = 0;
};

}  // namespace

std::unique_ptr<RecordSink> MakeFilterSink(Options const& options, Writer& out, std::uint64_t inputSize) {
  return std::make_unique<FilterSink>(options, out, inputSize);
}

}  // namespace recsplit
