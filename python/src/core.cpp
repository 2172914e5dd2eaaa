// newline._core: the parallel planner's C interface for Python.
//
// Every function takes its input through the buffer protocol (bytes,
// bytearray, memoryview, mmap, numpy arrays: anything C-contiguous) without
// copying it, and releases the GIL while it scans. Failures become the
// exceptions of newline._errors (built there, so that they pickle and carry
// the same message everywhere).
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "decompress.h"
#include "newline_parallel.h"
#ifdef NEWLINE_COLUMNS
#include "columns.h"
#endif

namespace py = pybind11;

namespace {

// --- mapped files ------------------------------------------------------------

// A file mapped read-only for the path functions. A mapped file that shrinks,
// or whose pages cannot be read, raises SIGBUS on access. Every Mapping is
// watched for as long as it lives: the handler maps a page of zeros over the
// failed page, notes its offset in the Mapping and lets the read (and the
// library's threads) go on; a call over it then raises FileChanged instead
// of returning what it found, and so does every later call over it. SIGBUS
// anywhere else goes on to the handler that was there before (or ends the
// process).
class Mapping;

namespace watch {

constexpr std::uint64_t kNoFault = UINT64_MAX;
constexpr std::size_t kSlots = 1024;

struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::atomic<std::uint64_t>*> fault{nullptr};
};

Slot slots[kSlots];
bool taken[kSlots];  // under `mutex`
std::mutex mutex;
struct sigaction previous {};
std::atomic<bool> passedOn{false};
std::uintptr_t pageSize = 4096;

void OnBusError(int signal, siginfo_t* info, void*) {
  if (info->si_code > 0) {  // raised by an access, not sent
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uintptr_t page = address & ~(pageSize - 1);
    bool watched = false;
    for (Slot& slot : slots) {
      std::uintptr_t begin = slot.begin.load();
      if (begin == 0 || address < begin || address >= slot.end.load()) continue;
      std::atomic<std::uint64_t>* fault = slot.fault.load();
      if (fault == nullptr) continue;
      watched = true;
      std::uint64_t offset = page > begin ? page - begin : 0;
      std::uint64_t seen = fault->load();
      while (offset < seen && !fault->compare_exchange_weak(seen, offset)) {
      }
    }
    if (watched && mmap(reinterpret_cast<void*>(page), pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                        0) != MAP_FAILED) {
      return;
    }
  }
  // Not ours: the handler before this one gets it (once: one that hands it
  // back to this one would go round for ever), else the default action. A
  // fault comes again when the access is retried; a sent signal is sent again.
  if (passedOn.exchange(true)) {
    ::signal(SIGBUS, SIG_DFL);
  } else {
    sigaction(SIGBUS, &previous, nullptr);
  }
  if (info->si_code <= 0) raise(signal);
}

// (Under `mutex`.) Puts the handler back in front when another one (Python's
// faulthandler, say) took its place.
void InstallHandler() {
  struct sigaction current {};
  sigaction(SIGBUS, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == OnBusError) return;
  pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  previous = current;
  passedOn.store(false);
  struct sigaction ours {};
  ours.sa_sigaction = OnBusError;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigaction(SIGBUS, &ours, nullptr);
}

std::size_t Watch(void const* begin, std::size_t size, std::atomic<std::uint64_t>* fault) {
  std::lock_guard<std::mutex> lock(mutex);
  InstallHandler();
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (taken[i]) continue;
    taken[i] = true;
    slots[i].fault.store(fault);
    slots[i].end.store(reinterpret_cast<std::uintptr_t>(begin) + size);
    slots[i].begin.store(reinterpret_cast<std::uintptr_t>(begin));
    return i;
  }
  throw py::value_error("newline: more than " + std::to_string(kSlots) + " files mapped at once");
}

void Unwatch(std::size_t i) {
  std::lock_guard<std::mutex> lock(mutex);
  slots[i].begin.store(0);
  slots[i].end.store(0);
  slots[i].fault.store(nullptr);
  taken[i] = false;
}

// Before a call reads a Mapping.
void InFront() {
  std::lock_guard<std::mutex> lock(mutex);
  InstallHandler();
}

}  // namespace watch

