/*
 * Stores the result tree in compact form and presents it to a QTreeView as a one-column item
 * model. Nodes live in fixed-size chunks and refer to each other by id, while captions and
 * property lines sit in a shared text store. A child list keeps two sizes, the ids it holds and
 * the leading rows the view has been told of. Adding a node changes the first, and ShowRows raises
 * the second up to a limit that fetchMore doubles. Between BeginBatch and EndBatch, changes to
 * rows, images and expansion are mostly queued, and Publish sends them to the view in that order.
 */
#include "VclTreeModel.h"

#include <QTreeView>
#include <algorithm>
#include <new>

#include "VclText.h"
#include "VclTreeView.h"

namespace kovrel::vcl {

// ---- a node ----

QString TTreeNode::text(int column) const {
  if (column != 0) return {};
  const std::string_view caption = model_->text_.Text(caption_);
  // A POSIX file name may hold a line break, which would forge a line.
  return VisibleLine(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}

QIcon TTreeNode::icon(int column) const {
  if (column != 0 || image_ < 0 || model_->images_ == nullptr) return {};
  return model_->images_->Icon(image_);
}

// Counts every child added, including those the view has not been told of; rowCount gives the
// smaller, shown number.
int TTreeNode::childCount() const {
  const TTreeModel::Children* list = model_->FindList(this);
  return list == nullptr ? 0 : static_cast<int>(list->ids.size());
}

TTreeNode* TTreeNode::child(int row) const {
  const TTreeModel::Children* list = model_->FindList(this);
  if (list == nullptr || row < 0 || static_cast<std::size_t>(row) >= list->ids.size())
    return nullptr;
  return model_->NodeAt(list->ids[static_cast<std::size_t>(row)]);
}

TTreeNode* TTreeNode::parent() const {
  return parent_ == TextStore::kNone ? nullptr : model_->NodeAt(parent_);
}

// A node whose row is not shown yet has no valid index and so reads as collapsed, even when an
// expansion is waiting for it.
bool TTreeNode::isExpanded() const {
  const QModelIndex index = model_->IndexOf(this);
  return model_->view_ != nullptr && index.isValid() && model_->view_->isExpanded(index);
}

void TTreeNode::setExpanded(bool expanded) {
  const QModelIndex index = model_->IndexOf(this);
  if (model_->view_ != nullptr && index.isValid()) model_->view_->setExpanded(index, expanded);
}

// Follows the chain of lines from the first to the last in the text store. Unlike captions, the
// lines are not passed through VisibleLine. A node without lines gives an empty list.
QStringList TTreeNode::Lines() const {
  QStringList lines;
  for (std::uint32_t at = firstLine_; at != TextStore::kNone; at = model_->text_.NextLine(at)) {
    const std::string_view line = model_->text_.Line(at);
    lines.append(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  }
  return lines;
}

// ---- the model ----

TTreeModel::TTreeModel(QObject* parent) : QAbstractItemModel(parent) {}

TTreeModel::~TTreeModel() = default;

// The high bits of an id pick the chunk and the low bits the slot, which needs kChunk to be a
// power of two: with chunks of 1024, id 1030 would be slot 6 of chunk 1. Growing chunks_ moves
// only the pointers to the chunks, so a node's address holds until Clear. Model indexes and the
// window's node handles depend on that.
TTreeNode* TTreeModel::NodeAt(std::size_t id) const {
  if (id >= count_) return nullptr;
  return &chunks_[id >> kChunkShift][id & (kChunk - 1)];
}

TTreeNode* TTreeModel::NewNode(std::uint32_t parent, QByteArrayView caption) {
  // Ids stay below kNone, which marks a top-level node's missing parent.
  if (count_ >= TextStore::kNone - 1) throw std::bad_alloc();
  const std::uint32_t captionRef =
      text_.Add({caption.data(), static_cast<std::size_t>(caption.size())});
  // A new chunk is needed just when count_ is a multiple of kChunk. count_ rises only after
  // everything that can throw, so a failed allocation adds no node.
  if ((count_ & (kChunk - 1)) == 0) chunks_.push_back(std::make_unique<TTreeNode[]>(kChunk));
  TTreeNode* node = &chunks_[count_ >> kChunkShift][count_ & (kChunk - 1)];
  node->model_ = this;
  node->id_ = static_cast<std::uint32_t>(count_);
  node->parent_ = parent;
  node->caption_ = captionRef;
  ++count_;
  return node;
}

// Index 0 of lists_ is a placeholder meaning "no list", so leaves cost no list of their own.
// Creating a list may move the others, so a reference returned earlier must not be used after a
// call for another node.
TTreeModel::Children& TTreeModel::ListOf(const TTreeNode* node) {
  if (node == nullptr) return top_;
  auto* owner = const_cast<TTreeNode*>(node);
  if (owner->children_ == 0) {
    lists_.emplace_back();
    owner->children_ = static_cast<std::uint32_t>(lists_.size() - 1);
  }
  return lists_[owner->children_];
}

const TTreeModel::Children* TTreeModel::FindList(const TTreeNode* node) const {
  if (node == nullptr) return &top_;
  return node->children_ == 0 ? nullptr : &lists_[node->children_];
}

TTreeNode* TTreeModel::AddRoot(QByteArrayView utf8Caption) {
  TTreeNode* node = NewNode(TextStore::kNone, utf8Caption);
  // New roots go in at row 0, but ShowRows can only append rows after those shown. Once a root is
  // visible, the insertion must therefore be announced here, even during a batch.
  const bool tell = top_.shown > 0 || !batch_;
  if (tell) beginInsertRows({}, 0, 0);
  top_.ids.insert(top_.ids.begin(), node->id_);
  // Every older root has moved down by one, and IndexOf builds its indexes from row_.
  for (std::size_t row = 0; row < top_.ids.size(); ++row)
    NodeAt(top_.ids[row])->row_ = static_cast<std::uint32_t>(row);
  if (tell) {
    ++top_.shown;
    node->flags_ |= TTreeNode::kShown;
    endInsertRows();
  } else {
    Pending(nullptr);
  }
  return node;
}

TTreeNode* TTreeModel::AddChild(TTreeNode* parent, QByteArrayView utf8Caption) {
  TTreeNode* node = NewNode(parent->id_, utf8Caption);
  Children& list = ListOf(parent);
  node->row_ = static_cast<std::uint32_t>(list.ids.size());
  list.ids.push_back(node->id_);
  Pending(parent);
  return node;
}

// The kPending flag puts a parent in the queue once per Publish, however many children it gains in
// between.
void TTreeModel::Pending(TTreeNode* parent) {
  if (!batch_) {
    ShowRows(parent);
  } else if (parent == nullptr) {
    topPending_ = true;
  } else if ((parent->flags_ & TTreeNode::kPending) == 0) {
    parent->flags_ |= TTreeNode::kPending;
    pending_.push_back(parent->id_);
  }
}

void TTreeModel::ShowRows(TTreeNode* parent) {
  if (!Shown(parent)) return;  // its own parent shows it first; then it fetches
  Children& list = ListOf(parent);
  // AddRoot can raise shown above limit, so the larger of the two counts. With 250 ids, 100 shown
  // and a limit of 200, the target is 200 and rows 100 to 199 are inserted.
  const std::size_t target =
      std::min(list.ids.size(), std::max<std::size_t>(list.shown, list.limit));
  if (target <= list.shown) return;
  const std::size_t first = list.shown;
  // What the view does on hearing of these rows must not fetch more of them.
  inserting_ = true;
  beginInsertRows(IndexOf(parent), static_cast<int>(first), static_cast<int>(target - 1));
  std::vector<std::uint32_t> expand;
  for (std::size_t row = first; row < target; ++row) {
    TTreeNode* node = NodeAt(list.ids[row]);
    node->flags_ |= TTreeNode::kShown;
    if ((node->flags_ & TTreeNode::kExpandWanted) != 0) expand.push_back(node->id_);
  }
  // The ids were in the list already; raising shown is what makes rowCount and index admit the new
  // rows, so it has to happen between the begin and end calls.
  list.shown = static_cast<std::uint32_t>(target);
  endInsertRows();
  inserting_ = false;
  // Expansion waits until the insertion is complete, because the view can only expand rows it
  // knows.
  for (const std::uint32_t id : expand) {
    TTreeNode* node = NodeAt(id);
    node->flags_ &= static_cast<std::uint8_t>(~TTreeNode::kExpandWanted);
    emit expandRequested(IndexOf(node));
  }
}

void TTreeModel::SetImage(TTreeNode* node, int index) {
  // An index outside the image list becomes -1, for which icon() returns an empty icon.
  node->image_ = index >= 0 && index < TImageList::kCount ? static_cast<std::int8_t>(index) : -1;
  // A node not yet shown needs no signal: the view reads its image once its row is inserted.
  if (!Shown(node)) return;
  if (batch_) {
    changed_.push_back(node->id_);
  } else {
    const QModelIndex at = IndexOf(node);
    emit dataChanged(at, at, {Qt::DecorationRole});
  }
}

void TTreeModel::AttachList(TTreeNode* node) {
  // A new list replaces the old one; the old lines stay in the store,
  // which frees them all with the tree.
  node->flags_ |= TTreeNode::kHasList;
  node->firstLine_ = node->lastLine_ = TextStore::kNone;
}

bool TTreeModel::AddLine(TTreeNode* node, QByteArrayView utf8Line) {
  if (!node->HasList()) return false;
  // Passing the last line lets the store append without walking the chain from firstLine_.
  const std::uint32_t ref = text_.AppendLine(
      {utf8Line.data(), static_cast<std::size_t>(utf8Line.size())}, node->lastLine_);
  if (node->firstLine_ == TextStore::kNone) node->firstLine_ = ref;
  node->lastLine_ = ref;
  return true;
}

// A shown node expands at once, or at the next Publish during a batch. One not shown keeps the
// wish as a flag, which ShowRows honours when its row appears.
void TTreeModel::Expand(TTreeNode* node) {
  if (Shown(node) && !batch_) {
    emit expandRequested(IndexOf(node));
  } else if (Shown(node)) {
    expand_.push_back(node->id_);
  } else {
    node->flags_ |= TTreeNode::kExpandWanted;
  }
}

// Every node pointer and index handed out before is invalid afterwards. The queues hold ids, so
// they must be emptied too, or Publish would look up nodes that are gone. batch_ is left as it is,
// so clearing the tree inside a batch does not end it.
void TTreeModel::Clear() {
  beginResetModel();
  chunks_.clear();
  count_ = 0;
  top_ = Children{};
  // Puts back the placeholder at index 0 that ListOf and FindList rely on.
  lists_.assign(1, Children{});
  lists_.shrink_to_fit();
  text_.Clear();
  pending_.clear();
  changed_.clear();
  expand_.clear();
  topPending_ = false;
  endResetModel();
}

void TTreeModel::BeginBatch() {
  batch_ = true;
}

void TTreeModel::EndBatch() {
  Publish();
  batch_ = false;
}

void TTreeModel::Publish() {
  if (topPending_) {
    topPending_ = false;
    ShowRows(nullptr);
  }
  // Parents come before their children: a node is marked when its first
  // child arrives, after its own parent was marked for it.
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    TTreeNode* node = NodeAt(pending_[i]);
    // Cleared before the rows are shown, so that a child added later queues its parent again.
    node->flags_ &= static_cast<std::uint8_t>(~TTreeNode::kPending);
    ShowRows(node);
  }
  pending_.clear();
  for (const std::uint32_t id : changed_) {
    const QModelIndex at = IndexOf(NodeAt(id));
    emit dataChanged(at, at, {Qt::DecorationRole});
  }
  changed_.clear();
  // The queue is taken over before any signal goes out, so a slot that calls Expand adds to a
  // fresh list and not to the one being walked. Expansion comes last because it needs the rows
  // inserted above.
  const std::vector<std::uint32_t> expand = std::move(expand_);
  expand_.clear();
  for (const std::uint32_t id : expand) emit expandRequested(IndexOf(NodeAt(id)));
}

int TTreeModel::TopLevelCount() const {
  return static_cast<int>(top_.ids.size());
}

TTreeNode* TTreeModel::TopLevel(int row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= top_.ids.size()) return nullptr;
  return NodeAt(top_.ids[static_cast<std::size_t>(row)]);
}

TTreeNode* TTreeModel::Node(const QModelIndex& index) const {
  if (!index.isValid() || index.model() != this) return nullptr;
  return static_cast<TTreeNode*>(index.internalPointer());
}

QModelIndex TTreeModel::IndexOf(const TTreeNode* node) const {
  if (node == nullptr || node->model_ != this || !Shown(node)) return {};
  return createIndex(static_cast<int>(node->row_), 0, const_cast<TTreeNode*>(node));
}

// Counts reserved room, not use: a chunk holding one node counts in full.
std::size_t TTreeModel::StoreBytes() const {
  std::size_t n = chunks_.size() * kChunk * sizeof(TTreeNode) + text_.Capacity() +
                  lists_.capacity() * sizeof(Children) +
                  top_.ids.capacity() * sizeof(std::uint32_t);
  for (const Children& list : lists_) n += list.ids.capacity() * sizeof(std::uint32_t);
  return n;
}

QModelIndex TTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (row < 0 || column != 0 || parent.column() > 0) return {};
  const Children* list = FindList(Node(parent));
  if (list == nullptr || static_cast<std::uint32_t>(row) >= list->shown) return {};
  return createIndex(row, 0, NodeAt(list->ids[static_cast<std::size_t>(row)]));
}

