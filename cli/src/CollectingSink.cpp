#include "kovrel/cli/CollectingSink.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "kovrel/Engine.h"

namespace kovrel::cli {
namespace {

// Large enough that a million-control run needs only a few hundred blocks.
constexpr std::size_t kBlockSize = std::size_t{1} << 18;

}  // namespace

std::string_view NodeView::caption() const {
  return sink_->nodes_[index_].caption.view();
}
int NodeView::image() const {
  return sink_->nodes_[index_].image;
}
bool NodeView::expanded() const {
  return sink_->nodes_[index_].expanded;
}
std::size_t NodeView::propertyCount() const {
  return sink_->nodes_[index_].lineCount;
}

std::size_t NodeView::childCount() const {
  return sink_->nodes_[index_].children.size();
}

NodeView NodeView::child(std::size_t i) const {
  return NodeView(*sink_, sink_->nodes_[index_].children.at(i));
}

std::vector<NodeView> NodeView::children() const {
  std::vector<NodeView> out;
  out.reserve(childCount());
  for (const std::uint32_t c : sink_->nodes_[index_].children) out.push_back(NodeView(*sink_, c));
  return out;
}

CollectingSink::CollectingSink() {
  nodes_.reserve(64);
}
CollectingSink::~CollectingSink() = default;

void CollectingSink::LogLine(std::string_view text) {
  if (text.empty()) {
    log_.clear();
  } else {
    log_.emplace_back(text);
  }
}

void CollectingSink::ClearResults() {
  // Release the memory, not just the contents: the previous run may have
  // held a million nodes.
  std::vector<Node>().swap(nodes_);
  std::vector<std::uint32_t>().swap(topLevel_);
  std::vector<Line>().swap(lines_);
  blocks_.clear();
  blockFree_ = nullptr;
  blockLeft_ = 0;
  nodes_.reserve(64);
  ++generation_;
}

void CollectingSink::ClearPropertyView() {
  // kovrel-dump has no property view.
}

ResultNode CollectingSink::AddRootNode(std::string_view caption) {
  const std::uint32_t index = NewNode(caption);
  topLevel_.insert(topLevel_.begin(), index);
  return HandleOf(index);
}

ResultNode CollectingSink::AddChildNode(ResultNode parent, std::string_view caption) {
  const std::uint32_t parentIndex = IndexOf(parent);
  const std::uint32_t index = NewNode(caption);
  nodes_[parentIndex].children.push_back(index);
  return HandleOf(index);
}

void CollectingSink::SetNodeImage(ResultNode node, int index) {
  nodes_[IndexOf(node)].image = index;
}

void CollectingSink::AttachPropertyList(ResultNode node) {
  Node& n = nodes_[IndexOf(node)];
  // A new list replaces the old one, lines and all.
  n.firstLine = n.lastLine = kNone;
  n.lineCount = 0;
}

void CollectingSink::AddProperty(ResultNode node, std::string_view line) {
  const std::uint32_t index = IndexOf(node);
  if (lines_.size() >= kNone) throw std::length_error("too many property lines");
  const Text text = Store(line);
  const auto lineIndex = static_cast<std::uint32_t>(lines_.size());
  lines_.push_back(Line{text, kNone});
  Node& n = nodes_[index];
  if (n.lastLine == kNone) {
    n.firstLine = lineIndex;
  } else {
    lines_[n.lastLine].next = lineIndex;
  }
  n.lastLine = lineIndex;
  ++n.lineCount;
}

void CollectingSink::ExpandNode(ResultNode node) {
  nodes_[IndexOf(node)].expanded = true;
}

bool CollectingSink::HasErrorLine() const {
  return std::any_of(log_.begin(), log_.end(),
                     [](const std::string& line) { return line.starts_with(kErrorPrefix); });
}

std::optional<NodeView> CollectingSink::root() const {
  if (topLevel_.empty()) return std::nullopt;
  return NodeView(*this, topLevel_.front());
}

std::vector<NodeView> CollectingSink::topLevel() const {
  std::vector<NodeView> out;
  out.reserve(topLevel_.size());
  for (const std::uint32_t i : topLevel_) out.push_back(NodeView(*this, i));
  return out;
}

CollectingSink::Text CollectingSink::Store(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("text too long");
  }
  if (text.empty()) return Text{};
  if (text.size() > blockLeft_) {
    // An oversized text gets a block of its own; the current block stays in use.
    if (text.size() > kBlockSize / 4) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::memcpy(blocks_.back().get(), text.data(), text.size());
      return Text{blocks_.back().get(), static_cast<std::uint32_t>(text.size())};
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
    blockFree_ = blocks_.back().get();
    blockLeft_ = kBlockSize;
  }
  std::memcpy(blockFree_, text.data(), text.size());
  const Text stored{blockFree_, static_cast<std::uint32_t>(text.size())};
  blockFree_ += text.size();
  blockLeft_ -= text.size();
  return stored;
}

// A handle is index + 1, so a default-constructed one is never valid; where
// it fits, the upper half carries the clear count, so a handle kept across
// ClearResults is caught even when its index is in use again.
ResultNode CollectingSink::HandleOf(std::uint32_t index) const {
  std::uintptr_t value = std::uintptr_t{index} + 1;
  if constexpr (kGenerationShift > 0) {
    value |= static_cast<std::uintptr_t>(generation_) << kGenerationShift;
  }
  return static_cast<ResultNode>(value);
}

std::uint32_t CollectingSink::IndexOf(ResultNode handle) const {
  const auto value = static_cast<std::uintptr_t>(handle);
  std::uintptr_t slot = value;
  if constexpr (kGenerationShift > 0) {
    slot = value & ((std::uintptr_t{1} << kGenerationShift) - 1);
    if ((value >> kGenerationShift) != generation_) {
      throw std::out_of_range("result node from before ClearResults");
    }
  }
  if (slot == 0 || slot > nodes_.size()) throw std::out_of_range("unknown result node");
  return static_cast<std::uint32_t>(slot - 1);
}

std::uint32_t CollectingSink::NewNode(std::string_view caption) {
  if (nodes_.size() >= kNone) throw std::length_error("too many result nodes");
  const Text text = Store(caption);
  nodes_.emplace_back().caption = text;
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

}  // namespace kovrel::cli
