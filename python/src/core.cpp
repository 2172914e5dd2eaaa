// newline._core: the parallel planner's C interface for Python.
//
// Every function takes its input through the buffer protocol (bytes,
// bytearray, memoryview, mmap, numpy arrays: anything C-contiguous) without
// copying it, and releases the GIL while it scans. Failures become the
// exceptions of newline._errors (built there, so that they pickle and carry
// the same message everywhere).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "newline_parallel.h"
#ifdef NEWLINE_COLUMNS
#include "columns.h"
#endif

namespace py = pybind11;

namespace {

// --- input -----------------------------------------------------------------

// A read-only view of a Python buffer, kept alive (and the buffer pinned) for
// as long as the view lives.
class Bytes {
 public:
  explicit Bytes(py::handle object) {
    if (PyUnicode_Check(object.ptr())) throw py::type_error("expected a bytes-like object, not str");
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
  }
  Bytes(Bytes const&) = delete;
  Bytes& operator=(Bytes const&) = delete;
  ~Bytes() { PyBuffer_Release(&view_); }

  std::uint8_t const* data() const { return static_cast<std::uint8_t const*>(view_.buf); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// --- errors ----------------------------------------------------------------

// "'x'", "line break", "byte 0x07", or "end of input": what stands at a fault.
std::string Describe(std::uint8_t const* data, std::uint64_t size, std::uint64_t at) {
  if (at >= size) return "end of input";
  unsigned char c = data[at];
  if (c == '\n' || c == '\r') return "line break";
  if (c == '\t') return "tab";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[16];
  std::snprintf(text, sizeof text, "byte 0x%02x", c);
  return text;
}

// Raises the Python exception for a failed call. `data` holds the input from
// absolute offset `base` on; with base 0 it also gives the line and column.
[[noreturn]] void Raise(nlp_error const& error, std::uint8_t const* data, std::uint64_t size, std::uint64_t base) {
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
      exception = errors.attr("SelectionNotFound")("the selected array is not in the input", error.offset);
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
  throw py::value_error("format must be one of 'auto', 'lines', 'jsonl', 'array', 'json', not '" + name + "'");
}

char const* FormatName(int32_t code) {
  switch (code) {
    case NLP_FORMAT_LINES: return "lines";
    case NLP_FORMAT_JSONL: return "jsonl";
    case NLP_FORMAT_ARRAY: return "array";
    case NLP_FORMAT_JSON: return "json";
    default: return "auto";
  }
}

// The options of a call, owning the selector strings they point at.
class Options {
 public:
  Options(std::string const& format, std::optional<std::string> key, std::optional<std::string> path,
          std::optional<std::string> select, std::optional<unsigned> jobs)
      : key_(std::move(key)), path_(std::move(path)), select_(std::move(select)) {
    nlp_options_init(&options_);
    options_.format = FormatCode(format);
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
#define NEWLINE_OPTION_ARGS                                                                             \
  py::kw_only(), py::arg("format") = "auto", py::arg("key") = py::none(), py::arg("path") = py::none(), \
                 py::arg("select") = py::none(), py::arg("jobs") = py::none(), py::arg("selected") = false

using OptionalText = std::optional<std::string>;
using OptionalJobs = std::optional<unsigned>;

// --- results ---------------------------------------------------------------

struct IndexDeleter {
  void operator()(nlp_index* index) const { nlp_index_free(index); }
};
using IndexPtr = std::unique_ptr<nlp_index, IndexDeleter>;

// (starts, lengths) as numpy uint64 arrays over the index's own memory: no
// copy; the index is freed with the last array.
py::tuple ToArrays(IndexPtr index) {
  auto count = static_cast<py::ssize_t>(nlp_index_count(index.get()));
  std::uint64_t const* starts = nlp_index_starts(index.get());
  std::uint64_t const* lengths = nlp_index_lengths(index.get());
  py::capsule owner(index.release(), [](void* p) { nlp_index_free(static_cast<nlp_index*>(p)); });
  if (count == 0) {
    return py::make_tuple(py::array_t<std::uint64_t>(0), py::array_t<std::uint64_t>(0));
  }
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
  explicit Handle(T* raw) : raw_(raw) {}
  Handle(Handle const&) = delete;
  Handle& operator=(Handle const&) = delete;
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ~Handle() {
    if (raw_ != nullptr) Free(raw_);
  }
  T const* get() const { return raw_; }

  py::bytes ToBytes() const {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> buffer(256);
    for (;;) {
      int32_t status = Serialize(raw_, buffer.data(), buffer.size(), &size);
      if (status == NLP_OK && size <= buffer.size()) break;
      if (size <= buffer.size()) {
        if (status == NLP_NO_MEMORY) throw std::bad_alloc();
        throw std::runtime_error("newline: serializing failed with status " + std::to_string(status));
      }
      buffer.resize(size);
    }
    return py::bytes(reinterpret_cast<char const*>(buffer.data()), size);
  }

  static Handle FromBytes(py::bytes const& bytes) {
    std::string text = bytes;
    T* raw = nullptr;
    nlp_error error{};
    if (Deserialize(reinterpret_cast<std::uint8_t const*>(text.data()), text.size(), &raw, &error) != NLP_OK) {
      Raise(error, nullptr, 0, 1);
    }
    return Handle(raw);
  }

 private:
  T* raw_;
};

using Summary = Handle<nlp_summary, nlp_summary_free, nlp_summary_serialize, nlp_summary_deserialize>;
using State = Handle<nlp_state, nlp_state_free, nlp_state_serialize, nlp_state_deserialize>;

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
  if (status == NLP_NEED_MORE) return py::none();
  if (status != NLP_OK) throw std::runtime_error("newline: detecting the format failed");
  return py::str(FormatName(format));
}

// A selected array is split as an input of its own that starts at its `[`:
// what follows its `]` then ends it, and is no fault.
bool EndsSelectedArray(int32_t status, nlp_error const& error, bool selected) {
  return selected && status == NLP_MALFORMED && error.reason == NLP_REASON_AFTER_ARRAY;
}

py::tuple Offsets(py::handle source, std::string const& format, OptionalText key, OptionalText path,
                  OptionalText select, OptionalJobs jobs, bool selected) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), jobs);
  nlp_index* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_find_records(in.data(), in.size(), options.get(), &raw, &error);
  }
  IndexPtr index(raw);
  if (status != NLP_OK && !EndsSelectedArray(status, error, selected)) Raise(error, in.data(), in.size(), 0);
  return ToArrays(std::move(index));
}

