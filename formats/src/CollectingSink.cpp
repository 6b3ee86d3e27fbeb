/*
 * Records an engine run in memory as a log and a tree of nodes, and lets writers read it back.
 * Nodes lie in fixed chunks and are known by index; captions and property lines live in text_,
 * child indexes in childLists_. The building calls take handles, which HandleOf makes and IndexOf
 * checks, while a NodeView reads through the sink by bare index. ClearResults empties the tree and
 * makes earlier handles invalid, but leaves the log alone.
 */
#include "kovrel/formats/CollectingSink.h"

#include <algorithm>
#include <stdexcept>

#include "kovrel/Engine.h"

namespace kovrel::formats {

// The view points into text_, so it holds only until ClearResults.
std::string_view NodeView::caption() const {
  return sink_->text_.Text(sink_->At(index_).caption);
}
int NodeView::image() const {
  return sink_->At(index_).image;
}
bool NodeView::expanded() const {
  return sink_->At(index_).expanded;
}
std::size_t NodeView::propertyCount() const {
  return sink_->At(index_).lineCount;
}

std::size_t NodeView::childCount() const {
  const std::vector<std::uint32_t>* list = sink_->ChildrenOf(index_);
  return list == nullptr ? 0 : list->size();
}

NodeView NodeView::child(std::size_t i) const {
  const std::vector<std::uint32_t>* list = sink_->ChildrenOf(index_);
  if (list == nullptr) throw std::out_of_range("no such child");
  // at() throws std::out_of_range for an i past the end, the same exception as for a node without
  // children.
  return NodeView(*sink_, list->at(i));
}

std::vector<NodeView> NodeView::children() const {
  std::vector<NodeView> out;
  const std::vector<std::uint32_t>* list = sink_->ChildrenOf(index_);
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const std::uint32_t c : *list) out.push_back(NodeView(*sink_, c));
  return out;
}

// List 0 is a placeholder that stays empty, so a node whose children field is 0 has no list; the
// first parent gets list 1.
CollectingSink::CollectingSink() : childLists_(1) {}
CollectingSink::~CollectingSink() = default;

// An empty text is the signal to clear the log, not a blank line.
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
  std::vector<std::unique_ptr<Node[]>>().swap(chunks_);
  count_ = 0;
  std::vector<std::uint32_t>().swap(topLevel_);
  // Back to the lone placeholder list, as after construction.
  std::vector<std::vector<std::uint32_t>>(1).swap(childLists_);
  text_.Clear();
  ++generation_;
  packing_.reset();
}

// ClearResults drops these facts, so they must arrive after it to be kept with the run.
void CollectingSink::FilePacked(const PackingFacts& facts) {
  packing_ = facts;
}

void CollectingSink::ClearPropertyView() {
  // kovrel-dump has no property view.
}

ResultNode CollectingSink::AddRootNode(std::string_view caption) {
  const std::uint32_t index = NewNode(caption);
  // The newest root goes first: adding A, then B gives B, A, and root() returns B.
  topLevel_.insert(topLevel_.begin(), index);
  return HandleOf(index);
}

ResultNode CollectingSink::AddChildNode(ResultNode parent, std::string_view caption) {
  // The parent is checked before anything is stored, so a bad handle adds no node.
  const std::uint32_t parentIndex = IndexOf(parent);
  const std::uint32_t index = NewNode(caption);
  Node& p = At(parentIndex);
  if (p.children == 0) {
    if (childLists_.size() >= kNone) throw std::length_error("too many result nodes");
    childLists_.emplace_back();
    p.children = static_cast<std::uint32_t>(childLists_.size() - 1);
  }
  childLists_[p.children].push_back(index);
  return HandleOf(index);
}

void CollectingSink::SetNodeImage(ResultNode node, int index) {
  At(IndexOf(node)).image = index;
}

void CollectingSink::AttachPropertyList(ResultNode node) {
  // The old lines are only unlinked; their bytes stay in text_ until ClearResults.
  Node& n = At(IndexOf(node));
  // A new list replaces the old one, lines and all.
  n.firstLine = n.lastLine = kNone;
  n.lineCount = 0;
}

void CollectingSink::AddProperty(ResultNode node, std::string_view line) {
  Node& n = At(IndexOf(node));
  const std::uint32_t ref = text_.AppendLine(line, n.lastLine);
  // lastLine is still kNone before the first line, which also tells the store to start a new list.
  if (n.lastLine == kNone) n.firstLine = ref;
  n.lastLine = ref;
  ++n.lineCount;
}

void CollectingSink::ExpandNode(ResultNode node) {
  At(IndexOf(node)).expanded = true;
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

// The pointer leads into childLists_, which may move when AddChildNode gives another node its
// first child, so use it before adding nodes.
const std::vector<std::uint32_t>* CollectingSink::ChildrenOf(std::uint32_t index) const {
  const std::uint32_t list = At(index).children;
  return list == 0 ? nullptr : &childLists_[list];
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
  // Slots run from 1 to count_: with three nodes, 3 is the last one and 4 is refused.
  if (slot == 0 || slot > count_) throw std::out_of_range("unknown result node");
  return static_cast<std::uint32_t>(slot - 1);
}

std::uint32_t CollectingSink::NewNode(std::string_view caption) {
  if (count_ >= kNone - 1) throw std::length_error("too many result nodes");
  const std::uint32_t text = text_.Add(caption);
  // A chunk's nodes are made as they are used: a small program's run does
  // not pay for four thousand.
  if ((count_ & (kChunk - 1)) == 0)
    chunks_.push_back(std::make_unique_for_overwrite<Node[]>(kChunk));
  // The chunk's memory comes uninitialised, so the whole node is set here: no lines, no children,
  // image -1 for no icon, not expanded.
  At(count_) = Node{text, kNone, kNone, 0, 0, -1, false};
  // The count rises last, so an allocation that throws above leaves no unfinished node within
  // reach of IndexOf.
  return count_++;
}

}  // namespace kovrel::formats
