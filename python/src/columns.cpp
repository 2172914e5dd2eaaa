// The JSON-to-columns converter (see columns.h).
//
// The planner has found the records; each thread takes a consecutive piece of
// them and parses each record with simdjson's On-Demand parser, in place when
// the input holds SIMDJSON_PADDING readable bytes after it (else from a padded
// copy: nothing is read past the input). Each member value lands in its
// column as a kind and 64 bits (an int64, a double's bits, or where the text
// of a string or of an integer beyond 64 bits stands in the piece's arena), so
// no Python object is made while parsing. The pieces are then joined in
// order: a column of ints, of numbers (with nulls or gaps), or of bools is
// filled as a numpy array by the threads again; every other column becomes an
// object array made with the GIL (strings, nested values parsed again from
// their record, the Python values json.loads gives), which newline infers with
// pandas' own routine, as the DataFrame constructor does.
#include "columns.h"

#include <locale.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <simdjson.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace od = simdjson::ondemand;

// A bench build (-DNEWLINE_COLUMNS_TIMES) prints the time of each phase of a
// conversion to stderr.
#ifdef NEWLINE_COLUMNS_TIMES
#include <chrono>
#include <cstdio>
inline void NewlinePhase(char const* name) {
  static auto last = std::chrono::steady_clock::now();
  auto now = std::chrono::steady_clock::now();
  std::fprintf(stderr, "columns: %-12s %.3f s\n", name, std::chrono::duration<double>(now - last).count());
  last = now;
}
#define NEWLINE_PHASE(name) NewlinePhase(name)
#else
#define NEWLINE_PHASE(name) \
  do {                      \
  } while (0)
#endif