std::uint64_t Count(py::handle source, std::string const& format, OptionalText key, OptionalText path,
                    OptionalText select, OptionalJobs jobs, bool selected) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), jobs);
  std::uint64_t count = 0;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_count(in.data(), in.size(), options.get(), &count, &error);
  }
  if (status != NLP_OK && !EndsSelectedArray(status, error, selected)) Raise(error, in.data(), in.size(), 0);
  return count;
}

std::vector<std::uint64_t> Cut(py::handle source, std::uint64_t parts, std::string const& format, OptionalText key,
                               OptionalText path, OptionalText select, OptionalJobs jobs, bool selected) {
  if (parts == 0) throw py::value_error("parts must be at least 1");
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), jobs);
  std::vector<std::uint64_t> cuts(parts + 1);
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_cut(in.data(), in.size(), options.get(), parts, cuts.data(), &error);
  }
  if (status != NLP_OK && !EndsSelectedArray(status, error, selected)) Raise(error, in.data(), in.size(), 0);
  return cuts;
}

Summary Summarize(py::handle source, std::uint64_t offset, std::string const& format, OptionalText key,
                  OptionalText path, OptionalText select) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), 1);
  nlp_summary* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_summarize(in.data(), in.size(), offset, options.get(), &raw, &error);
  }
  if (status != NLP_OK) Raise(error, in.data(), in.size(), offset);
  return Summary(raw);
}

