// A sink for engine tests: keeps the log, the node tree and the order of
// every call, and notes any call that breaks the sink contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kovrel/ResultSink.h"

namespace kovrel::test {

struct TraceNode {
  std::string caption;
  int image = -1;
  bool hasList = false;
  bool expanded = false;
  std::vector<std::string> properties;
  std::vector<std::size_t> children;

  bool operator==(const TraceNode&) const = default;
};

class TraceSink : public ResultSink {
 public:
  std::vector<std::string> log;
  std::vector<TraceNode> nodes;    // index 0 is the root when there is one
  std::vector<std::string> calls;  // every call but LogLine, in order
  std::vector<std::string> violations;
  int clearResults = 0;
  int clearPropertyView = 0;

  void LogLine(std::string_view text) override {
    if (text.empty())
      log.clear();
    else
      log.emplace_back(text);
  }
  void ClearResults() override {
    ++clearResults;
    nodes.clear();
    calls.emplace_back("ClearResults");
  }
  void ClearPropertyView() override {
    ++clearPropertyView;
    calls.emplace_back("ClearPropertyView");
  }
  ResultNode AddRootNode(std::string_view caption) override {
    if (!nodes.empty()) violations.emplace_back("second root");
    calls.emplace_back("AddRootNode " + std::string(caption));
    return Add(caption);
  }
  ResultNode AddChildNode(ResultNode parent, std::string_view caption) override {
    calls.emplace_back("AddChildNode " + std::string(caption));
    const ResultNode node = Add(caption);
    if (TraceNode* p = Find(parent)) p->children.push_back(nodes.size() - 1);
    return node;
  }
  void SetNodeImage(ResultNode node, int index) override {
    calls.emplace_back("SetNodeImage " + std::to_string(index));
    if (TraceNode* n = Find(node)) n->image = index;
  }
  void AttachPropertyList(ResultNode node) override {
    calls.emplace_back("AttachPropertyList");
    if (TraceNode* n = Find(node)) {
      if (n->hasList) violations.emplace_back("second list for " + n->caption);
      n->hasList = true;
    }
  }
  void AddProperty(ResultNode node, std::string_view line) override {
    calls.emplace_back("AddProperty " + std::string(line));
    if (TraceNode* n = Find(node)) {
      if (!n->hasList) violations.emplace_back("line before list on " + n->caption);
      n->properties.emplace_back(line);
    }
  }
  void ExpandNode(ResultNode node) override {
    calls.emplace_back("ExpandNode");
    if (TraceNode* n = Find(node)) n->expanded = true;
  }
  void FilePacked(const PackingFacts& facts) override {
    if (!nodes.empty() || packing) violations.emplace_back("packing told after a node or twice");
    calls.emplace_back("FilePacked");
    packing = facts;
  }

  /// What FilePacked told, if it was called.
  std::optional<PackingFacts> packing;

  const TraceNode& root() const { return nodes.at(0); }
  const TraceNode& child(const TraceNode& n, std::size_t i) const {
    return nodes.at(n.children.at(i));
  }

 private:
  ResultNode Add(std::string_view caption) {
    nodes.push_back(TraceNode{std::string(caption), -1, false, false, {}, {}});
    // The handle is the index plus one: the first node, at index 0, gets 1. Numbering starts again
    // at 1 after ClearResults.
    return static_cast<ResultNode>(nodes.size());  // 0 never handed out
  }
  TraceNode* Find(ResultNode node) {
    const auto i = static_cast<std::uintptr_t>(node);
    if (i == 0 || i > nodes.size()) {
      violations.emplace_back("unknown node handle");
      return nullptr;
    }
    return &nodes[i - 1];
  }
};

}  // namespace kovrel::test