class Mapping {
 public:
  // Maps `size` bytes of the open file `fd` (its name: `name`).
  Mapping(int fd, std::uint64_t size, std::string name) : size_(size), name_(std::move(name)) {
    if (size == 0 || size > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw py::value_error("newline: bad mapping size");
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd_ < 0) {
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, name_.c_str());
      throw py::error_already_set();
    }
    void* at = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
    if (at == MAP_FAILED) {
      int saved = errno;
      close(fd_);
      errno = saved;
      PyErr_SetFromErrnoWithFilename(PyExc_OSError, name_.c_str());
      throw py::error_already_set();
    }
    data_ = static_cast<std::uint8_t*>(at);
    try {
      slot_ = watch::Watch(data_, static_cast<std::size_t>(size_), &fault_);
    } catch (...) {
      munmap(data_, static_cast<std::size_t>(size_));
      close(fd_);
      throw;
    }
  }
  Mapping(Mapping const&) = delete;
  Mapping& operator=(Mapping const&) = delete;
  ~Mapping() {
    watch::Unwatch(slot_);
    munmap(data_, static_cast<std::size_t>(size_));
    close(fd_);
  }

  std::uint8_t const* data() const { return data_; }
  std::uint64_t size() const { return size_; }

  // Before a read: the watch in front of every other SIGBUS handler.
  void Prepare() const {
    Check();
    watch::InFront();
  }

  // Raises FileChanged when a page failed (now or at an earlier call).
  void Check() const {
    std::uint64_t at = fault_.load();
    if (at == watch::kNoFault) return;
    struct stat st {};
    if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < at)
      at = static_cast<std::uint64_t>(st.st_size);
    py::object error = py::module_::import("newline._errors").attr("FileChanged").attr("shrank")(name_, at, size_);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_;
  std::string name_;
  int fd_ = -1;
  std::size_t slot_ = 0;
  std::atomic<std::uint64_t> fault_{watch::kNoFault};
};

// --- input -----------------------------------------------------------------

// A read-only view of a Python buffer, kept alive (and the buffer pinned) for
// as long as the view lives.
// A Mapping is checked after every read of it: Check() raises FileChanged
// when one of its pages failed.
class Bytes {
 public:
  explicit Bytes(py::handle object) {
    if (PyUnicode_Check(object.ptr())) throw py::type_error("expected a bytes-like object, not str");
    if (py::isinstance<Mapping>(object)) {
      mapping_ = object.cast<Mapping const*>();
      mapping_->Prepare();
    }
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  }
  Bytes(Bytes const&) = delete;
  Bytes& operator=(Bytes const&) = delete;
  ~Bytes() { PyBuffer_Release(&view_); }

  std::uint8_t const* data() const { return static_cast<std::uint8_t const*>(view_.buf); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(view_.len); }
  void Check() const {
    if (mapping_ != nullptr) mapping_->Check();
  }

 private:
  Py_buffer view_{};
  Mapping const* mapping_ = nullptr;
};

// --- errors ----------------------------------------------------------------

// "'x'", "line break", "byte 0x07", or "end of input": what stands at a fault.
std::string Describe(std::uint8_t const* data, std::uint64_t size, std::uint64_t at) {
  // Tested before any read, so callers without input can pass a null pointer with size 0.
  if (at >= size) return "end of input";
  unsigned char c = data[at];
  if (c == '\n' || c == '\r') return "line break";
  if (c == '\t') return "tab";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[16];
  // The longest text this makes, such as "byte 0xff", has 9 characters and fits the 16-byte array
  // with its terminator.
  std::snprintf(text, sizeof text, "byte 0x%02x", c);
  return text;
}

// The library's message for a selection not found (nlp_error_message), from
// the options of the call; its own words when they are not known.
std::string NotFoundMessage(nlp_error const& error, nlp_options const* options) {
  std::string message;
  std::uint64_t length = 0;
  while (options != nullptr) {
    std::int32_t const status = nlp_error_message(options, &error, message.data(), message.size() + 1, &length);
    if (status == NLP_OK) return message.substr(0, length);
    if (status == NLP_NO_MEMORY) throw std::bad_alloc();
    if (length <= message.size()) break;
    message.resize(length);
  }
  return "the selected array is not in the input";
}

// The Python exception for a failed call. `data` holds the input from
// absolute offset `base` on; with base 0 it also gives the line and column.
// `options`, those of the call, word a selection not found.
py::object Exception(nlp_error const& error, std::uint8_t const* data, std::uint64_t size, std::uint64_t base,
                     nlp_options const* options = nullptr) {
  py::module_ errors = py::module_::import("newline._errors");
  py::object exception;
  switch (error.status) {
    case NLP_MALFORMED: {
      py::object found = py::none();
      py::object line = py::none();
      py::object column = py::none();
      if (error.offset >= base) {
        std::uint64_t at = error.offset - base;
        found = py::str(Describe(data, size, at));
        if (base == 0) {
          std::uint64_t n = at < size ? at : size;
          std::uint64_t lines = 0;
          std::uint64_t lineStart = 0;
          for (std::uint64_t i = 0; i < n;) {
            auto const* feed = static_cast<std::uint8_t const*>(std::memchr(data + i, '\n', n - i));
            if (feed == nullptr) break;
            ++lines;
            i = lineStart = static_cast<std::uint64_t>(feed - data) + 1;
          }
          line = py::int_(lines + 1);
          column = py::int_(error.offset - lineStart + 1);
        }
      }
      exception = errors.attr("MalformedInput")(error.offset, line, column, found, error.reason);
      break;
    }
    case NLP_NOT_FOUND:
      exception = errors.attr("SelectionNotFound")(NotFoundMessage(error, options), error.offset);
      break;
    case NLP_NO_MEMORY: throw std::bad_alloc();
    case NLP_INVALID_ARGUMENT:
      exception = py::module_::import("builtins")
                      .attr("ValueError")(std::string("newline: ") + nlp_reason_text(error.reason) +
                                          " (invalid options, selector or serialized bytes; offset " +
                                          std::to_string(error.offset) + ")");
      break;
    default: exception = errors.attr("NewlineError")("newline failed with status " + std::to_string(error.status));
  }
  return exception;
}

