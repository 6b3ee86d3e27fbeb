#include "JsonToPython.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace kovrel::python {
namespace {

// Builds the values as the reader meets them, in the C API's own terms (a
// record has thousands of values; wrappers would double the cost): each
// open array or object on a stack, an object's key waiting beside it.
// Every reference the stack holds is its own.
class Builder final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  ~Builder() {
    for (Open& open : open_) {
      Py_XDECREF(open.container);
      Py_XDECREF(open.key);
    }
    Py_XDECREF(result_);
    for (auto& [text, key] : keys_) Py_DECREF(key);
  }

  bool Null() { return Add(Py_NewRef(Py_None)); }
  bool Bool(bool b) { return Add(Py_NewRef(b ? Py_True : Py_False)); }
  // Numbers come as their text (kParseNumbersAsStringsFlag) and are read as
  // Python reads them, so big integers and every float come out as
  // json.loads gives them.
  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view number(text, length);
    if (number.find_first_of(".eE") != std::string_view::npos) {
      PyObject* str = PyUnicode_FromStringAndSize(text, length);
      if (str == nullptr) return false;
      PyObject* value = PyFloat_FromString(str);
      Py_DECREF(str);
      return Add(value);
    }
    // Up to 18 digits fit a 64-bit integer.
    if (length <= 18) {
      const bool negative = number.front() == '-';
      long long value = 0;
      for (const char c : number.substr(negative ? 1 : 0)) value = value * 10 + (c - '0');
      return Add(PyLong_FromLongLong(negative ? -value : value));
    }
    const std::string digits(number);
    return Add(PyLong_FromString(digits.c_str(), nullptr, 10));
  }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Add(PyUnicode_DecodeUTF8(text, length, nullptr));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    // The few names a record's objects use are made once, as json.loads
    // shares them too.
    const std::string_view name(text, length);
    PyObject* key = nullptr;
    for (auto& [known, made] : keys_) {
      if (known == name) {
        key = Py_NewRef(made);
        break;
      }
    }
    if (key == nullptr) {
      key = PyUnicode_DecodeUTF8(text, length, nullptr);
      if (key == nullptr) return false;
      if (keys_.size() < 64) keys_.emplace_back(std::string(name), Py_NewRef(key));
    }
    Py_XSETREF(open_.back().key, key);
    return true;
  }
  bool StartObject() { return Push(PyDict_New()); }
  bool EndObject(rapidjson::SizeType) { return Pop(); }
  bool StartArray() { return Push(PyList_New(0)); }
  bool EndArray(rapidjson::SizeType) { return Pop(); }

  // The whole value, or nullptr; the caller owns it. The builder may then
  // read another value, with the keys it has made kept.
  PyObject* Take() {
    for (Open& open : open_) {
      Py_XDECREF(open.container);
      Py_XDECREF(open.key);
    }
    open_.clear();
    return std::exchange(result_, nullptr);
  }

 private:
  struct Open {
    PyObject* container;
    PyObject* key;
  };

  // Takes value (nullptr: its making failed) into the innermost container.
  bool Add(PyObject* value) {
    if (value == nullptr) return false;
    if (open_.empty()) {
      Py_XSETREF(result_, value);
      return true;
    }
    const Open& open = open_.back();
    const int failed = PyDict_Check(open.container)
                           ? PyDict_SetItem(open.container, open.key, value)
                           : PyList_Append(open.container, value);
    Py_DECREF(value);
    return failed == 0;
  }
  bool Push(PyObject* container) {
    if (container == nullptr) return false;
    open_.push_back({container, nullptr});
    return true;
  }
  bool Pop() {
    const Open done = open_.back();
    open_.pop_back();
    Py_XDECREF(done.key);
    return Add(done.container);
  }

  std::vector<Open> open_;
  PyObject* result_ = nullptr;
  std::vector<std::pair<std::string, PyObject*>> keys_;
};

// The value of text read by builder, or what json.loads makes of it.
py::object ValueOf(std::string_view text, Builder& builder) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  const bool parsed = static_cast<bool>(reader.Parse<kFlags>(stream, builder));
  PyObject* value = builder.Take();
  if (!parsed || stream.Tell() != text.size()) Py_CLEAR(value);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // A Python error while building, or text the reader did not take whole:
  // json.loads decides, and raises what it raises.
  PyErr_Clear();
  return py::module_::import("json").attr("loads")(py::str(text.data(), text.size()));
}

}  // namespace

py::object JsonToPython(std::string_view text) {
  Builder builder;
  return ValueOf(text, builder);
}

py::list JsonLinesToPython(std::string_view text) {
  // One builder for all, so each key is made once for the whole text.
  Builder builder;
  py::list values;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    values.append(ValueOf(text.substr(at, end - at), builder));
    at = end + 1;
  }
  return values;
}

}  // namespace kovrel::python
