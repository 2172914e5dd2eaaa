// newline._core.Decoder: gzip, zstd and xz streams decompressed as they are
// read, by recsplit's decoders (decode.h): several gzip members (and zero
// padding after the last), concatenated zstd frames (skippable ones too) and
// concatenated xz streams are one stream; a fault is raised once every byte
// decoded before it has been returned, worded as recsplit words it.
//
// The compressed bytes come from a Python callable, read(n), asked for
// 128 KiB at a time (as recsplit reads a file), so that the bytes handed out
// before a fault are recsplit's.
#include "decompress.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "decode.h"

namespace py = pybind11;

namespace newline_python {
namespace {

using newline_decode::Fault;

// The compressed bytes, read(n) from Python in chunks.
class PySource final : public newline_decode::Source {
 public:
  explicit PySource(py::object read) : read_(std::move(read)) {}

 private:
  std::size_t Next(unsigned char*& data) override {
    py::bytes more = read_(newline_decode::kChunk);
    chunk_ = std::string(more);
    data = reinterpret_cast<unsigned char*>(chunk_.data());
    return chunk_.size();
  }

  py::object read_;
  std::string chunk_;
};

// The Python object: read(n) of the decoded stream.
class Decoder {
 public:
  Decoder(std::string const& compression, std::string name, py::object read, bool pieces)
      : compression_(compression), name_(std::move(name)) {
    if (compression != "gzip" && compression != "zstd" && compression != "xz")
      throw py::value_error("newline: no compression " + compression + " (gzip, zstd or xz)");
    try {
      stream_ = newline_decode::MakeDecoder(compression, std::make_unique<PySource>(std::move(read)), pieces);
    } catch (Fault const& f) {
      Raise(f.message);
    }
    if (!stream_) Raise(compression + "-compressed input, and this newline was built without " + compression);
  }

  py::bytes Read(std::size_t n) {
    std::string out;
    out.reserve(std::min(n, std::size_t{64} << 20));
    while (out.size() < n) {
      if (served_ == buffered_) {
        // Decoded kOut bytes at a time whatever the reads ask for: the
        // bytes before a fault do not depend on them.
        served_ = buffered_ = 0;
        try {
          buffered_ = stream_->Read(buffer_.get(), kOut);
        } catch (Fault const& f) {
          if (out.empty()) Raise(f.message);
          break;  // the stream raises it again at the next read
        }
        if (buffered_ == 0) break;
      }
      std::size_t k = std::min(n - out.size(), buffered_ - served_);
      out.append(buffer_.get() + served_, k);
      served_ += k;
      delivered_ += k;
    }
    return py::bytes(out);
  }

  std::uint64_t Position() const { return stream_->Position(); }

 private:
  [[noreturn]] void Raise(std::string const& message) {
    py::object errors = py::module_::import("newline._errors");
    py::object error = errors.attr("CompressedInputError")(name_ + ": " + message, name_, compression_, delivered_);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }

  std::string compression_;
  std::string name_;
  static constexpr std::size_t kOut = std::size_t{128} << 10;
  std::unique_ptr<newline_decode::Decoder> stream_;
  std::unique_ptr<char[]> buffer_{new char[kOut]};
  std::size_t buffered_ = 0;
  std::size_t served_ = 0;
  std::uint64_t delivered_ = 0;
};

}  // namespace

void BindDecompress(py::module_& m) {
  py::class_<Decoder>(m, "Decoder",
                      "A gzip, zstd or xz stream decompressed as it is read: Decoder(compression, name, read, "
                      "pieces=False), where read(n) gives the compressed bytes; pieces: whole gzip members only "
                      "(no zero padding).")
      .def(py::init<std::string const&, std::string, py::object, bool>(), py::arg("compression"), py::arg("name"),
           py::arg("read"), py::arg("pieces") = false)
      .def("read", &Decoder::Read, py::arg("n"),
           "Up to n decoded bytes (fewer only at the end, or before a fault, which the next read raises as "
           "CompressedInputError).")
      .def_property_readonly("position", &Decoder::Position, "The compressed bytes decoded so far.");
  py::list built;
  for (char const* compression : {"gzip", "zstd", "xz"})
    if (newline_decode::Built(compression)) built.append(compression);
  m.attr("COMPRESSIONS") = py::tuple(built);
}

}  // namespace newline_python