QModelIndex TTreeModel::parent(const QModelIndex& child) const {
  const TTreeNode* node = Node(child);
  if (node == nullptr || node->parent_ == TextStore::kNone) return {};
  const TTreeNode* up = NodeAt(node->parent_);
  // No check of Shown is needed here, since ShowRows inserts rows only under a parent that is
  // itself shown.
  return createIndex(static_cast<int>(up->row_), 0, const_cast<TTreeNode*>(up));
}

int TTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  const Children* list = FindList(Node(parent));
  return list == nullptr ? 0 : static_cast<int>(list->shown);
}

int TTreeModel::columnCount(const QModelIndex&) const {
  return 1;
}

bool TTreeModel::hasChildren(const QModelIndex& parent) const {
  if (parent.column() > 0) return false;
  const Children* list = FindList(Node(parent));
  // Looks at the ids held, not the rows shown, so a node can be marked as expandable before any of
  // its children have been announced.
  return list != nullptr && !list->ids.empty();
}

QVariant TTreeModel::data(const QModelIndex& index, int role) const {
  const TTreeNode* node = Node(index);
  if (node == nullptr) return {};
  if (role == Qt::DisplayRole || role == Qt::EditRole) return node->text();
  if (role == Qt::DecorationRole) {
    const QIcon icon = node->icon();
    return icon.isNull() ? QVariant() : QVariant(icon);
  }
  return {};
}

Qt::ItemFlags TTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

bool TTreeModel::canFetchMore(const QModelIndex& parent) const {
  const TTreeNode* node = Node(parent);
  const Children* list = FindList(node);
  // Rows below the limit are the next Publish's; only those past it wait
  // to be scrolled to.
  return !inserting_ && list != nullptr && Shown(node) && list->shown >= list->limit &&
         list->ids.size() > list->shown;
}

void TTreeModel::fetchMore(const QModelIndex& parent) {
  TTreeNode* node = Node(parent);
  if (!canFetchMore(parent)) return;
  // Each fetch doubles what is shown, so the end of a million rows is a
  // few fetches away.
  Children& list = ListOf(node);
  // With 250 ids and both shown and limit at 200, the limit becomes 400 and ShowRows adds the
  // remaining 50 rows.
  list.limit = std::max<std::uint32_t>(list.limit, list.shown) * 2;
  ShowRows(node);
}

}  // namespace kovrel::vcl