[[noreturn]] void Raise(nlp_error const& error, std::uint8_t const* data, std::uint64_t size, std::uint64_t base,
                        nlp_options const* options = nullptr) {
  py::object exception = Exception(error, data, size, base, options);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// --- options ---------------------------------------------------------------

int32_t FormatCode(std::string const& name) {
  if (name == "auto") return NLP_FORMAT_AUTO;
  if (name == "lines") return NLP_FORMAT_LINES;
  if (name == "jsonl") return NLP_FORMAT_JSONL;
  if (name == "array") return NLP_FORMAT_ARRAY;
  if (name == "json") return NLP_FORMAT_JSON;
  if (name == "csv" || name == "tsv") return NLP_FORMAT_CSV;
  throw py::value_error("format must be one of 'auto', 'lines', 'jsonl', 'array', 'json', 'csv', 'tsv', not '" + name +
                        "'");
}

char const* FormatName(int32_t code) {
  switch (code) {
    case NLP_FORMAT_LINES: return "lines";
    case NLP_FORMAT_JSONL: return "jsonl";
    case NLP_FORMAT_ARRAY: return "array";
    case NLP_FORMAT_JSON: return "json";
    case NLP_FORMAT_CSV: return "csv";
    default: return "auto";
  }
}

// The CSV dialect as the keywords of Python's csv module name it: each a
// one-byte str (or bytes), or None for the default. strict=False reads as
// the csv module does by default.
struct Dialect {
  std::optional<std::string> delimiter, quotechar, escapechar;
  bool strict = true;

  bool Given() const { return delimiter || quotechar || escapechar || !strict; }
};

std::uint8_t DialectByte(std::string const& text, char const* name) {
  if (text.size() != 1) {
    throw py::value_error(std::string(name) + " must be a one-byte string, not one of " + std::to_string(text.size()) +
                          " bytes");
  }
  auto byte = static_cast<std::uint8_t>(text[0]);
  if (byte == '\n' || byte == '\r') throw py::value_error(std::string(name) + " cannot be a line break");
  return byte;
}

// Sets the dialect of a CSV (or TSV) call, or refuses one for another format.
void SetDialect(nlp_options& options, std::string const& format, Dialect const& dialect) {
  if (options.format != NLP_FORMAT_CSV) {
    if (dialect.Given()) {
      throw py::value_error(
          "delimiter, quotechar, escapechar and strict are CSV options: give format='csv' or "
          "'tsv' (the format is '" +
          format + "')");
    }
    return;
  }
  if (format == "tsv") options.csv_delimiter = '\t';
  if (dialect.delimiter) options.csv_delimiter = DialectByte(*dialect.delimiter, "delimiter");
  if (dialect.quotechar) options.csv_quote = DialectByte(*dialect.quotechar, "quotechar");
  if (dialect.escapechar) options.csv_escape = DialectByte(*dialect.escapechar, "escapechar");
  if (options.csv_delimiter == options.csv_quote) throw py::value_error("delimiter and quotechar must differ");
  if (options.csv_escape != 0 &&
      (options.csv_escape == options.csv_delimiter || options.csv_escape == options.csv_quote)) {
    throw py::value_error("escapechar must differ from delimiter and quotechar");
  }
  if (dialect.escapechar && options.csv_escape == 0) throw py::value_error("escapechar cannot be the byte 0");
  options.csv_flags = dialect.strict ? 0 : NLP_CSV_RELAXED;
}

// The options of a call, owning the selector strings they point at.
class Options {
 public:
  Options(std::string const& format, std::optional<std::string> key, std::optional<std::string> path,
          std::optional<std::string> select, std::optional<unsigned> jobs, Dialect const& dialect = {})
      : key_(std::move(key)), path_(std::move(path)), select_(std::move(select)) {
    nlp_options_init(&options_);
    options_.format = FormatCode(format);
    SetDialect(options_, format, dialect);
    if (options_.format == NLP_FORMAT_CSV && (key_ || path_ || select_)) {
      throw py::value_error("key, path and select name a JSON array: not with format='" + format + "'");
    }
    if (key_) {
      options_.key = key_->data();
      options_.key_size = key_->size();
    }
    if (path_) {
      options_.path = path_->data();
      options_.path_size = path_->size();
    }
    if (select_) {
      options_.select = select_->data();
      options_.select_size = select_->size();
    }
    options_.threads = jobs ? *jobs : 0;
  }
  Options(Options const&) = delete;
  Options& operator=(Options const&) = delete;

  nlp_options const* get() const { return &options_; }

 private:
  std::optional<std::string> key_, path_, select_;
  nlp_options options_{};
};

// The keyword arguments every scanning function takes, in this order.
#define NEWLINE_OPTION_ARGS                                                                                 \
  py::kw_only(), py::arg("format") = "auto", py::arg("key") = py::none(), py::arg("path") = py::none(),     \
                 py::arg("select") = py::none(), py::arg("jobs") = py::none(), py::arg("selected") = false, \
                 NEWLINE_DIALECT_ARGS
// The CSV dialect's keywords (Dialect), last.
#define NEWLINE_DIALECT_ARGS                                                                                \
  py::arg("delimiter") = py::none(), py::arg("quotechar") = py::none(), py::arg("escapechar") = py::none(), \
  py::arg("strict") = true

using OptionalText = std::optional<std::string>;
using OptionalJobs = std::optional<unsigned>;

// --- results ---------------------------------------------------------------

struct IndexDeleter {
  // unique_ptr does not call this for a null pointer, so a call that produced no index needs no
  // special case.
  void operator()(nlp_index* index) const { nlp_index_free(index); }
};
using IndexPtr = std::unique_ptr<nlp_index, IndexDeleter>;

// (starts, lengths) as numpy uint64 arrays over the index's own memory: no
// copy; the index is freed with the last array.
py::tuple ToArrays(IndexPtr index) {
  // The count and both pointers are read while `index` still holds the handle; after release()
  // below, index.get() is null.
  auto count = static_cast<py::ssize_t>(nlp_index_count(index.get()));
  std::uint64_t const* starts = nlp_index_starts(index.get());
  std::uint64_t const* lengths = nlp_index_lengths(index.get());
  // Ownership passes from the unique_ptr to a Python capsule. Both arrays take the capsule as
  // their base and hold a reference to it, so keeping only one of the two still keeps the whole
  // index in memory.
  py::capsule owner(index.release(), [](void* p) { nlp_index_free(static_cast<nlp_index*>(p)); });
  // The empty arrays own their storage and do not refer to the capsule, so the index is freed as
  // this function returns.
  if (count == 0) {
    return py::make_tuple(py::array_t<std::uint64_t>(0), py::array_t<std::uint64_t>(0));
  }
  // Passing `owner` as the base is what makes numpy refer to this memory; without a base, pybind11
  // would copy the values.
  py::array_t<std::uint64_t> s({count}, {sizeof(std::uint64_t)}, starts, owner);
  py::array_t<std::uint64_t> l({count}, {sizeof(std::uint64_t)}, lengths, owner);
  // Read-only: the memory belongs to the index.
  s.attr("setflags")(py::arg("write") = false);
  l.attr("setflags")(py::arg("write") = false);
  return py::make_tuple(s, l);
}

// --- summaries and states ----------------------------------------------------

// A summary or a state: an owned handle that pickles as its serialized bytes.
template <typename T, void (*Free)(T*), int32_t (*Serialize)(T const*, std::uint8_t*, std::uint64_t, std::uint64_t*),
          int32_t (*Deserialize)(std::uint8_t const*, std::uint64_t, T**, nlp_error*)>
class Handle {
 public:
  // Takes ownership of `raw`: the caller must not free it or wrap it a second time.
  explicit Handle(T* raw) : raw_(raw) {}
  Handle(Handle const&) = delete;
  Handle& operator=(Handle const&) = delete;
  // The source is left null, so its destructor frees nothing. Returning handles to Python and
  // storing them in a vector depend on this move, as copying is deleted.
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ~Handle() {
    if (raw_ != nullptr) Free(raw_);
  }
  T const* get() const { return raw_; }

  // Serialize reports the size it needs through `size`, so the loop tries 256 bytes first and
  // grows once it knows more. For a form of 1000 bytes, the first round reports 1000, the buffer
  // is resized, and the second round fills it.
  py::bytes ToBytes() const {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> buffer(256);
    for (;;) {
      int32_t status = Serialize(raw_, buffer.data(), buffer.size(), &size);
      if (status == NLP_OK && size <= buffer.size()) break;
      // The buffer was large enough, so more room would not help and the status is a real failure.
      // Without this exit the loop would repeat the same call forever.
      if (size <= buffer.size()) {
        if (status == NLP_NO_MEMORY) throw std::bad_alloc();
        throw std::runtime_error("newline: serializing failed with status " + std::to_string(status));
      }
      buffer.resize(size);
    }
    // Only the bytes written are returned, not the rest of the buffer: 40 out of 256, for example.
    return py::bytes(reinterpret_cast<char const*>(buffer.data()), size);
  }

  // Also the second half of unpickling. The bytes are copied into `text`, which stays alive until
  // Deserialize has returned.
  static Handle FromBytes(py::bytes const& bytes) {
    std::string text = bytes;
    T* raw = nullptr;
    nlp_error error{};
    if (Deserialize(reinterpret_cast<std::uint8_t const*>(text.data()), text.size(), &raw, &error) != NLP_OK) {
      // There is no input to show, so the data is null with size 0, and the base of 1 prevents a
      // line and column from being worked out.
      Raise(error, nullptr, 0, 1);
    }
    return Handle(raw);
  }

 private:
  T* raw_;
};

using Summary = Handle<nlp_summary, nlp_summary_free, nlp_summary_serialize, nlp_summary_deserialize>;
using State = Handle<nlp_state, nlp_state_free, nlp_state_serialize, nlp_state_deserialize>;

// Gives each handle type the same conversion and pickling methods. The pickled state is a tuple
// with the serialized bytes as its one item, which the restoring function reads back from t[0].
// The class is returned so that the caller can chain further methods onto it.
template <typename H>
py::class_<H> BindHandle(py::module_& m, char const* name, char const* doc) {
  return py::class_<H>(m, name, doc)
      .def("__bytes__", &H::ToBytes, "The serialized form (what pickling stores).")
      .def_static("from_bytes", &H::FromBytes, py::arg("data"), "Rebuilds one from its serialized form.")
      .def(py::pickle([](H const& h) { return py::make_tuple(h.ToBytes()); },
                      [](py::tuple t) { return H::FromBytes(t[0].cast<py::bytes>()); }));
}

// --- the functions -------------------------------------------------------------

// The format "auto" stands for, or None when the bytes end too early to tell
// (and `final` is false).
py::object DetectFormat(py::handle source, bool final) {
  Bytes in(source);
  int32_t format = NLP_FORMAT_AUTO;
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_detect_format(in.data(), in.size(), final ? 1 : 0, &format);
  }
  in.Check();
  if (status == NLP_NEED_MORE) return py::none();
  if (status != NLP_OK) throw std::runtime_error("newline: detecting the format failed");
  return py::str(FormatName(format));
}

