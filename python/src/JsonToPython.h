// A JSON text as the Python values json.loads gives for it.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace kovrel::python {

/// The value of text, equal to json.loads(text): objects as dicts in their
/// keys' order, arrays as lists, numbers with a fraction or exponent as
/// floats and others as ints of any size. Needs the interpreter's lock.
/// Text that is not valid JSON is left to json.loads itself.
pybind11::object JsonToPython(std::string_view text);

/// JsonToPython of each line of text (lines end in '\n'; the last one may
/// not), as a list.
pybind11::list JsonLinesToPython(std::string_view text);

}  // namespace kovrel::python
