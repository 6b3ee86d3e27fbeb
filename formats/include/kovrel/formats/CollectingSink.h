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
#include "kovrel/formats/TextStore.h"

namespace kovrel::formats {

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
  void FilePacked(const PackingFacts& facts) override;

  const std::vector<std::string>& log() const { return log_; }
  /// What the run said of a packed file it read unpacked; none otherwise.
  const std::optional<PackingFacts>& packing() const { return packing_; }
  /// Whether a line of the log begins with "ERROR: ".
  bool HasErrorLine() const;

  /// The first top-level node, if any.
  std::optional<NodeView> root() const;
  /// Every top-level node, first first (a correct run adds one at most).
  std::vector<NodeView> topLevel() const;

 private:
  friend class NodeView;
  static constexpr std::uint32_t kNone = TextStore::kNone;
  static constexpr std::size_t kChunkShift = 12;  // 4,096 nodes a chunk
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;

  // A few words a node; its caption and lines live in the text store. Nodes sit in chunks that
  // never move, so growing costs no copy of the nodes made so far. No member initialisers: a chunk
  // is allocated bare, and each node is written whole when it is made.
  struct Node {
    std::uint32_t caption;
    std::uint32_t firstLine;
    std::uint32_t lastLine;
    std::uint32_t lineCount;
    std::uint32_t children;  // index of its child list; 0 = none
    int image;               // -1 until set
    bool expanded;
  };

  Node& At(std::uint32_t index) { return chunks_[index >> kChunkShift][index & (kChunk - 1)]; }
  const Node& At(std::uint32_t index) const {
    return chunks_[index >> kChunkShift][index & (kChunk - 1)];
  }
  const std::vector<std::uint32_t>* ChildrenOf(std::uint32_t index) const;
  // Room for the clear count above the index on 64-bit builds only.
  static constexpr int kGenerationShift = sizeof(std::uintptr_t) >= 8 ? 32 : 0;

  ResultNode HandleOf(std::uint32_t index) const;
  std::uint32_t IndexOf(ResultNode handle) const;
  std::uint32_t NewNode(std::string_view caption);

  std::vector<std::string> log_;
  std::optional<PackingFacts> packing_;
  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::uint32_t count_ = 0;
  std::vector<std::uint32_t> topLevel_;
  std::vector<std::vector<std::uint32_t>> childLists_;  // [0] unused
  TextStore text_;
  std::uint32_t generation_ = 0;
};

template <typename F>
void NodeView::forEachProperty(F&& f) const {
  for (std::uint32_t at = sink_->At(index_).firstLine; at != CollectingSink::kNone;
       at = sink_->text_.NextLine(at)) {
    f(sink_->text_.Line(at));
  }
}

}  // namespace kovrel::formats
