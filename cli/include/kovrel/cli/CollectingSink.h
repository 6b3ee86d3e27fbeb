// A result sink that records a whole run in memory: the log lines and the
// tree of nodes with their property lines. kovrel-dump prints from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovrel/ResultSink.h"

namespace kovrel::cli {

class CollectingSink;

/// Read-only view of one recorded node; valid until the sink clears or dies.
class NodeView {
 public:
  std::string_view caption() const;
  /// Image index, or -1 when SetNodeImage never reached the node.
  int image() const;
  /// Whether ExpandNode reached the node.
  bool expanded() const;
  std::size_t propertyCount() const;
  /// Calls f(std::string_view) for each line, in order, without copying.
  template <typename F>
  void forEachProperty(F&& f) const;

  std::size_t childCount() const;
  NodeView child(std::size_t i) const;
  std::vector<NodeView> children() const;

 private:
  friend class CollectingSink;
  NodeView(const CollectingSink& sink, std::uint32_t index) : sink_(&sink), index_(index) {}
  const CollectingSink* sink_;
  std::uint32_t index_;
};

/// Records every sink operation's effect. Nodes and their lines are stored
/// compactly (no allocation per line) so a million-control run stays cheap.
/// A handle the sink did not hand out, or one from before ClearResults, makes
/// the operation throw std::out_of_range.
class CollectingSink final : public ResultSink {
 public:
  CollectingSink();
  ~CollectingSink() override;
  CollectingSink(const CollectingSink&) = delete;
  CollectingSink& operator=(const CollectingSink&) = delete;

  void LogLine(std::string_view text) override;
  void ClearResults() override;
  void ClearPropertyView() override;
  ResultNode AddRootNode(std::string_view caption) override;
  ResultNode AddChildNode(ResultNode parent, std::string_view caption) override;
  void SetNodeImage(ResultNode node, int index) override;
  void AttachPropertyList(ResultNode node) override;
  void AddProperty(ResultNode node, std::string_view line) override;
  void ExpandNode(ResultNode node) override;

  const std::vector<std::string>& log() const { return log_; }
  /// Whether a line of the log begins with "ERROR: ".
  bool HasErrorLine() const;

  /// The first top-level node, if any.
  std::optional<NodeView> root() const;
  /// Every top-level node, first first (a correct run adds one at most).
  std::vector<NodeView> topLevel() const;

 private:
  friend class NodeView;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Text {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::string_view view() const { return {data, size}; }
  };
  struct Line {
    Text text;
    std::uint32_t next = kNone;
  };
  struct Node {
    Text caption;
    std::vector<std::uint32_t> children;
    std::uint32_t firstLine = kNone;
    std::uint32_t lastLine = kNone;
    std::uint32_t lineCount = 0;
    int image = -1;
    bool expanded = false;
  };

  Text Store(std::string_view text);
  // Room for the clear count above the index on 64-bit builds only.
  static constexpr int kGenerationShift = sizeof(std::uintptr_t) >= 8 ? 32 : 0;

  ResultNode HandleOf(std::uint32_t index) const;
  std::uint32_t IndexOf(ResultNode handle) const;
  std::uint32_t NewNode(std::string_view caption);

  std::vector<std::string> log_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> topLevel_;
  std::vector<Line> lines_;
  // Captions and lines live in fixed blocks, so their bytes never move.
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* blockFree_ = nullptr;
  std::size_t blockLeft_ = 0;
  std::uint32_t generation_ = 0;
};

template <typename F>
void NodeView::forEachProperty(F&& f) const {
  const auto& lines = sink_->lines_;
  for (std::uint32_t i = sink_->nodes_[index_].firstLine; i != CollectingSink::kNone;
       i = lines[i].next) {
    f(lines[i].text.view());
  }
}

}  // namespace kovrel::cli
