// The engine for Python: the operations of kovrel-dump on a path or on a
// buffer's bytes, each giving what kovrel-dump writes. The interpreter's
// lock is released while the engine runs, so threads analyse in parallel.
// The pure-Python package kovrel wraps these with checked arguments.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovrel/Engine.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/FrmWriter.h"
#include "kovrel/formats/SymbolOutput.h"

namespace py = pybind11;

namespace kovrel::python {
namespace {

// What one call reads: name is the path, or what the bytes are called;
// data, when not None, holds the file's bytes (any object with the buffer
// protocol, contiguous). The buffer is held, not copied, until the call
// returns, and released with the interpreter's lock held.
class Input {
 public:
  Input(const py::bytes& name, const py::object& data) : name_(name) {
    if (data.is_none()) return;
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
  }
  ~Input() {
    if (held_) PyBuffer_Release(&view_);
  }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  Source source() const {
    if (!held_) return Source::Path(name_);
    return Source::Bytes(
        {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)}, name_);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  Py_buffer view_{};
  bool held_ = false;
};

// The line and whether the run ended on an error line.
std::pair<std::string, bool> JsonLine(const Input& input, bool deep, bool forms, bool literal) {
  std::ostringstream out;
  bool failed = false;
  {
    py::gil_scoped_release unlocked;
    const AnalyzeOptions options{.literal = literal};
    formats::CollectingSink sink;
    const Source source = input.source();
    AnalyzeFile(source, sink, options);
    formats::WriteJsonRecord(out, input.name(), sink, source, options,
                             {.deep = deep, .forms = forms});
    failed = sink.HasErrorLine();
  }
  std::string line = std::move(out).str();
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return {std::move(line), failed};
}

std::string Symbols(const Input& input, const std::string& formatName, bool literal) {
  const formats::SymbolFormat* format = formats::FindSymbolFormat(formatName);
  if (format == nullptr) throw py::value_error("no symbol format '" + formatName + "'");
  std::ostringstream out;
  {
    py::gil_scoped_release unlocked;
    const ProgramDescription program =
        DescribeProgram(input.source(), AnalyzeOptions{.literal = literal}, CodeReading::kLocate);
    formats::WriteProgramSymbols(out, *format, program,
                                 std::filesystem::path(input.name()).filename().string());
  }
  return std::move(out).str();
}

// Each problem line of kovrel-dump's, without the tool's name before it.
std::string WithoutToolName(const std::string& lines) {
  constexpr std::string_view kTool = "kovrel-dump: ";
  std::string text;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(kTool)) line.erase(0, kTool.size());
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::vector<std::string> ExportForms(const Input& input, const std::string& directory, bool force,
                                     bool literal) {
  formats::ExportReport report;
  std::ostringstream err;
  bool ok = true;
  {
    py::gil_scoped_release unlocked;
    const FormsDescription forms = ReadForms(input.source(), AnalyzeOptions{.literal = literal});
    ok = formats::ExportForms(forms, directory, force, err, &report);
  }
  if (!ok) {
    PyErr_SetString(PyExc_OSError, WithoutToolName(err.str()).c_str());
    throw py::error_already_set();
  }
  std::vector<std::string> written;
  for (const formats::ExportReport::File& file : report.files) written.push_back(file.name);
  return written;
}

std::vector<std::string> SymbolFormatNames() {
  std::vector<std::string> names;
  for (const formats::SymbolFormat& format : formats::SymbolFormats())
    names.emplace_back(format.name);
  return names;
}

}  // namespace
}  // namespace kovrel::python

PYBIND11_MODULE(_kovrel, m) {
  using namespace kovrel::python;
  m.doc() =
      "The Kovrel engine. Use the package kovrel, which checks the arguments; here "
      "name is a path as bytes, or what data (a buffer of the file's bytes, or None "
      "for the file at name) is called.";
  m.def(
      "json_line",
      [](const py::bytes& name, const py::object& data, bool deep, bool forms, bool literal) {
        const Input input(name, data);
        return JsonLine(input, deep, forms, literal);
      },
      py::arg("name"), py::arg("data"), py::arg("deep"), py::arg("forms"), py::arg("literal"),
      "The record kovrel-dump --json writes for the file, without its newline, and whether "
      "the run ended on an error line.");
  m.def(
      "symbols",
      [](const py::bytes& name, const py::object& data, const std::string& format, bool literal) {
        const Input input(name, data);
        return Symbols(input, format, literal);
      },
      py::arg("name"), py::arg("data"), py::arg("format"), py::arg("literal"),
      "The symbol file kovrel-dump --symbols FORMAT writes for the file.");
  m.def(
      "export_forms",
      [](const py::bytes& name, const py::object& data, const std::string& directory, bool force,
         bool literal) {
        const Input input(name, data);
        return ExportForms(input, directory, force, literal);
      },
      py::arg("name"), py::arg("data"), py::arg("directory"), py::arg("force"), py::arg("literal"),
      "Writes each form as a .frm file into directory; the names written.");
  m.def("symbol_formats", &SymbolFormatNames, "The names of the symbol formats.");
}
