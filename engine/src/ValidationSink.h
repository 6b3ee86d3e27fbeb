// The image checks of a run, for the operations that return a value instead
// of writing to a sink: they keep only the error line, whose reason becomes
// their one problem; and how such a value takes a problem at the last.
#pragma once

#include <string>
#include <string_view>

#include "kovrel/Engine.h"
#include "kovrel/ResultSink.h"

namespace kovrel {

/// Adds a problem to a returned value even when memory has run out: the
/// value then just lacks it.
template <typename Description>
void AddProblem(Description& d, std::string_view text) noexcept {
  try {
    d.problems.emplace_back(text);
  } catch (...) {
  }
}

/// Takes the one error line validation writes; everything else is dropped.
class ValidationSink final : public ResultSink {
 public:
  std::string error;

  void LogLine(std::string_view text) override {
    if (text.starts_with(kErrorPrefix)) error = text.substr(kErrorPrefix.size());
  }
  void ClearResults() override {}
  void ClearPropertyView() override {}
  ResultNode AddRootNode(std::string_view) override { return ResultNode{}; }
  ResultNode AddChildNode(ResultNode, std::string_view) override { return ResultNode{}; }
  void SetNodeImage(ResultNode, int) override {}
  void AttachPropertyList(ResultNode) override {}
  void AddProperty(ResultNode, std::string_view) override {}
  void ExpandNode(ResultNode) override {}
};

}  // namespace kovrel
