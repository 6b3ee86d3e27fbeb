// The engine for Python: the operations of kovrel-dump on a path or on a
// buffer's bytes, each giving what kovrel-dump writes. The interpreter's
// lock is released while the engine runs, so threads analyse in parallel.
// The pure-Python package kovrel wraps these with checked arguments.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "JsonToPython.h"
#include "kovrel/Code.h"
#include "kovrel/Engine.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"
#include "kovrel/formats/CollectingSink.h"
#include "kovrel/formats/DumpOutput.h"
#include "kovrel/formats/FrmWriter.h"
#include "kovrel/formats/ProjectWriter.h"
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

// An output stream appending to a text that keeps its room from line to line.
class LineBuffer final : public std::streambuf {
 public:
  std::string text;

 protected:
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof()))
      text.push_back(traits_type::to_char_type(ch));
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }
};

// What a thread keeps from one analysis to the next: the recorded run and
// the line, each of which would otherwise allocate its room anew for every
// file.
struct ThreadState {
  formats::CollectingSink sink;
  LineBuffer line;
  std::ostream out{&line};
};

// Writes the record of input into this thread's line, without its newline;
// failed tells whether the run ended on an error line. Needs no lock.
ThreadState& WriteRecordUnlocked(const Input& input, const formats::JsonRecordOptions& record,
                                 bool literal, bool& failed) {
  thread_local ThreadState state;
  const AnalyzeOptions options{.literal = literal};
  const Source source = input.source();
  state.line.text.clear();
  AnalyzeFile(source, state.sink, options);
  formats::WriteJsonRecord(state.out, input.name(), state.sink, source, options, record);
  failed = state.sink.HasErrorLine();
  if (!state.line.text.empty() && state.line.text.back() == '\n') state.line.text.pop_back();
  return state;
}

// The same with the lock released while the engine runs.
ThreadState& WriteRecord(const Input& input, const formats::JsonRecordOptions& record, bool literal,
                         bool& failed) {
  py::gil_scoped_release unlocked;
  return WriteRecordUnlocked(input, record, literal, failed);
}

// (value, failed) of one file's record, the value made of its line by make.
template <typename Make>
py::tuple LineOf(const py::bytes& name, const py::object& data,
                 const formats::JsonRecordOptions& record, bool literal, Make make) {
  const Input input(name, data);
  bool failed = false;
  const std::string& line = WriteRecord(input, record, literal, failed).line.text;
  return py::make_tuple(make(line), failed);
}

// The inputs of (name, data) items.
std::vector<std::unique_ptr<Input>> Inputs(const py::list& items) {
  std::vector<std::unique_ptr<Input>> inputs;
  inputs.reserve(items.size());
  for (const py::handle item : items) {
    const auto pair = item.cast<py::tuple>();
    inputs.push_back(std::make_unique<Input>(pair[0].cast<py::bytes>(), pair[1]));
  }
  return inputs;
}

// The lines of several files, each with its newline, as one text, the lock
// released once for all of them; and how many runs ended on an error line.
py::tuple JsonLines(const py::list& items, bool deep, bool forms, bool code, bool literal) {
  const std::vector<std::unique_ptr<Input>> inputs = Inputs(items);
  const formats::JsonRecordOptions record{.deep = deep, .forms = forms, .code = code};
  if (inputs.size() == 1) {
    // The bytes made from the thread's own line: a large file's line copied once, not twice.
    bool failed = false;
    std::string* line = nullptr;
    {
      py::gil_scoped_release unlocked;
      line = &WriteRecordUnlocked(*inputs.front(), record, literal, failed).line.text;
      *line += '\n';
    }
    return py::make_tuple(py::bytes(*line), failed ? 1 : 0);
  }
  std::string text;
  std::size_t failures = 0;
  {
    py::gil_scoped_release unlocked;
    for (const std::unique_ptr<Input>& input : inputs) {
      bool failed = false;
      text += WriteRecordUnlocked(*input, record, literal, failed).line.text;
      text += '\n';
      failures += failed ? 1 : 0;
    }
  }
  return py::make_tuple(py::bytes(text), failures);
}