// A selected array is split as an input of its own that starts at its `[`:
// what follows its `]` then ends it, and is no fault.
bool EndsSelectedArray(int32_t status, nlp_error const& error, bool selected) {
  // Given `[1,2],"b":3}`, cut from a larger object, the scan stops at the comma after the bracket.
  // With `selected` set, that counts as the normal end; without it, the same status is raised as
  // MalformedInput. Other faults, such as one inside the array, are raised in both cases.
  return selected && status == NLP_MALFORMED && error.reason == NLP_REASON_AFTER_ARRAY;
}

// With `partial`, the records before a fault come back with its exception
// (None without one) instead of the exception being raised.
py::tuple Offsets(py::handle source, std::string const& format, OptionalText key, OptionalText path,
                  OptionalText select, OptionalJobs jobs, bool selected, OptionalText delimiter, OptionalText quotechar,
                  OptionalText escapechar, bool strict, bool partial) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), jobs,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  nlp_index* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_find_records(in.data(), in.size(), options.get(), &raw, &error);
  }
  in.Check();
  IndexPtr index(raw);
  py::object fault = py::none();
  if (status != NLP_OK && !EndsSelectedArray(status, error, selected)) {
    if (!partial || (status != NLP_MALFORMED && status != NLP_NOT_FOUND))
      Raise(error, in.data(), in.size(), 0, options.get());
    fault = Exception(error, in.data(), in.size(), 0, options.get());
  }
  py::tuple arrays = ToArrays(std::move(index));
  if (!partial) return arrays;
  return py::make_tuple(arrays[0], arrays[1], fault);
}

