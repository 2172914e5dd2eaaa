// newline._core.Decoder: gzip, zstd and xz streams decompressed as they are
// read, with recsplit's decoders' behaviour: several gzip members (and zero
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
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#if NEWLINE_HAVE_ZLIB
#include <zlib.h>
#endif
#if NEWLINE_HAVE_ZSTD
#include <zstd.h>
#endif
#if NEWLINE_HAVE_LZMA
#include <lzma.h>
#endif

namespace py = pybind11;

namespace newline_python {
namespace {

constexpr std::size_t kChunk = std::size_t{128} << 10;  // compressed bytes read at a time

// A fault of the compressed stream: the message after the input's name.
struct Fault {
  std::string message;
};

// The compressed bytes, read(n) from Python in chunks.
class Source {
 public:
  explicit Source(py::object read) : read_(std::move(read)) {}
  // The unread bytes; false at the end of the input.
  bool Fill() {
    if (used_ < chunk_.size()) return true;
    used_ = 0;
    chunk_.clear();
    if (ended_) return false;
    py::bytes more = read_(kChunk);
    chunk_ = std::string(more);
    consumed_ += chunk_.size();
    ended_ = chunk_.empty();
    return !ended_;
  }
  unsigned char* Data() { return reinterpret_cast<unsigned char*>(chunk_.data()) + used_; }
  std::size_t Size() const { return chunk_.size() - used_; }
  void Consume(std::size_t n) { used_ += n; }
  bool Pending() const { return used_ < chunk_.size(); }
  // Compressed bytes taken in and decoded (or skipped) so far.
  std::uint64_t Position() const { return consumed_ - (chunk_.size() - used_); }
  [[noreturn]] static void Fail(std::string const& message) { throw Fault{message}; }

