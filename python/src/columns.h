// newline._core's JSON-to-columns converter: the records the planner found,
// parsed with simdjson on every thread into typed columns, and the Python
// objects (strings, nested values) made after, in one pass with the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace newline_python {

// Adds `columns` (and `HAVE_COLUMNS`) to the module.
void BindColumns(pybind11::module_& m);

}  // namespace newline_python
