// Counts a run instead of recording it, so a run of millions of nodes stays
// cheap: the log, how many nodes and property lines, whether the root was
// expanded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/ResultSink.h"

namespace kovrel::test {

class CountingSink final : public ResultSink {
 public:
  std::vector<std::string> log;
  std::size_t nodes = 0;
  std::size_t lines = 0;
  bool rootExpanded = false;

  void LogLine(std::string_view text) override {
    if (text.empty())
      log.clear();
    else
      log.emplace_back(text);
  }
  void ClearResults() override {
    nodes = lines = 0;
    rootExpanded = false;
  }
  void ClearPropertyView() override {}
  // Handles count from 1, so the root is always 1.
  ResultNode AddRootNode(std::string_view) override { return static_cast<ResultNode>(++nodes); }
  ResultNode AddChildNode(ResultNode, std::string_view) override {
    return static_cast<ResultNode>(++nodes);
  }
  void SetNodeImage(ResultNode, int) override {}
  void AttachPropertyList(ResultNode) override {}
  void AddProperty(ResultNode, std::string_view) override { ++lines; }
  void ExpandNode(ResultNode node) override {
    rootExpanded = rootExpanded || static_cast<std::uintptr_t>(node) == 1;
  }
};

}  // namespace kovrel::test