 private:
  py::object read_;
  std::string chunk_;
  std::size_t used_ = 0;
  std::uint64_t consumed_ = 0;
  bool ended_ = false;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` decoded bytes into `out`, at least one unless the stream is
  // over; a fault is thrown by the read after the bytes before it.
  std::size_t Read(char* out, std::size_t n) {
    if (failed_) throw *failed_;
    std::size_t produced = 0;
    try {
      produced = Decode(out, n);
    } catch (Fault const& f) {
      failed_ = f;
      if (produced_ == 0) throw;
      return produced_;
    }
    return produced;
  }
  virtual std::uint64_t Position() const = 0;

 protected:
  // Decodes into out, keeping produced_ up to date (what a fault leaves).
  virtual std::size_t Decode(char* out, std::size_t n) = 0;
  std::size_t produced_ = 0;

 private:
  std::optional<Fault> failed_;
};

#if NEWLINE_HAVE_ZLIB
class Gzip final : public Stream {
 public:
  Gzip(py::object read, bool pieces) : in_(std::move(read)), pieces_(pieces) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) throw std::bad_alloc();
  }
  ~Gzip() override { inflateEnd(&z_); }
  std::uint64_t Position() const override { return in_.Position(); }

 private:
  std::size_t Decode(char* out, std::size_t n) override {
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    uInt const room = z_.avail_out;
    produced_ = 0;
    while (z_.avail_out == room) {
      if (!in_.Fill()) {
        if (inMember_) Source::Fail("unexpected end of file (the gzip stream is cut short)");
        break;
      }
      if (!inMember_ && (padded_ || *in_.Data() == 0)) {
        // Zeros after the last member, which gzip -d accepts; anything
        // behind them is not. Whole members only when decoding pieces.
        if (pieces_) Source::Fail("invalid gzip data: zero padding inside the file");
        unsigned char const* p = in_.Data();
        std::size_t zeros = 0;
        while (zeros < in_.Size() && p[zeros] == 0) ++zeros;
        in_.Consume(zeros);
        padded_ = true;
        if (in_.Pending()) Source::Fail("invalid gzip data: trailing garbage after the zero padding");
        continue;
      }
      if (!inMember_) {
        inflateReset(&z_);
        inMember_ = true;
      }
      z_.next_in = in_.Data();
      z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in_.Size(), 1u << 30));
      uInt const given = z_.avail_in;
      int r = inflate(&z_, Z_NO_FLUSH);
      in_.Consume(given - z_.avail_in);
      produced_ = room - z_.avail_out;
      if (r == Z_STREAM_END) {
        inMember_ = false;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        Source::Fail(std::string("invalid gzip data: ") + (z_.msg != nullptr ? z_.msg : zError(r)));
      }
    }
    return room - z_.avail_out;
  }

  Source in_;
  bool pieces_;
  z_stream z_{};
  bool inMember_ = true;
  bool padded_ = false;
};
#endif

#if NEWLINE_HAVE_ZSTD
class Zstd final : public Stream {
 public:
  explicit Zstd(py::object read) : in_(std::move(read)), z_(ZSTD_createDCtx()) {
    if (z_ == nullptr) throw std::bad_alloc();
  }
  ~Zstd() override { ZSTD_freeDCtx(z_); }
  std::uint64_t Position() const override { return in_.Position(); }

 private:
  std::size_t Decode(char* out, std::size_t n) override {
    ZSTD_outBuffer o{out, n, 0};
    produced_ = 0;
    while (o.pos == 0) {
      // A frame may still hold decoded bytes when all its input is in.
      if (!flushing_ && !in_.Fill()) {
        if (inFrame_) Source::Fail("unexpected end of input (the zstd stream is cut short)");
        break;
      }
      ZSTD_inBuffer i{in_.Data(), in_.Size(), 0};
      std::size_t r = ZSTD_decompressStream(z_, &o, &i);
      in_.Consume(i.pos);
      produced_ = o.pos;
      if (ZSTD_isError(r)) Source::Fail(std::string("invalid zstd data: ") + ZSTD_getErrorName(r));
      inFrame_ = r != 0;
      // A full output may leave decoded bytes behind, unless the frame is
      // over (then a call without input would ask for the next frame's
      // header, as if one had begun).
      flushing_ = o.pos == o.size && r != 0;
    }
    return o.pos;
  }

  Source in_;
  ZSTD_DCtx* z_;
  bool inFrame_ = true;
  bool flushing_ = false;
};
#endif

#if NEWLINE_HAVE_LZMA
// xz's own wording for liblzma's codes.
char const* LzmaMessage(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "memory allocation failed";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input";
    case LZMA_UNSUPPORTED_CHECK: return "unsupported type of integrity check";
    default: return "internal error (bug)";
  }
}

class Xz final : public Stream {
 public:
  explicit Xz(py::object read) : in_(std::move(read)) {
    lzma_ret r = lzma_stream_decoder(&z_, UINT64_MAX, LZMA_CONCATENATED);
    if (r != LZMA_OK) Source::Fail(LzmaMessage(r));
  }
  ~Xz() override { lzma_end(&z_); }
  std::uint64_t Position() const override { return in_.Position() - z_.avail_in; }

 private:
  std::size_t Decode(char* out, std::size_t n) override {
    z_.next_out = reinterpret_cast<std::uint8_t*>(out);
    z_.avail_out = n;
    produced_ = 0;
    while (!done_ && z_.avail_out == n) {
      lzma_action action = LZMA_RUN;
      if (z_.avail_in == 0) {
        if (in_.Fill()) {
          z_.next_in = in_.Data();
          z_.avail_in = in_.Size();
          in_.Consume(in_.Size());  // lzma keeps its own place in the chunk
        } else {
          action = LZMA_FINISH;
        }
      }
      lzma_ret r = lzma_code(&z_, action);
      produced_ = n - z_.avail_out;
      if (r == LZMA_STREAM_END) {
        done_ = true;
      } else if (r == LZMA_BUF_ERROR && action == LZMA_FINISH) {
        Source::Fail("unexpected end of input (the xz stream is cut short)");
      } else if (r != LZMA_OK) {
        Source::Fail(std::string("invalid xz data: ") + LzmaMessage(r));
      }
    }
    return n - z_.avail_out;
  }

  Source in_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  bool done_ = false;
};
#endif

// The Python object: read(n) of the decoded stream.
class Decoder {
 public:
  Decoder(std::string const& compression, std::string name, py::object read, bool pieces)
      : compression_(compression), name_(std::move(name)) {
#if NEWLINE_HAVE_ZLIB
    if (compression == "gzip") stream_ = std::make_unique<Gzip>(std::move(read), pieces);
#endif
#if NEWLINE_HAVE_ZSTD
    if (compression == "zstd") stream_ = std::make_unique<Zstd>(std::move(read));
#endif
#if NEWLINE_HAVE_LZMA
    if (compression == "xz") stream_ = std::make_unique<Xz>(std::move(read));
#endif
    (void)pieces;
    (void)read;
    if (!stream_) {
      if (compression != "gzip" && compression != "zstd" && compression != "xz")
        throw py::value_error("newline: no compression " + compression + " (gzip, zstd or xz)");
      Raise(compression + "-compressed input, and this newline was built without " + compression);
    }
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
  std::unique_ptr<Stream> stream_;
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
#if NEWLINE_HAVE_ZLIB
  built.append("gzip");
#endif
#if NEWLINE_HAVE_ZSTD
  built.append("zstd");
#endif
#if NEWLINE_HAVE_LZMA
  built.append("xz");
#endif
  m.attr("COMPRESSIONS") = py::tuple(built);
}

}  // namespace newline_python