namespace newline_python {
namespace {

// --- kinds and cells ------------------------------------------------------------

// What a cell holds; a column's mask has bit (1 << kind) for every kind seen.
enum Kind : std::uint8_t {
  kMissing = 0,  // the record has no such member
  kNull,
  kFalse,
  kTrue,
  kInt,     // int64
  kUInt,    // uint64 above INT64_MAX
  kBig,     // an integer beyond 64 bits: its text in the arena
  kDouble,  // the double's bits
  kString,  // the unescaped UTF-8 in the arena
  kObject,  // nested: the bits hold the member's position in its record
  kArray,
  kKinds
};

char const* const kKindNames[kKinds] = {"missing", "null",  "bool",   "bool",   "int",  "uint",
                                        "bigint",  "float", "string", "object", "array"};

constexpr std::uint32_t Bit(Kind k) { return 1u << k; }

// --- memory ------------------------------------------------------------------------

// The buffers of a large input are written once and page faults dominate:
// those of a few MiB and more are mapped apart and asked for huge pages
// (where the kernel gives them only on request), the others come from malloc.
constexpr std::size_t kMapped = std::size_t{4} << 20;
constexpr std::size_t kHuge = std::size_t{2} << 20;

void AdviseHuge(void* p, std::size_t bytes) {
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only
}

void* MapBytes(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  AdviseHuge(p, bytes);
  return p;
}

template <typename T>
struct BigAllocator {
  using value_type = T;
  BigAllocator() = default;
  template <typename U>
  BigAllocator(BigAllocator<U> const&) {}  // NOLINT: the allocator's conversion
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kMapped) return std::allocator<T>().allocate(n);
    return static_cast<T*>(MapBytes(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kMapped) return std::allocator<T>().deallocate(p, n);
    munmap(p, n * sizeof(T));
  }
  template <typename U>
  bool operator==(BigAllocator<U> const&) const {
    return true;
  }
};

template <typename T>
using BigVector = std::vector<T, BigAllocator<T>>;

// Bytes appended at the end of a mapping that grows where it is (or moves
// without copying): the text of a piece's strings.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& other) noexcept : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  Arena& operator=(Arena&&) = delete;
  Arena(Arena const&) = delete;
  ~Arena() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }

  std::size_t size() const { return size_; }
  char const* data() const { return data_; }

  void append(void const* bytes, std::size_t n) {
    if (capacity_ - size_ < n) Grow(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }

 private:
  void Grow(std::size_t n) {
    std::size_t capacity = std::max({capacity_ * 2, size_ + n, kMapped});
    void* p = data_ == nullptr ? MapBytes(capacity) : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    AdviseHuge(data_, capacity_);
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Zeroed bytes, mapped apart when they are many (see above).
void* Zeroed(std::size_t bytes) {
  if (bytes >= kMapped) return MapBytes(bytes);
  void* p = std::calloc(std::max<std::size_t>(bytes, 1), 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes >= kMapped) {
    munmap(p, bytes);
  } else {
    std::free(p);
  }
}

// A column's cells over all the records, which every piece writes its rows
// of: a kind and 64 bits a record, zero (kMissing) where no value was put.
// The bits of an int64 column, or of a float64 one, become its numpy
// array's data where they are (no copy, and no page touched twice).
struct Cells {
  std::string name;
  std::size_t rows = 0;
  std::uint8_t* kind = nullptr;
  std::uint64_t* bits = nullptr;

  Cells(std::string n, std::size_t r) : name(std::move(n)), rows(r) {
    kind = static_cast<std::uint8_t*>(Zeroed(rows));
    try {
      bits = static_cast<std::uint64_t*>(Zeroed(rows * sizeof(std::uint64_t)));
    } catch (...) {
      Release(kind, rows);
      throw;
    }
  }
  Cells(Cells const&) = delete;
  Cells& operator=(Cells const&) = delete;
  ~Cells() {
    Release(kind, rows);
    Release(bits, rows * sizeof(std::uint64_t));
  }
};

// The cells of every column by name, made by the first piece that meets it.
class Registry {
 public:
  explicit Registry(std::size_t rows) : rows_(rows) {}
  Cells* Get(std::string const& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<Cells>& cells = cells_[name];
    if (!cells) cells = std::make_unique<Cells>(name, rows_);
    return cells.get();
  }

 private:
  std::size_t rows_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Cells>> cells_;
};

// A column as one piece sees it: the kinds of its rows and the cells they
// are in (rows are absolute: the piece's first record is row `first`).
struct Column {
  Cells* cells = nullptr;
  std::uint32_t mask = 0;
  std::size_t puts = 0;         // rows with a value
  std::size_t last = SIZE_MAX;  // the row of the last value put
  bool overwritten = false;     // a kind in the mask may no longer be in the column

  std::string const& name() const { return cells->name; }

  void Put(std::size_t row, Kind k, std::uint64_t value) {
    if (last == row) {  // the same member again in one object: the last one wins
      overwritten = overwritten || cells->kind[row] != k;
    } else {
      ++puts;
      last = row;
    }
    cells->kind[row] = k;
    cells->bits[row] = value;
    mask |= Bit(k);
  }
  void Finish(std::size_t first, std::size_t count) {
    if (puts < count) mask |= Bit(kMissing);
    if (overwritten) {  // the kinds that the last values of duplicate members left
      mask = 0;
      for (std::size_t row = first; row < first + count; ++row) mask |= 1u << cells->kind[row];
      overwritten = false;
    }
  }
  Kind At(std::size_t row) const { return static_cast<Kind>(cells->kind[row]); }
  std::uint64_t Bits(std::size_t row) const { return cells->bits[row]; }
};

// A failure found while converting: the first one of a piece.
struct Failure {
  enum Type { kNone, kRejected, kMismatch, kNoMemory } type = kNone;
  std::uint64_t offset = 0;  // the record's absolute offset
  std::string what;          // simdjson's message, or the kind found
  std::string column;        // a mismatch: the column and the dtype asked for
  std::string dtype;
};

constexpr std::int32_t kSkipped = -1;

// One thread's records [first, first + count) and the columns they make.
struct Piece {
  std::size_t first = 0;
  std::size_t count = 0;
  std::vector<Column> columns;  // in first-seen order
  std::unordered_map<std::string, std::int32_t> ids;
  std::vector<std::int32_t> last_ids;  // the column of each member of the last record, to try first
  Arena arena;
  std::vector<std::size_t> nested_rows;  // rows with a nested value in a column kept
  bool non_object = false;               // a record that is not an object: the frame is made another way
  Failure failure;
};

// --- input -------------------------------------------------------------------------

// The input and its records: data[0] is at absolute offset `base`.
struct Input {
  char const* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t base = 0;
  std::uint64_t const* starts = nullptr;
  std::uint64_t const* lengths = nullptr;
  std::size_t records = 0;
};

// Parses records, reusing its buffers: in place when the input holds the
// padding simdjson reads after a record, else from a padded copy.
class RecordParser {
 public:
  // A first capacity well above the smallest the DOM parser keeps: below
  // it, the parser sizes itself again for every short record.
  RecordParser() {
    if (dom_.allocate(1 << 16) != simdjson::SUCCESS) throw std::bad_alloc();
  }

  simdjson::error_code Parse(Input const& in, std::size_t record, od::document& doc) {
    std::size_t length = 0;
    char const* text = Padded(in, record, length);
    return parser_.iterate(simdjson::padded_string_view(text, length, length + simdjson::SIMDJSON_PADDING)).get(doc);
  }

  // The same with the DOM parser (whose stages the library runs with the
  // best instructions of the machine; On-Demand runs as compiled here).
  simdjson::error_code Parse(Input const& in, std::size_t record, simdjson::dom::element& root) {
    std::size_t length = 0;
    char const* text = Padded(in, record, length);
    return dom_.parse(text, length, false).get(root);
  }

 private:
  // The record's bytes with simdjson's padding readable after them: in
  // place, or copied when the input ends too soon after the record.
  char const* Padded(Input const& in, std::size_t record, std::size_t& length) {
    std::uint64_t at = in.starts[record] - in.base;
    length = static_cast<std::size_t>(in.lengths[record]);
    char const* text = in.data + at;
    if (in.size - at - length < simdjson::SIMDJSON_PADDING) {
      copy_.assign(text, text + length);
      copy_.resize(length + simdjson::SIMDJSON_PADDING, ' ');
      text = copy_.data();
    }
    return text;
  }

  od::parser parser_;
  simdjson::dom::parser dom_;
  std::vector<char> copy_;
};

// --- numbers -------------------------------------------------------------------------

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
// `integral` when it has neither fraction nor exponent.
bool IsNumber(std::string_view s, bool& integral) {
  std::size_t i = 0;
  std::size_t n = s.size();
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  integral = true;
  if (i < n && s[i] == '.') {
    ++i;
    integral = false;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    integral = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A number as Python's float() reads it, for the numbers simdjson leaves
// (those beyond the double's range: float("1e400") is inf).
double ParseDouble(std::string_view text) {
  static locale_t const c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

// The text of a scalar (a value's, or a whole document's), with the
// whitespace after it.
simdjson::error_code RawToken(od::value& v, std::string_view& raw) {
  raw = v.raw_json_token();
  return simdjson::SUCCESS;
}
simdjson::error_code RawToken(od::document& d, std::string_view& raw) { return d.raw_json_token().get(raw); }

struct Number {
  Kind kind;
  std::uint64_t bits;  // kInt, kUInt, kDouble; kBig: its text is `text`
  std::string_view text;
};

// A number token as json.loads reads it: an integer (no fraction, no
// exponent; "-0" is the int 0) by its text, a float by simdjson, as exactly.
template <typename V>
simdjson::error_code ReadNumber(V& v, Number& out) {
  std::string_view raw;
  if (auto e = RawToken(v, raw)) return e;
  raw = Trimmed(raw);
  bool integral = false;
  if (!IsNumber(raw, integral)) return simdjson::NUMBER_ERROR;
  if (integral) {
    std::int64_t i = 0;
    if (std::from_chars(raw.data(), raw.data() + raw.size(), i).ec == std::errc()) {
      out = {kInt, static_cast<std::uint64_t>(i), {}};
      return simdjson::SUCCESS;
    }
    std::uint64_t u = 0;
    if (raw[0] != '-' && std::from_chars(raw.data(), raw.data() + raw.size(), u).ec == std::errc()) {
      out = {kUInt, u, {}};
      return simdjson::SUCCESS;
    }
    out = {kBig, 0, raw};
    return simdjson::SUCCESS;
  }
  double d = 0;
  if (v.get_double().get(d) != simdjson::SUCCESS) d = ParseDouble(raw);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof d);
  out = {kDouble, bits, {}};
  return simdjson::SUCCESS;
}

std::uint64_t Stash(Arena& arena, std::string_view text) {
  std::uint64_t at = arena.size();
  std::uint64_t n = text.size();
  arena.append(&n, sizeof n);
  arena.append(text.data(), text.size());
  arena.append("", 1);  // PyLong_FromString reads up to the NUL
  return at;
}

std::string_view Stashed(Arena const& arena, std::uint64_t at) {
  std::uint64_t n = 0;
  std::memcpy(&n, arena.data() + at, sizeof n);
  return {arena.data() + at + sizeof n, n};
}

// --- the parsing pass (no GIL) ----------------------------------------------------------

struct Request {
  std::optional<std::unordered_set<std::string>> keep;  // columns=: the only columns made
};

#define NEWLINE_TRY(expr)            \
  do {                               \
    if (auto _e = (expr)) return _e; \
  } while (0)

simdjson::error_code ParseValue(Piece& piece, Column& column, std::size_t row, std::uint32_t position, od::value v) {
  od::json_type type;
  NEWLINE_TRY(v.type().get(type));
  switch (type) {
    case od::json_type::object: column.Put(row, kObject, position); break;
    case od::json_type::array: column.Put(row, kArray, position); break;
    case od::json_type::string: {
      std::string_view s;
      NEWLINE_TRY(v.get_string().get(s));
      column.Put(row, kString, Stash(piece.arena, s));
      break;
    }
    case od::json_type::boolean: {
      bool b = false;
      NEWLINE_TRY(v.get_bool().get(b));
      column.Put(row, b ? kTrue : kFalse, 0);
      break;
    }
    case od::json_type::null: {
      bool null = false;
      NEWLINE_TRY(v.is_null().get(null));
      if (!null) return simdjson::N_ATOM_ERROR;
      column.Put(row, kNull, 0);
      break;
    }
    case od::json_type::number: {
      Number n{};
      NEWLINE_TRY(ReadNumber(v, n));
      column.Put(row, n.kind, n.kind == kBig ? Stash(piece.arena, n.text) : n.bits);
      break;
    }
  }
  return simdjson::SUCCESS;
}

// The column of a member (kSkipped when columns= leaves it out), the one the
// member at the same position of the last record had tried first.
std::int32_t ColumnOf(Piece& piece, Request const& request, Registry& registry, std::string_view key,
                      std::uint32_t position) {
  if (position < piece.last_ids.size()) {
    std::int32_t id = piece.last_ids[position];
    if (id >= 0 && piece.columns[static_cast<std::size_t>(id)].name() == key) return id;
  }
  std::string name(key);
  auto found = piece.ids.find(name);
  std::int32_t id;
  if (found != piece.ids.end()) {
    id = found->second;
  } else {
    if (request.keep && request.keep->count(name) == 0) {
      id = kSkipped;
    } else {
      id = static_cast<std::int32_t>(piece.columns.size());
      piece.columns.push_back(Column{registry.Get(name)});
    }
    piece.ids.emplace(std::move(name), id);
  }
  if (id >= 0) {
    if (position >= piece.last_ids.size()) piece.last_ids.resize(position + 1, kSkipped);
    piece.last_ids[position] = id;
  }
  return id;
}

simdjson::error_code ParseRecord(Piece& piece, Request const& request, Registry& registry, od::document& doc,
                                 std::size_t row) {
  od::json_type type;
  NEWLINE_TRY(doc.type().get(type));
  if (type != od::json_type::object) {
    piece.non_object = true;
    return simdjson::SUCCESS;
  }
  od::object object;
  NEWLINE_TRY(doc.get_object().get(object));
  std::uint32_t position = 0;
  bool nested = false;
  for (auto member : object) {
    od::field field;
    NEWLINE_TRY(std::move(member).get(field));
    std::string_view key;
    NEWLINE_TRY(field.unescaped_key().get(key));
    std::int32_t id = ColumnOf(piece, request, registry, key, position);
    if (id >= 0) {
      Column& column = piece.columns[static_cast<std::size_t>(id)];
      NEWLINE_TRY(ParseValue(piece, column, row, position, field.value()));
      Kind k = column.At(row);
      nested = nested || k == kObject || k == kArray;
    }
    ++position;
  }
  if (nested) piece.nested_rows.push_back(row);
  return simdjson::SUCCESS;
}

// The DOM's way of the same: every value checked, the members read from the
// tape. Numbers the DOM does not take (integers beyond 64 bits, floats beyond
// the double's range) fail the whole record: On-Demand reads it then.
simdjson::error_code ParseRecord(Piece& piece, Request const& request, Registry& registry, simdjson::dom::element root,
                                 std::size_t row) {
  namespace dom = simdjson::dom;
  if (root.type() != dom::element_type::OBJECT) {
    piece.non_object = true;
    return simdjson::SUCCESS;
  }
  std::uint32_t position = 0;
  bool nested = false;
  for (dom::key_value_pair member : dom::object(root)) {
    std::int32_t id = ColumnOf(piece, request, registry, member.key, position);
    if (id >= 0) {
      Column& column = piece.columns[static_cast<std::size_t>(id)];
      dom::element v = member.value;
      switch (v.type()) {
        case dom::element_type::OBJECT:
          column.Put(row, kObject, position);
          nested = true;
          break;
        case dom::element_type::ARRAY:
          column.Put(row, kArray, position);
          nested = true;
          break;
        case dom::element_type::STRING:
          column.Put(row, kString, Stash(piece.arena, v.get_string().value_unsafe()));
          break;
        case dom::element_type::BOOL: column.Put(row, v.get_bool().value_unsafe() ? kTrue : kFalse, 0); break;
        case dom::element_type::NULL_VALUE: column.Put(row, kNull, 0); break;
        case dom::element_type::INT64:
          column.Put(row, kInt, static_cast<std::uint64_t>(v.get_int64().value_unsafe()));
          break;
        case dom::element_type::UINT64: column.Put(row, kUInt, v.get_uint64().value_unsafe()); break;
        case dom::element_type::DOUBLE: {
          double d = v.get_double().value_unsafe();
          std::uint64_t bits = 0;
          std::memcpy(&bits, &d, sizeof d);
          column.Put(row, kDouble, bits);
          break;
        }
      }
    }
    ++position;
  }
  if (nested) piece.nested_rows.push_back(row);
  return simdjson::SUCCESS;
}

void ParsePiece(Piece& piece, Input const& in, Request const& request, Registry& registry) {
  try {
    RecordParser parser;
    for (std::size_t row = piece.first; row < piece.first + piece.count; ++row) {
      simdjson::dom::element root;
      simdjson::error_code e = parser.Parse(in, row, root);
      if (e == simdjson::SUCCESS) {
        e = ParseRecord(piece, request, registry, root, row);
      } else if (e == simdjson::NUMBER_ERROR) {
        od::document doc;
        e = parser.Parse(in, row, doc);
        if (e == simdjson::SUCCESS) e = ParseRecord(piece, request, registry, doc, row);
      }
      if (e != simdjson::SUCCESS) {
        piece.failure = {Failure::kRejected, in.starts[row], simdjson::error_message(e), {}, {}};
        return;
      }
      if (piece.non_object) return;
    }
  } catch (std::bad_alloc const&) {
    piece.failure = {Failure::kNoMemory, 0, {}, {}, {}};
    return;
  }
  for (Column& c : piece.columns) c.Finish(piece.first, piece.count);
}

// --- Python values (with the GIL) -----------------------------------------------------------

// A record simdjson rejects, found while making Python values.
struct Rejected {
  simdjson::error_code error;
};

void Check(simdjson::error_code e) {
  if (e != simdjson::SUCCESS) throw Rejected{e};
}

py::object FromNumber(Number const& n) {
  switch (n.kind) {
    case kInt: return py::reinterpret_steal<py::object>(PyLong_FromLongLong(static_cast<long long>(n.bits)));
    case kUInt: return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(n.bits));
    case kBig: {
      std::string text(n.text);
      PyObject* o = PyLong_FromString(text.c_str(), nullptr, 10);
      if (o == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(o);
    }
    default: {
      double d = 0;
      std::memcpy(&d, &n.bits, sizeof d);
      return py::reinterpret_steal<py::object>(PyFloat_FromDouble(d));
    }
  }
}

py::object FromUtf8(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object ToPython(od::value v);

// A value (or a whole document) as json.loads gives it.
template <typename V>
py::object AnyToPython(V& v) {
  od::json_type type;
  Check(v.type().get(type));
  switch (type) {
    case od::json_type::object: {
      od::object object;
      Check(v.get_object().get(object));
      py::dict out;
      for (auto member : object) {
        od::field field;
        Check(std::move(member).get(field));
        std::string_view key;
        Check(field.unescaped_key().get(key));
        py::object name = FromUtf8(key);
        out[name] = ToPython(field.value());
      }
      return out;
    }
    case od::json_type::array: {
      od::array array;
      Check(v.get_array().get(array));
      py::list out;
      for (auto element : array) {
        od::value item;
        Check(std::move(element).get(item));
        out.append(ToPython(item));
      }
      return out;
    }
    case od::json_type::string: {
      std::string_view s;
      Check(v.get_string().get(s));
      return FromUtf8(s);
    }
    case od::json_type::boolean: {
      bool b = false;
      Check(v.get_bool().get(b));
      return py::bool_(b);
    }
    case od::json_type::null: {
      bool null = false;
      Check(v.is_null().get(null));
      if (!null) throw Rejected{simdjson::N_ATOM_ERROR};
      return py::none();
    }
    case od::json_type::number: {
      Number n{};
      Check(ReadNumber(v, n));
      return FromNumber(n);
    }
  }
  throw Rejected{simdjson::TAPE_ERROR};
}

py::object ToPython(od::value v) { return AnyToPython(v); }

[[noreturn]] void RaiseRejected(std::uint64_t offset, std::string const& what) {
  py::module_ errors = py::module_::import("newline._errors");
  py::object exception =
      errors.attr("MalformedInput")(offset, py::none(), py::none(), "record: simdjson rejects it (" + what + ")", 0);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseMismatch(Failure const& f) {
  py::module_ errors = py::module_::import("newline._errors");
  py::object exception = errors.attr("DtypeMismatch")(f.column, f.dtype, f.offset, f.what);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

// Every record as json.loads gives it (records that are not all objects).
py::list AllToPython(Input const& in) {
  py::list out;
  RecordParser parser;
  for (std::size_t r = 0; r < in.records; ++r) {
    try {
      od::document doc;
      Check(parser.Parse(in, r, doc));
      py::object value = AnyToPython(doc);
      out.append(value);
    } catch (Rejected const& e) {
      RaiseRejected(in.starts[r], simdjson::error_message(e.error));
    }
  }
  return out;
}

// --- joining the pieces --------------------------------------------------------------------

enum class Out { kInt64, kFloat64, kBool, kInfer, kObject, kString };

char const* OutName(Out o) {
  switch (o) {
    case Out::kInt64: return "int64";
    case Out::kFloat64: return "float64";
    case Out::kBool: return "bool";
    case Out::kString: return "string";
    default: return "object";
  }
}

// The column's type from the kinds it holds, as the DataFrame constructor
// infers it from the Python values; the cases not settled here are left to
// pandas' own inference over the objects (kInfer).
Out Inferred(std::uint32_t mask) {
  constexpr std::uint32_t numbers = Bit(kInt) | Bit(kDouble);
  constexpr std::uint32_t with_nan = numbers | Bit(kNull) | Bit(kMissing);
  if (mask == Bit(kInt)) return Out::kInt64;
  if ((mask & ~with_nan) == 0 && (mask & numbers) != 0) return Out::kFloat64;
  if ((mask & ~(Bit(kTrue) | Bit(kFalse))) == 0 && mask != 0) return Out::kBool;
  return Out::kInfer;
}

std::optional<Out> Forced(std::string const& dtype) {
  if (dtype == "int64") return Out::kInt64;
  if (dtype == "float64") return Out::kFloat64;
  if (dtype == "bool") return Out::kBool;
  if (dtype == "object") return Out::kObject;
  if (dtype == "string") return Out::kString;
  return std::nullopt;
}

struct Joined {
  Cells* cells = nullptr;
  std::uint32_t mask = 0;
  Out out = Out::kInfer;
  bool forced = false;  // by dtype=
  py::object array;
  void* data = nullptr;  // a bool or object array's (an int64 or float64 one's are the cells' bits)

  std::string const& name() const { return cells->name; }
};

// A value of `kind` (bits `bits`) into a float64 column, when it fits exactly.
bool AsDouble(Kind kind, std::uint64_t bits, double& d) {
  switch (kind) {
    case kMissing:
    case kNull: d = std::numeric_limits<double>::quiet_NaN(); return true;
    case kDouble: std::memcpy(&d, &bits, sizeof d); return true;
    case kInt: {
      auto i = static_cast<std::int64_t>(bits);
      d = static_cast<double>(i);
      return d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i;
    }
    case kUInt:
      d = static_cast<double>(bits);
      return d < 18446744073709551616.0 && static_cast<std::uint64_t>(d) == bits;
    default: return false;
  }
}

// Fills the typed columns' rows of one piece, where their cells do not
// already hold them, and touches the pages of its rows of the object columns
// (so that they are faulted in on every thread, not under the GIL); the first
// value that does not fit (only with dtype=) is its failure.
void FillTyped(Piece& piece, std::vector<Joined>& joined, Input const& in) {
  std::size_t first = piece.first;
  std::size_t end = piece.first + piece.count;
  for (Joined& j : joined) {
    std::uint8_t const* kinds = j.cells->kind;
    // An int64 or float64 array holds its cells' bits.
    auto* bits = j.out == Out::kInt64 || j.out == Out::kFloat64 ? static_cast<std::uint64_t*>(j.data) : j.cells->bits;
    std::size_t bad = end;
    switch (j.out) {
      case Out::kInt64:
        if (j.mask == Bit(kInt)) break;
        for (std::size_t row = first; row < end && bad == end; ++row) {
          if (kinds[row] != kInt) bad = row;
        }
        break;
      case Out::kFloat64:
        if (j.mask == Bit(kDouble)) break;
        for (std::size_t row = first; row < end && bad == end; ++row) {
          auto k = static_cast<Kind>(kinds[row]);
          double d = 0;
          // Inferred, an int far from zero rounds as float(int) rounds it; asked for, it has to fit.
          if (!AsDouble(k, bits[row], d) && (j.forced || k != kInt)) bad = row;
          std::memcpy(&bits[row], &d, sizeof d);
        }
        break;
      case Out::kBool: {
        auto* out = static_cast<bool*>(j.data);
        for (std::size_t row = first; row < end && bad == end; ++row) {
          if (kinds[row] != kTrue && kinds[row] != kFalse) bad = row;
          out[row] = kinds[row] == kTrue;
        }
        break;
      }
      default:
        if (piece.count > 0) std::memset(static_cast<PyObject**>(j.data) + first, 0, piece.count * sizeof(PyObject*));
    }
    if (bad != end) {
      piece.failure = {Failure::kMismatch, in.starts[bad], kKindNames[kinds[bad]], j.name(), OutName(j.out)};
      return;
    }
  }
}

// Runs f(piece, index) on every piece, one thread each (the first on this one).
template <typename F>
void OnThreads(std::vector<Piece>& pieces, F const& f) {
  std::vector<std::thread> threads;
  threads.reserve(pieces.size());
  for (std::size_t p = 1; p < pieces.size(); ++p) threads.emplace_back([&, p] { f(pieces[p], p); });
  if (!pieces.empty()) f(pieces[0], 0);
  for (std::thread& t : threads) t.join();
}

void RaiseFirst(std::vector<Piece> const& pieces) {
  for (Piece const& piece : pieces) {
    if (piece.failure.type == Failure::kRejected) RaiseRejected(piece.failure.offset, piece.failure.what);
    if (piece.failure.type == Failure::kMismatch) RaiseMismatch(piece.failure);
    if (piece.failure.type == Failure::kNoMemory) throw std::bad_alloc();
  }
}

// The object column's value of one cell (a nested value: None until the
// nested pass puts it there).
PyObject* CellObject(Kind k, std::uint64_t bits, Arena const& arena, Out out, PyObject* nan) {
  switch (k) {
    case kMissing:
      if (out == Out::kString) Py_RETURN_NONE;
      Py_INCREF(nan);
      return nan;
    case kNull:
    case kObject:
    case kArray: Py_RETURN_NONE;
    case kTrue: Py_RETURN_TRUE;
    case kFalse: Py_RETURN_FALSE;
    case kString: {
      std::string_view s = Stashed(arena, bits);
      return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
    }
    case kBig: return PyLong_FromString(Stashed(arena, bits).data(), nullptr, 10);
    default: return FromNumber(Number{k, bits, {}}).release().ptr();
  }
}

// The str of UTF-8 that simdjson has checked (ASCII copied as it is).
PyObject* NewString(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  if (!ascii) return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  PyObject* o = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
  if (o != nullptr) std::memcpy(PyUnicode_DATA(o), s.data(), s.size());
  return o;
}

// The strings of one column made once each while they repeat (codes, names,
// categories): a column whose strings keep differing stops looking them up.
class StringCache {
 public:
  StringCache() = default;
  StringCache(StringCache const&) = delete;
  StringCache& operator=(StringCache const&) = delete;
  ~StringCache() {
    for (Slot const& slot : slots_) Py_XDECREF(slot.object);
  }

  PyObject* Get(std::string_view s) {
    if (!on_) return NewString(s);
    if (held_ * 2 >= slots_.size()) Grow();
    ++lookups_;
    std::uint64_t h = Hash(s);
    auto tag = static_cast<std::uint32_t>(h);
    std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>(h >> 32) & mask;
    for (; slots_[at].object != nullptr; at = (at + 1) & mask) {
      Slot const& slot = slots_[at];
      if (slot.tag == tag && slot.size == s.size() && std::memcmp(slot.data, s.data(), s.size()) == 0) {
        ++hits_;
        Py_INCREF(slot.object);
        return slot.object;
      }
    }
    PyObject* o = NewString(s);
    if (o == nullptr) return o;
    if (held_ < kMost) {
      slots_[at] = Slot{s.data(), s.size(), tag, static_cast<std::uint32_t>(h >> 32), o};
      ++held_;
      Py_INCREF(o);
    } else if (hits_ < lookups_ / 2) {
      on_ = false;
    }
    return o;
  }

 private:
  // A multiplicative hash of 8 bytes at a time: the strings are short.
  static std::uint64_t Hash(std::string_view s) {
    std::uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    if (i < s.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s.data() + i, s.size() - i);
      h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
    }
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
  }

  struct Slot {
    char const* data = nullptr;  // the text in a piece's arena
    std::size_t size = 0;
    std::uint32_t tag = 0;   // the hash's low bits
    std::uint32_t home = 0;  // its high bits, where the slot is looked for first
    PyObject* object = nullptr;
  };

  // Open addressing, at most half full: twice the slots, the strings placed again.
  void Grow() {
    std::vector<Slot> old(std::max<std::size_t>(slots_.size() * 2, 1024));
    old.swap(slots_);
    std::size_t mask = slots_.size() - 1;
    for (Slot const& slot : old) {
      if (slot.object == nullptr) continue;
      std::size_t at = slot.home & mask;
      while (slots_[at].object != nullptr) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  static constexpr std::size_t kMost = std::size_t{1} << 16;
  std::vector<Slot> slots_;
  std::size_t held_ = 0;
  std::size_t lookups_ = 0;
  std::size_t hits_ = 0;
  bool on_ = true;
};

void FillObjects(Piece& piece, std::vector<Joined>& joined, std::vector<StringCache>& caches, Input const& in,
                 PyObject* nan) {
  for (std::size_t g = 0; g < joined.size(); ++g) {
    Joined& j = joined[g];
    if (j.out != Out::kInfer && j.out != Out::kObject && j.out != Out::kString) continue;
    Cells const& c = *j.cells;
    auto** cells = static_cast<PyObject**>(j.data);
    for (std::size_t row = piece.first; row < piece.first + piece.count; ++row) {
      auto k = static_cast<Kind>(c.kind[row]);
      if (j.out == Out::kString && k != kString && k != kNull && k != kMissing) {
        RaiseMismatch({Failure::kMismatch, in.starts[row], kKindNames[k], j.name(), "string"});
      }
      PyObject* o = k == kString ? caches[g].Get(Stashed(piece.arena, c.bits[row]))
                                 : CellObject(k, c.bits[row], piece.arena, j.out, nan);
      if (o == nullptr) throw py::error_already_set();
      Py_XSETREF(cells[row], o);
    }
  }
}

// The nested values of a piece's rows, parsed again from their records.
void FillNested(Piece& piece, std::vector<Joined>& joined, std::vector<std::int32_t> const& global_of,
                Input const& in) {
  RecordParser parser;
  for (std::size_t row : piece.nested_rows) {
    try {
      od::document doc;
      Check(parser.Parse(in, row, doc));
      od::object object;
      Check(doc.get_object().get(object));
      std::uint32_t position = 0;
      for (auto member : object) {
        od::field field;
        Check(std::move(member).get(field));
        std::string_view key;
        Check(field.unescaped_key().get(key));
        auto found = piece.ids.find(std::string(key));
        if (found != piece.ids.end() && found->second >= 0) {
          Column const& c = piece.columns[static_cast<std::size_t>(found->second)];
          Kind k = c.At(row);
          if ((k == kObject || k == kArray) && c.Bits(row) == position) {
            Joined& j = joined[static_cast<std::size_t>(global_of[static_cast<std::size_t>(found->second)])];
            py::object value = ToPython(field.value());
            Py_XSETREF(static_cast<PyObject**>(j.data)[row], value.release().ptr());
          }
        }
        ++position;
      }
    } catch (Rejected const& e) {
      RaiseRejected(in.starts[row], simdjson::error_message(e.error));
    }
  }
}

// A numpy array over the bits of a column's cells, which it then owns.
template <typename T>
py::object OverBits(Cells& cells) {
  static_assert(sizeof(T) == sizeof(std::uint64_t));
  struct Owned {
    void* data;
    std::size_t bytes;
  };
  auto* owned = new Owned{cells.bits, cells.rows * sizeof(std::uint64_t)};
  cells.bits = nullptr;
  py::capsule base(owned, [](void* p) {
    auto* o = static_cast<Owned*>(p);
    Release(o->data, o->bytes);
    delete o;
  });
  return py::array_t<T>({static_cast<py::ssize_t>(cells.rows)}, {static_cast<py::ssize_t>(sizeof(T))},
                        static_cast<T*>(owned->data), base);
}

// --- the function ---------------------------------------------------------------------------

// `jobs` pieces of about equal bytes (one may be empty: a piece holds the
// records that start in its share).
std::vector<Piece> Cut(Input const& in, std::size_t jobs) {
  std::size_t n = std::max<std::size_t>(1, std::min(jobs, in.records));
  std::vector<Piece> pieces(n);
  if (in.records == 0) return pieces;
  std::uint64_t first = in.starts[0];
  std::uint64_t span = in.starts[in.records - 1] + in.lengths[in.records - 1] - first;
  std::size_t begin = 0;
  for (std::size_t p = 0; p < n; ++p) {
    std::size_t end = in.records;
    if (p + 1 < n) {
      std::uint64_t cut = first + span / n * (p + 1);
      end = static_cast<std::size_t>(std::lower_bound(in.starts + begin, in.starts + in.records, cut) - in.starts);
    }
    pieces[p].first = begin;
    pieces[p].count = end - begin;
    begin = end;
  }
  return pieces;
}

using Dtypes = std::unordered_map<std::string, std::string>;

// ("columns", names, arrays, infer) | ("values", list) | ("schema", [(name, [kinds])]).
py::tuple Columns(py::buffer source, py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> starts,
                  py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast> lengths, std::uint64_t base,
                  unsigned jobs, std::optional<std::vector<std::string>> keep, std::optional<Dtypes> dtypes,
                  bool schema) {
  py::buffer_info buffer = source.request();
  if (buffer.ndim > 1 && !(buffer.strides.size() == 1 && buffer.strides[0] == buffer.itemsize)) {
    throw py::value_error("expected a contiguous buffer");
  }
  if (starts.size() != lengths.size()) throw py::value_error("starts and lengths differ in length");
  Input in;
  in.data = static_cast<char const*>(buffer.ptr);
  in.size = static_cast<std::uint64_t>(buffer.size * buffer.itemsize);
  in.base = base;
  in.starts = starts.data();
  in.lengths = lengths.data();
  in.records = static_cast<std::size_t>(starts.size());
  for (std::size_t r = 0; r < in.records; ++r) {
    if (in.starts[r] < base || in.starts[r] - base > in.size || in.lengths[r] > in.size - (in.starts[r] - base) ||
        (r > 0 && in.starts[r] < in.starts[r - 1])) {
      throw py::value_error("a record lies outside the buffer, or the records are not in order");
    }
  }
  Request request;
  if (keep) request.keep.emplace(keep->begin(), keep->end());
  NEWLINE_PHASE("start");

  std::vector<Piece> pieces = Cut(in, jobs == 0 ? 1 : jobs);
  Registry registry(in.records);
  {
    py::gil_scoped_release unlock;
    OnThreads(pieces, [&](Piece& piece, std::size_t) { ParsePiece(piece, in, request, registry); });
  }
  NEWLINE_PHASE("parse");
  RaiseFirst(pieces);
  bool non_object = false;
  for (Piece const& piece : pieces) non_object = non_object || piece.non_object;
  if (non_object) {
    pieces.clear();
    return py::make_tuple("values", AllToPython(in));
  }

  // The columns in first-seen order over the pieces.
  std::vector<Joined> joined;
  std::unordered_map<Cells const*, std::size_t> index;
  std::vector<std::vector<std::int32_t>> global_of(pieces.size());
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (Column const& column : pieces[p].columns) {
      auto [it, added] = index.emplace(column.cells, joined.size());
      if (added) {
        joined.push_back(Joined{column.cells, 0, Out::kInfer, false, {}, {}});
        // Missing from the pieces before that hold records.
        for (std::size_t q = 0; q < p; ++q) {
          if (pieces[q].count > 0) joined.back().mask |= Bit(kMissing);
        }
      }
      joined[it->second].mask |= column.mask;
      global_of[p].push_back(static_cast<std::int32_t>(it->second));
    }
    // Missing from this piece.
    std::vector<bool> here(joined.size(), false);
    for (std::int32_t g : global_of[p]) here[static_cast<std::size_t>(g)] = true;
    for (std::size_t g = 0; g < joined.size(); ++g) {
      if (!here[g] && pieces[p].count > 0) joined[g].mask |= Bit(kMissing);
    }
  }
  if (schema) {
    py::list out;
    for (Joined const& j : joined) {
      py::list kinds;
      for (int k = 0; k < kKinds; ++k) {
        if (k == kTrue && (j.mask & Bit(kFalse))) continue;  // one "bool"
        if (j.mask & (1u << k)) kinds.append(kKindNames[k]);
      }
      out.append(py::make_tuple(j.name(), kinds));
    }
    return py::make_tuple("schema", out);
  }

  auto rows = static_cast<py::ssize_t>(in.records);
  bool any_objects = false;
  for (Joined& j : joined) {
    j.out = Inferred(j.mask);
    if (dtypes) {
      auto found = dtypes->find(j.name());
      if (found != dtypes->end()) {
        std::optional<Out> forced = Forced(found->second);
        if (!forced) {
          throw py::value_error("dtype of column '" + j.name() + "' must be one of 'int64', 'float64', 'bool', " +
                                "'string', 'object', not '" + found->second + "'");
        }
        j.out = *forced;
        j.forced = true;
      }
    }
    switch (j.out) {
      case Out::kInt64: j.array = OverBits<std::int64_t>(*j.cells); break;
      case Out::kFloat64: j.array = OverBits<double>(*j.cells); break;
      case Out::kBool: j.array = py::array_t<bool>(rows); break;
      default:
        // Zeroed (NULL) cells, not None: every one is set below.
        j.array = py::array(py::dtype("O"), std::vector<py::ssize_t>{rows}, std::vector<py::ssize_t>{});
        any_objects = true;
    }
    j.data = py::reinterpret_borrow<py::array>(j.array).mutable_data();
  }
  NEWLINE_PHASE("join");
  {
    py::gil_scoped_release unlock;
    OnThreads(pieces, [&](Piece& piece, std::size_t) { FillTyped(piece, joined, in); });
  }
  NEWLINE_PHASE("typed");
  RaiseFirst(pieces);
  if (any_objects) {
    py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
    std::vector<StringCache> caches(joined.size());
    for (Piece& piece : pieces) FillObjects(piece, joined, caches, in, nan.ptr());
    NEWLINE_PHASE("objects");
    for (std::size_t p = 0; p < pieces.size(); ++p) FillNested(pieces[p], joined, global_of[p], in);
    NEWLINE_PHASE("nested");
  }

  py::list names;
  py::list arrays;
  py::list infer;
  for (Joined& j : joined) {
    names.append(j.name());
    arrays.append(j.array);
    infer.append(py::str(j.out == Out::kInfer ? "infer" : OutName(j.out)));
  }
  return py::make_tuple("columns", names, arrays, infer);
}

}  // namespace

void BindColumns(py::module_& m) {
  m.attr("HAVE_COLUMNS") = true;
  m.attr("SIMDJSON_VERSION") = std::to_string(simdjson::SIMDJSON_VERSION_MAJOR) + "." +
                               std::to_string(simdjson::SIMDJSON_VERSION_MINOR) + "." +
                               std::to_string(simdjson::SIMDJSON_VERSION_REVISION);
  m.def("columns", &Columns, py::arg("data"), py::arg("starts"), py::arg("lengths"), py::kw_only(), py::arg("base") = 0,
        py::arg("jobs") = 1, py::arg("columns") = py::none(), py::arg("dtypes") = py::none(), py::arg("schema") = false,
        "The records at (starts, lengths) (absolute offsets; data[0] is at `base`) as columns: "
        "('columns', names, arrays, how) with how 'infer' for an object array that pandas' inference settles, "
        "('values', list) when a record is not an object, or with schema ('schema', [(name, kinds)]).");
}

}  // namespace newline_python
