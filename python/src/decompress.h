// newline._core.Decoder: compressed streams decoded as they are read.
#ifndef NEWLINE_PYTHON_DECOMPRESS_H
#define NEWLINE_PYTHON_DECOMPRESS_H

#include <pybind11/pybind11.h>

namespace newline_python {

void BindDecompress(pybind11::module_& m);

}  // namespace newline_python

#endif  // NEWLINE_PYTHON_DECOMPRESS_H
