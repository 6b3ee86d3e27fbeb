// libFuzzer target: any bytes, as a file, through AnalyzeFile. Aborts when a
// run breaks one of the rules every run keeps, whatever the file holds:
// - it returns, and nothing but the sink could make it throw;
// - it clears the panes, then announces the file, before anything else;
// - it completes (root expanded, no error line) or writes exactly one
//   "ERROR: " line, which is its last;
// - one root at most; every node gets its list before its first line and
//   never a second one; image indices are in the table; the tree is at most
//   project / module / control deep and only forms have children;
// - every text it hands out is valid UTF-8;
// - the file is closed when it returns.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "Utf8.h"
#include "kovrel/Engine.h"

namespace {

struct Node {
  std::size_t parent = SIZE_MAX;
  std::size_t depth = 0;
  int lists = 0;
  std::size_t lines = 0;
  bool isForm = false;
  bool hasChildren = false;
};

// Records just enough of a run to check its rules as the calls arrive.
class CheckingSink final : public kovrel::ResultSink {
 public:
  std::vector<std::string> log;
  std::vector<Node> nodes;
  bool rootExpanded = false;
  bool expandSeen = false;

  void LogLine(std::string_view text) override {
    Check(!expandSeen, "log line after the expand");
    if (text.empty()) {
      Check(calls_ == 0, "log emptied mid-run");
      log.clear();
    } else {
      Check(clears_ == 2, "log line before the panes were cleared");
      Check(IsValidUtf8(text), "log line not UTF-8", text);
      if (!log.empty())
        Check(!log.back().starts_with(kovrel::kErrorPrefix), "line after an error line", text);
      log.emplace_back(text);
    }
    ++calls_;
  }
  void ClearResults() override {
    Check(calls_ == 1 && clears_ == 0, "ClearResults out of order");
    ++clears_;
    ++calls_;
  }
  void ClearPropertyView() override {
    Check(calls_ == 2 && clears_ == 1, "ClearPropertyView out of order");
    ++clears_;
    ++calls_;
  }
  kovrel::ResultNode AddRootNode(std::string_view /*caption*/) override {
    // The caption is the file name, which the harness chose.
    Announced();
    Check(nodes.empty(), "second root");
    nodes.push_back(Node{});
    return Handle(nodes.size() - 1);
  }
  kovrel::ResultNode AddChildNode(kovrel::ResultNode parent, std::string_view caption) override {
    Announced();
    Check(IsValidUtf8(caption), "caption not UTF-8", caption);
    const std::size_t p = Index(parent);
    Check(nodes[p].depth < 2, "tree deeper than project / module / control");
    Check(nodes[p].depth == 0 || nodes[p].isForm, "child under a node that is not a form");
    nodes[p].hasChildren = true;
    nodes.push_back(Node{p, nodes[p].depth + 1});
    return Handle(nodes.size() - 1);
  }
  void SetNodeImage(kovrel::ResultNode node, int index) override {
    Announced();
    Index(node);
    Check(index >= 0 && index < kovrel::kImageCount && index != kovrel::kImageUnused,
          "image index");
  }
  void AttachPropertyList(kovrel::ResultNode node) override {
    Announced();
    Node& n = nodes[Index(node)];
    Check(n.lists == 0, "second property list");
    ++n.lists;
  }
  void AddProperty(kovrel::ResultNode node, std::string_view line) override {
    Announced();
    Check(IsValidUtf8(line), "property line not UTF-8", line);
    Check(line.find('=') != std::string_view::npos, "property line without '='", line);
    Node& n = nodes[Index(node)];
    Check(n.lists == 1, "property line before the node's list");
    if (n.depth == 1 && n.lines == 1) n.isForm = line == "Type=Form";
    ++n.lines;
  }
  void ExpandNode(kovrel::ResultNode node) override {
    Announced();
    Check(Index(node) == 0 && !expandSeen, "expand of anything but the root, or twice");
    expandSeen = rootExpanded = true;
  }

 private:
  static kovrel::ResultNode Handle(std::size_t i) { return static_cast<kovrel::ResultNode>(i + 1); }
  std::size_t Index(kovrel::ResultNode node) const {
    const auto v = static_cast<std::uintptr_t>(node);
    Check(v >= 1 && v <= nodes.size(), "unknown node handle");
    return v - 1;
  }
  void Announced() {
    Check(log.size() >= 2, "tree built before the run's first checks");
    Check(!expandSeen, "tree call after the expand");
    Check(!log.back().starts_with(kovrel::kErrorPrefix), "tree call after an error line");
  }
  int calls_ = 0;
  int clears_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = InputAsFile(data, size);

  const int lowest = LowestFreeDescriptor();
  CheckingSink sink;
  kovrel::AnalyzeFile(path, sink);
  Check(LowestFreeDescriptor() == lowest, "descriptor leaked");

  Check(!sink.log.empty() && sink.log.front() == "Analyzing " + kovrel::FileNamePart(path) + " ...",
        "first line is not the announcement");
  std::size_t errors = 0;
  for (const auto& line : sink.log) errors += line.starts_with(kovrel::kErrorPrefix);
  if (sink.rootExpanded) {
    Check(errors == 0, "completed run with an error line");
    Check(sink.log.back().starts_with("Module List start address at "), "completed run's last line",
          sink.log.back());
  } else {
    Check(errors == 1, "unfinished run without exactly one error line");
    Check(sink.log.back().starts_with(kovrel::kErrorPrefix), "error line is not last");
    Check(sink.log.back() != kovrel::kOpenFailureLine, "open failure on a readable file");
  }
  for (const Node& n : sink.nodes) {
    Check(n.lists == 1, "node without its property list");
    static constexpr std::size_t kMaxLines[] = {5, 2, 4};  // project, module, control
    Check(n.lines <= kMaxLines[n.depth], "node with extra lines");
  }
  return 0;
}