State InitialState(std::string const& format, OptionalText key, OptionalText path, OptionalText select) {
  Options options(format, std::move(key), std::move(path), std::move(select), 1);
  nlp_state* raw = nullptr;
  nlp_error error{};
  if (nlp_state_initial(options.get(), &raw, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
  return State(raw);
}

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
  for (py::handle s : items) raw.push_back(s.cast<Summary const&>().get());
  std::vector<nlp_state*> states(raw.size(), nullptr);
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_combine(raw.data(), raw.size(), states.data(), &error);
  }
  std::vector<State> out;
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
                         OptionalText select, bool selected) {
  Bytes in(source);
  Options options(format, std::move(key), std::move(path), std::move(select), 1);
  nlp_index* raw = nullptr;
  nlp_error error{};
  int32_t status;
  {
    py::gil_scoped_release unlock;
    status = nlp_records_in_range(in.data(), in.size(), offset, range_end, final ? 1 : 0, start.get(), options.get(),
                                  &raw, &error);
  }
  IndexPtr index(raw);
  py::object ended = py::none();
  if (EndsSelectedArray(status, error, selected)) {
    ended = py::int_(error.offset);
    status = NLP_OK;
  }
  if (status != NLP_OK && status != NLP_NEED_MORE) Raise(error, in.data(), in.size(), offset);
  py::object resume = py::none();
  if (status == NLP_NEED_MORE) {
    std::uint64_t at = 0;
    nlp_state* state = nullptr;
    if (nlp_index_resume(index.get(), &at, &state, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
    resume = py::make_tuple(at, State(state));
  }
  py::tuple arrays = ToArrays(std::move(index));
  return py::make_tuple(arrays[0], arrays[1], resume, ended);
}

using Selection = Handle<nlp_selection, nlp_selection_free, nlp_selection_serialize, nlp_selection_deserialize>;

Selection InitialSelection(OptionalText key, OptionalText path, OptionalText select) {
  Options options("auto", std::move(key), std::move(path), std::move(select), 1);
  nlp_selection* raw = nullptr;
  nlp_error error{};
  if (nlp_selection_initial(options.get(), &raw, &error) != NLP_OK) {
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
  if (status == NLP_NEED_MORE) return py::make_tuple(py::none(), false);
  if (status != NLP_OK) Raise(error, in.data(), in.size(), nlp_selection_offset(at.get()));
  if (raw == nullptr) return py::make_tuple(py::none(), true);
  return py::make_tuple(Selection(raw), false);
}

Selection PastSelection(Selection const& found, std::uint64_t resume_offset) {
  nlp_selection* raw = nullptr;
  nlp_error error{};
  if (nlp_selection_past(found.get(), resume_offset, &raw, &error) != NLP_OK) Raise(error, nullptr, 0, 1);
  return Selection(raw);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The compiled part of newline; use the functions of the newline package.";
  // What stands at a fault (MalformedInput.reason).
  m.attr("REASON_UNEXPECTED_BYTE") = static_cast<int>(NLP_REASON_UNEXPECTED_BYTE);
  m.attr("REASON_END_OF_INPUT") = static_cast<int>(NLP_REASON_END_OF_INPUT);
  m.attr("REASON_LINE_BREAK_IN_VALUE") = static_cast<int>(NLP_REASON_LINE_BREAK_IN_VALUE);
  m.attr("REASON_AFTER_ARRAY") = static_cast<int>(NLP_REASON_AFTER_ARRAY);

  BindHandle<Summary>(m, "Summary",
                      "What one byte range of an input says about the brackets and strings it leaves open; made "
                      "by summarize(), small, picklable.");
  BindHandle<State>(m, "State",
                    "The exact scanning state at the start of a byte range; made by combine(), small, picklable.")
      .def("next", &NextState, py::arg("summary"), "The state at the end of the range that `summary` covers.")
      .def_property_readonly(
          "offset", [](State const& s) { return nlp_state_offset(s.get()); }, "The absolute offset it stands at.")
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

  m.def("detect_format", &DetectFormat, py::arg("source"), py::arg("final") = true);
  m.def("offsets", &Offsets, py::arg("source"), NEWLINE_OPTION_ARGS);
  m.def("count", &Count, py::arg("source"), NEWLINE_OPTION_ARGS);
  m.def("cut", &Cut, py::arg("source"), py::arg("parts"), NEWLINE_OPTION_ARGS);
  m.def("summarize", &Summarize, py::arg("data"), py::arg("offset"), py::kw_only(), py::arg("format") = "auto",
        py::arg("key") = py::none(), py::arg("path") = py::none(), py::arg("select") = py::none());
  m.def("initial_state", &InitialState, py::kw_only(), py::arg("format") = "auto", py::arg("key") = py::none(),
        py::arg("path") = py::none(), py::arg("select") = py::none());
  m.def("combine", &Combine, py::arg("summaries"));
  m.def("records_in_range", &RecordsInRange, py::arg("data"), py::arg("offset"), py::arg("range_end"), py::arg("final"),
        py::arg("state"), py::kw_only(), py::arg("format") = "auto", py::arg("key") = py::none(),
        py::arg("path") = py::none(), py::arg("select") = py::none(), py::arg("selected") = false);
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
#ifdef NEWLINE_COLUMNS
  newline_python::BindColumns(m);
#else
  m.attr("HAVE_COLUMNS") = false;
#endif
}