std::uint64_t Count(py::handle source, std::string const& format, OptionalText key, OptionalText path,
                    OptionalText select, OptionalJobs jobs, bool selected, OptionalText delimiter,
                    OptionalText quotechar, OptionalText escapechar, bool strict) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), jobs,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  std::uint64_t count = 0;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_count(in.data(), in.size(), options.get(), &count, &error);
  }
  in.Check();
  if (status != NLP_OK && !EndsSelectedArray(status, error, selected))
    Raise(error, in.data(), in.size(), 0, options.get());
  return count;
}

std::vector<std::uint64_t> Cut(py::handle source, std::uint64_t parts, std::string const& format, OptionalText key,
                               OptionalText path, OptionalText select, OptionalJobs jobs, bool selected,
                               OptionalText delimiter, OptionalText quotechar, OptionalText escapechar, bool strict) {
  if (parts == 0) throw py::value_error("parts must be at least 1");
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), jobs,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  std::vector<std::uint64_t> cuts(parts + 1);
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_cut(in.data(), in.size(), options.get(), parts, cuts.data(), &error);
  }
  in.Check();
  if (status != NLP_OK && !EndsSelectedArray(status, error, selected))
    Raise(error, in.data(), in.size(), 0, options.get());
  return cuts;
}

Summary Summarize(py::handle source, std::uint64_t offset, std::string const& format, OptionalText key,
                  OptionalText path, OptionalText select, OptionalText delimiter, OptionalText quotechar,
                  OptionalText escapechar, bool strict) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), 1,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  nlp_summary* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_summarize(in.data(), in.size(), offset, options.get(), &raw, &error);
  }
  in.Check();
  if (status != NLP_OK) Raise(error, in.data(), in.size(), offset);
  return Summary(raw);
}

