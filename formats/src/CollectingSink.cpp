#include "kovrel/formats/CollectingSink.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "kovrel/Engine.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kovrel::formats {
namespace {

// A million-control run needs only a few dozen blocks; the block number
// takes the top 11 bits of a reference. A block is a huge page's size.
constexpr std::size_t kBlockShift = 21;
constexpr std::size_t kBlockSize = std::size_t{1} << kBlockShift;
constexpr std::size_t kMaxBlocks = (std::size_t{1} << (32 - kBlockShift)) - 1;
// Enough for a typical program's texts; a small run touches no more.
constexpr std::size_t kFirstBlockSize = std::size_t{64} << 10;

// Lengths take seven bits a byte.
std::size_t LengthSize(std::size_t length) {
  std::size_t n = 1;
  while (length >>= 7) ++n;
  return n;
}

}  // namespace

std::string_view NodeView::caption() const {
  return sink_->TextAt(sink_->At(index_).caption);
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

CollectingSink::CollectingSink() : childLists_(1) {}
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
  std::vector<std::unique_ptr<Node[]>>().swap(chunks_);
  count_ = 0;
  std::vector<std::uint32_t>().swap(topLevel_);
  std::vector<std::vector<std::uint32_t>>(1).swap(childLists_);
  blocks_.clear();
  current_ = used_ = capacity_ = 0;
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
  Node& n = At(IndexOf(node));
  // A new list replaces the old one, lines and all.
  n.firstLine = n.lastLine = kNone;
  n.lineCount = 0;
}

void CollectingSink::AddProperty(ResultNode node, std::string_view line) {
  const std::uint32_t index = IndexOf(node);
  const std::uint32_t ref = Store(line, sizeof(std::uint32_t));
  SetLink(ref, kNone);
  Node& n = At(index);
  if (n.lastLine == kNone) {
    n.firstLine = ref;
  } else {
    SetLink(n.lastLine, ref);
  }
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

const std::vector<std::uint32_t>* CollectingSink::ChildrenOf(std::uint32_t index) const {
  const std::uint32_t list = At(index).children;
  return list == 0 ? nullptr : &childLists_[list];
}

std::uint32_t CollectingSink::Store(std::string_view text, std::size_t link) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("text too long");
  }
  const std::size_t size = link + LengthSize(text.size()) + text.size();
  std::size_t block = current_;
  std::size_t at = used_;
  if (size > kBlockSize) {
    // An oversized text gets a block of its own; the current block stays in use.
    if (blocks_.size() >= kMaxBlocks) throw std::bad_alloc();
    blocks_.push_back(NewBlock(size, false));
    block = blocks_.size() - 1;
    at = 0;
  } else {
    if (blocks_.empty() || used_ + size > capacity_) {
      if (blocks_.size() >= kMaxBlocks) throw std::bad_alloc();
      const bool first = blocks_.empty() && size <= kFirstBlockSize;
      capacity_ = first ? kFirstBlockSize : kBlockSize;
      blocks_.push_back(NewBlock(capacity_, !first));
      current_ = blocks_.size() - 1;
      used_ = 0;
    }
    block = current_;
    at = used_;
    used_ += size;
  }
  char* out = blocks_[block].get() + at + link;
  std::size_t length = text.size();
  do {
    const auto low = static_cast<char>(length & 0x7F);
    length >>= 7;
    *out++ = static_cast<char>(low | (length != 0 ? 0x80 : 0));
  } while (length != 0);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return static_cast<std::uint32_t>(block << kBlockShift | at);
}

// Aligned to its size, a large block can be backed by huge pages: Linux
// does so when asked, and a million-node run then takes a few hundred page
// faults for its texts instead of tens of thousands.
CollectingSink::Block CollectingSink::NewBlock(std::size_t size, bool aligned) {
  if (!aligned) return Block(new char[size], BlockDeleter{false});
  auto* bytes = static_cast<char*>(::operator new (size, std::align_val_t{kBlockSize}));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::madvise(bytes, size, MADV_HUGEPAGE);  // advice: without it, plain pages
#endif
  return Block(bytes, BlockDeleter{true});
}

void CollectingSink::BlockDeleter::operator()(char* bytes) const {
  if (aligned) {
    ::operator delete (bytes, std::align_val_t{kBlockSize});
  } else {
    delete[] bytes;
  }
}

std::string_view CollectingSink::TextAt(std::uint32_t ref, std::size_t link) const {
  const char* p = blocks_[ref >> kBlockShift].get() + (ref & (kBlockSize - 1)) + link;
  std::size_t length = 0;
  int shift = 0;
  std::uint8_t byte = 0;
  do {
    byte = static_cast<std::uint8_t>(*p++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  return {p, length};
}

std::uint32_t CollectingSink::LinkAt(std::uint32_t ref) const {
  std::uint32_t link;
  std::memcpy(&link, blocks_[ref >> kBlockShift].get() + (ref & (kBlockSize - 1)), sizeof link);
  return link;
}

void CollectingSink::SetLink(std::uint32_t ref, std::uint32_t link) {
  std::memcpy(blocks_[ref >> kBlockShift].get() + (ref & (kBlockSize - 1)), &link, sizeof link);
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
  if (slot == 0 || slot > count_) throw std::out_of_range("unknown result node");
  return static_cast<std::uint32_t>(slot - 1);
}

std::uint32_t CollectingSink::NewNode(std::string_view caption) {
  if (count_ >= kNone - 1) throw std::length_error("too many result nodes");
  const std::uint32_t text = Store(caption);
  // A chunk's nodes are made as they are used: a small program's run does
  // not pay for four thousand.
  if ((count_ & (kChunk - 1)) == 0)
    chunks_.push_back(std::make_unique_for_overwrite<Node[]>(kChunk));
  At(count_) = Node{text, kNone, kNone, 0, 0, -1, false};
  return count_++;
}

}  // namespace kovrel::formats