std::string Symbols(const Input& input, const std::string& formatName, bool literal) {
  const formats::SymbolFormat* format = formats::FindSymbolFormat(formatName);
  if (format == nullptr) throw py::value_error("no symbol format '" + formatName + "'");
  std::ostringstream out;
  {
    py::gil_scoped_release unlocked;
    const Source source = input.source();
    const AnalyzeOptions options{.literal = literal};
    const ProgramDescription program = DescribeProgram(source, options, CodeReading::kLocate);
    const ProgramCode code = ReadCode(source, options, program);
    formats::WriteProgramSymbols(out, *format, program, code,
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

// The project export of kovrel-dump --export-project: the names of the
// files written, none for a file that holds no project.
std::vector<std::string> ExportProject(const Input& input, const std::string& directory, bool force,
                                       bool literal) {
  std::vector<formats::ExportFile> files;
  std::ostringstream err;
  bool ok = true;
  {
    py::gil_scoped_release unlocked;
    const AnalyzeOptions options{.literal = literal};
    const Source source = input.source();
    const ProgramDescription program = DescribeProgram(source, options, CodeReading::kLocate);
    if (!formats::HasProject(program)) return {};
    const FormsDescription forms = ReadForms(source, options);
    const ProjectFileFacts facts = ReadProjectFacts(source, options);
    const ProgramCode code = ReadCode(source, options, program);
    files = formats::ProjectFiles({program, forms, facts, FileNamePart(input.name()), &code});
    ok = formats::WriteExportFiles(files, directory, force, err);
  }
  if (!ok) {
    PyErr_SetString(PyExc_OSError, WithoutToolName(err.str()).c_str());
    throw py::error_already_set();
  }
  std::vector<std::string> written;
  for (const formats::ExportFile& file : files) written.push_back(file.name);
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
      [](const py::bytes& name, const py::object& data, bool deep, bool forms, bool code,
         bool literal) {
        return LineOf(name, data, {.deep = deep, .forms = forms, .code = code}, literal,
                      [](const std::string& line) { return py::str(line.data(), line.size()); });
      },
      py::arg("name"), py::arg("data"), py::arg("deep"), py::arg("forms"), py::arg("code"),
      py::arg("literal"),
      "The record kovrel-dump --json writes for the file, without its newline, and whether "
      "the run ended on an error line.");
  m.def(
      "record",
      [](const py::bytes& name, const py::object& data, bool deep, bool forms, bool code,
         bool literal) {
        return LineOf(name, data, {.deep = deep, .forms = forms, .code = code}, literal,
                      [](const std::string& line) { return JsonToPython(line); });
      },
      py::arg("name"), py::arg("data"), py::arg("deep"), py::arg("forms"), py::arg("code"),
      py::arg("literal"), "json_line's record as Python values, as json.loads gives them.");
  m.def("json_lines", &JsonLines, py::arg("items"), py::arg("deep"), py::arg("forms"),
        py::arg("code"), py::arg("literal"),
        "json_line of each (name, data) item, each ending in a newline, as one bytes "
        "object, the lock released once for all; and how many runs ended on an error line.");
  m.def(
      "values", [](const py::bytes& lines) { return JsonLinesToPython(std::string_view(lines)); },
      py::arg("lines"),
      "Each line of json_lines' text as Python values, as json.loads gives them.");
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
  m.def(
      "export_project",
      [](const py::bytes& name, const py::object& data, const std::string& directory, bool force,
         bool literal) {
        const Input input(name, data);
        return ExportProject(input, directory, force, literal);
      },
      py::arg("name"), py::arg("data"), py::arg("directory"), py::arg("force"), py::arg("literal"),
      "Writes the file as a VB6 project into directory; the names written, none when it "
      "holds no project.");
  m.def("symbol_formats", &SymbolFormatNames, "The names of the symbol formats.");
}