State InitialState(std::string const& format, OptionalText key, OptionalText path, OptionalText select,
                   OptionalText delimiter, OptionalText quotechar, OptionalText escapechar, bool strict) {
  Options options(format, std::move(key), std::move(path), std::move(select), 1,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  nlp_state* raw = nullptr;
  nlp_error error{};
  if (nlp_state_initial(options.get(), &raw, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
  return State(raw);
}

// Leaves `at_start` unchanged and returns a new state with its own handle, so one state can be
// carried over different summaries.
State NextState(State const& at_start, Summary const& summary) {
  nlp_state* raw = nullptr;
  nlp_error error{};
  if (nlp_state_next(at_start.get(), summary.get(), &raw, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
  return State(raw);
}

std::vector<State> Combine(py::iterable summaries) {
  py::list items(summaries);  // keeps every summary alive while the GIL is released
  std::vector<nlp_summary const*> raw;
  raw.reserve(items.size());
  // The cast throws when an item is not a Summary, at a point where nothing has been allocated
  // that would need freeing by hand. The pointers are borrowed from the objects in `items`.
  for (py::handle s : items) raw.push_back(s.cast<Summary const&>().get());
  // Starting from null makes slots that the call did not fill recognizable afterwards.
  std::vector<nlp_state*> states(raw.size(), nullptr);
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_combine(raw.data(), raw.size(), states.data(), &error);
  }
  // The states get their owners before the status is tested, so those made before a failure are
  // freed when Raise throws.
  std::vector<State> out;
  // With the room reserved, emplace_back does not allocate, so no exception can leave the later
  // raw states without an owner.
  out.reserve(states.size());
  for (nlp_state* s : states) {
    if (s != nullptr) out.emplace_back(s);
  }
  if (status != NLP_OK) Raise(error, nullptr, 0, 1);
  return out;
}

// (starts, lengths, resume, end): the records found; when the bytes ended
// before the range's records were settled, resume = (offset, state) to go on
// from with more bytes (else None); end: when a selected array closed in
// them, the offset of the first byte after it that is not whitespace (where
// the selector goes on), else None.
py::tuple RecordsInRange(py::handle source, std::uint64_t offset, std::uint64_t range_end, bool final,
                         State const& start, std::string const& format, OptionalText key, OptionalText path,
                         OptionalText select, bool selected, OptionalText delimiter, OptionalText quotechar,
                         OptionalText escapechar, bool strict, bool partial) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), 1,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  nlp_index* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_records_in_range(in.data(), in.size(), offset, range_end, final ? 1 : 0, start.get(), options.get(),
                                  &raw, &error);
  }
  in.Check();
  IndexPtr index(raw);
  py::object ended = py::none();
  if (EndsSelectedArray(status, error, selected)) {
    ended = py::int_(error.offset);
    status = NLP_OK;
  }
  py::object fault = py::none();
  if (status != NLP_OK && status != NLP_NEED_MORE) {
    if (!partial || status != NLP_MALFORMED) Raise(error, in.data(), in.size(), offset);
    fault = Exception(error, in.data(), in.size(), offset);
  }
  py::object resume = py::none();
  if (status == NLP_NEED_MORE) {
    std::uint64_t at = 0;
    nlp_state* state = nullptr;
    if (nlp_index_resume(index.get(), &at, &state, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
    resume = py::make_tuple(at, State(state));
  }
  py::tuple arrays = ToArrays(std::move(index));
  if (partial) return py::make_tuple(arrays[0], arrays[1], resume, ended, fault);
  return py::make_tuple(arrays[0], arrays[1], resume, ended);
}

using Selection = Handle<nlp_selection, nlp_selection_free, nlp_selection_serialize, nlp_selection_deserialize>;

Selection InitialSelection(OptionalText key, OptionalText path, OptionalText select) {
  // A selection takes no format from the caller, so the fixed name only fills the constructor's
  // argument.
  Options options("auto", std::move(key), std::move(path), std::move(select), 1);
  nlp_selection* raw = nullptr;
  nlp_error error{};
  if (nlp_selection_initial(options.get(), &raw, &error) != NLP_OK) {
    // Handled apart from Raise, whose message for this status also speaks of options and
    // serialized bytes; here the offset counts within the selector, not the input.
    if (error.status == NLP_INVALID_ARGUMENT) {
      throw py::value_error("newline: invalid selection (key, path or select; offset " + std::to_string(error.offset) +
                            " in the selector)");
    }
    Raise(error, nullptr, 0, 1);
  }
  return Selection(raw);
}

// (found, complete): from `at` (data holds the input from at.offset on), the
// next selected array (found: the selection at its `[`), or complete = True
// when the documents are complete and hold no more (final only); (None,
// False) when the bytes end too early (give more of them from the same
// offset). Raises MalformedInput and SelectionNotFound as the whole-input
// functions do.
py::tuple FindSelection(py::handle source, bool final, Selection const& at, OptionalText key, OptionalText path,
                        OptionalText select) {
  Bytes in(source);
  Options options("auto", std::move(key), std::move(path), std::move(select), 1);
  nlp_selection* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_selection_find(in.data(), in.size(), final ? 1 : 0, at.get(), options.get(), &raw, &error);
  }
  in.Check();
  if (status == NLP_NEED_MORE) return py::make_tuple(py::none(), false);
  if (status != NLP_OK) Raise(error, in.data(), in.size(), nlp_selection_offset(at.get()), options.get());
  if (raw == nullptr) return py::make_tuple(py::none(), true);
  return py::make_tuple(Selection(raw), false);
}

Selection PastSelection(Selection const& found, std::uint64_t resume_offset) {
  nlp_selection* raw = nullptr;
  nlp_error error{};
  // `found` stays as it was; the result is a new selection, from which the next find_selection
  // call can go on.
  if (nlp_selection_past(found.get(), resume_offset, &raw, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
  return Selection(raw);
}

// A likely state at `begin` (see nlp_state_assume): data holds the input from
// absolute `offset` on, the range's bytes from begin.
State AssumeState(py::handle source, std::uint64_t offset, std::uint64_t begin, bool final, std::string const& format,
                  OptionalText delimiter, OptionalText quotechar, OptionalText escapechar, bool strict) {
  Bytes in(source);
  Options options(format, std::nullopt, std::nullopt, std::nullopt, 1,
                  Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
  nlp_state* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_state_assume(in.data(), in.size(), offset, begin, final ? 1 : 0, options.get(), &raw, &error);
  }
  in.Check();
  if (status != NLP_OK) Raise(error, nullptr, 0, 1);
  return State(raw);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled part of newline; use the functions of the newline package.";
  // What stands at a fault (MalformedInput.reason).
  m.attr("REASON_UNEXPECTED_BYTE") = static_cast<int>(NLP_REASON_UNEXPECTED_BYTE);
  m.attr("REASON_END_OF_INPUT") = static_cast<int>(NLP_REASON_END_OF_INPUT);
  m.attr("REASON_LINE_BREAK_IN_VALUE") = static_cast<int>(NLP_REASON_LINE_BREAK_IN_VALUE);
  m.attr("REASON_AFTER_ARRAY") = static_cast<int>(NLP_REASON_AFTER_ARRAY);
  m.attr("REASON_QUOTE_IN_FIELD") = static_cast<int>(NLP_REASON_QUOTE_IN_FIELD);
  m.attr("REASON_AFTER_QUOTE") = static_cast<int>(NLP_REASON_AFTER_QUOTE);

  BindHandle<Summary>(m, "Summary",
                      "What one byte range of an input says about the brackets and strings it leaves open; made "
                      "by summarize(), small, picklable.");
  BindHandle<State>(m, "State",
                    "The exact scanning state at the start of a byte range; made by combine(), small, picklable.")
      .def("next", &NextState, py::arg("summary"), "The state at the end of the range that `summary` covers.")
      .def_property_readonly(
          "offset", [](State const& s) { return nlp_state_offset(s.get()); }, "The absolute offset it stands at.")
      .def_property_readonly(
          "broken", [](State const& s) { return nlp_state_broken(s.get()) != 0; },
          "True when the fold went through a fault the summaries show: the state is past the input's first fault "
          "(False does not mean that none comes before).")
      .def(
          "agrees", [](State const& s, State const& assumed) { return nlp_state_agrees(s.get(), assumed.get()) != 0; },
          py::arg("assumed"), "True when the records of any range read from `assumed` are those read from this state.")
      .def(
          "lowest_depth",
          [](State const& s, Summary const& summary) {
            std::uint64_t depth = 0;
            nlp_error error{};
            if (nlp_state_lowest_depth(s.get(), summary.get(), &depth, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
            return depth;
          },
          py::arg("summary"),
          "The fewest arrays and objects open at any point of the range that `summary` covers, from this state at "
          "its start (0 when the fold cannot follow it).");

  py::class_<Mapping>(m, "Mapping", py::buffer_protocol(),
                      "A file mapped read-only (fd, size, name) and watched: a scan over it whose pages fail (the "
                      "file shrank) raises FileChanged.")
      .def(py::init<int, std::uint64_t, std::string>(), py::arg("fd"), py::arg("size"), py::arg("name"))
      .def("__len__", &Mapping::size)
      .def_buffer([](Mapping& mapping) {
        return py::buffer_info(const_cast<std::uint8_t*>(mapping.data()), 1, "B", 1,
                               {static_cast<py::ssize_t>(mapping.size())}, {1}, true);
      });

  m.def(
      "check_options",
      [](std::string const& format, OptionalText delimiter, OptionalText quotechar, OptionalText escapechar,
         bool strict) {
        Options options(format, std::nullopt, std::nullopt, std::nullopt, 1,
                        Dialect{std::move(delimiter), std::move(quotechar), std::move(escapechar), strict});
      },
      py::kw_only(), py::arg("format") = "auto", NEWLINE_DIALECT_ARGS,
      "Raises ValueError when the format or the CSV dialect is not one the other functions take.");
  m.def("detect_format", &DetectFormat, py::arg("source"), py::arg("final") = true);
  m.def("offsets", &Offsets, py::arg("source"), NEWLINE_OPTION_ARGS, py::arg("partial") = false);
  m.def("count", &Count, py::arg("source"), NEWLINE_OPTION_ARGS);
  m.def("cut", &Cut, py::arg("source"), py::arg("parts"), NEWLINE_OPTION_ARGS);
  m.def("summarize", &Summarize, py::arg("data"), py::arg("offset"), py::kw_only(), py::arg("format") = "auto",
        py::arg("key") = py::none(), py::arg("path") = py::none(), py::arg("select") = py::none(),
        NEWLINE_DIALECT_ARGS);
  m.def("initial_state", &InitialState, py::kw_only(), py::arg("format") = "auto", py::arg("key") = py::none(),
        py::arg("path") = py::none(), py::arg("select") = py::none(), NEWLINE_DIALECT_ARGS);
  m.def("assume_state", &AssumeState, py::arg("data"), py::arg("offset"), py::arg("begin"), py::arg("final"),
        py::kw_only(), py::arg("format") = "auto", NEWLINE_DIALECT_ARGS);
  m.def("combine", &Combine, py::arg("summaries"));
  m.def("records_in_range", &RecordsInRange, py::arg("data"), py::arg("offset"), py::arg("range_end"), py::arg("final"),
        py::arg("state"), py::kw_only(), py::arg("format") = "auto", py::arg("key") = py::none(),
        py::arg("path") = py::none(), py::arg("select") = py::none(), py::arg("selected") = false, NEWLINE_DIALECT_ARGS,
        py::arg("partial") = false);
  BindHandle<Selection>(m, "Selection",
                        "Where the selector stands between selected arrays: at the input's start, at an array's `[`, "
                        "or past its `]`; small, picklable.")
      .def("past", &PastSelection, py::arg("resume_offset"),
           "The selection past the array this one stands at, going on at `resume_offset`.")
      .def_property_readonly(
          "offset", [](Selection const& s) { return nlp_selection_offset(s.get()); },
          "Where it stands: a resume point, or the `[` of the array found.");
  m.def("initial_selection", &InitialSelection, py::kw_only(), py::arg("key") = py::none(),
        py::arg("path") = py::none(), py::arg("select") = py::none());
  m.def("find_selection", &FindSelection, py::arg("data"), py::arg("final"), py::arg("at"), py::kw_only(),
        py::arg("key") = py::none(), py::arg("path") = py::none(), py::arg("select") = py::none());
  newline_python::BindDecompress(m);
#ifdef NEWLINE_COLUMNS
  newline_python::BindColumns(m);
#else
  m.attr("HAVE_COLUMNS") = false;
#endif
}
