// The result tree's nodes, kept compactly behind a QAbstractItemModel: a node
// is a few words in a chunked array, its caption and property lines sit in a
// shared text store, and the view learns of new nodes in batches, a parent's
// first rows at once and the rest as they are scrolled to.
#pragma once

#include <QAbstractItemModel>
#include <QByteArrayView>
#include <QIcon>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kovrel/formats/TextStore.h"

class QTreeView;

namespace kovrel::vcl {

class TImageList;
class TTreeModel;

// Captions and property lines live in the text store kovrel-dump's
// recording uses too.
using formats::TextStore;

/// A node of the result tree. It lives in its model's store for as long as
/// the tree holds it, so a pointer to it is a stable handle. The names of
/// the reading functions are those of Qt's tree items, for code written
/// against those.
class TTreeNode final {
 public:
  QString text(int column = 0) const;
  /// The picture shown both normally and when selected; null when none.
  QIcon icon(int column = 0) const;
  /// The image index set, or -1.
  int ImageIndex() const { return image_; }
  int childCount() const;
  TTreeNode* child(int row) const;
  /// Null for a top-level node.
  TTreeNode* parent() const;
  bool isExpanded() const;
  void setExpanded(bool expanded);
  /// Whether the node's data slot holds a property list.
  bool HasList() const { return (flags_ & kHasList) != 0; }
  /// The lines of its property list, in the order added.
  QStringList Lines() const;

 private:
  friend class TTreeModel;
  static constexpr std::uint8_t kHasList = 1, kShown = 2, kExpandWanted = 4, kPending = 8;

  TTreeModel* model_ = nullptr;
  std::uint32_t id_ = 0;
  std::uint32_t parent_ = TextStore::kNone;  // kNone at the top level
  std::uint32_t row_ = 0;
  std::uint32_t caption_ = TextStore::kNone;
  std::uint32_t firstLine_ = TextStore::kNone;
  std::uint32_t lastLine_ = TextStore::kNone;
  std::uint32_t children_ = 0;  // index of its child list; 0 = none yet
  std::int8_t image_ = -1;
  std::uint8_t flags_ = 0;
};

/// The store of a result tree and the model a QTreeView shows it through.
/// Nodes are only added or all removed. Outside a batch every change is
/// told to the view at once; inside one (a run), nothing is told until
/// Publish, which inserts each parent's new rows with one notification.
class TTreeModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  /// Rows a parent shows before it is scrolled to its end: the first
  /// expansion of a form of a million controls lays out this many.
  static constexpr int kFirstRows = 4096;

  explicit TTreeModel(QObject* parent = nullptr);
  ~TTreeModel() override;

  /// The pictures the nodes' image indices name; null shows none.
  void SetImages(const TImageList* images) { images_ = images; }
  /// The view whose expansion state TTreeNode::isExpanded reports.
  void SetView(QTreeView* view) { view_ = view; }
  QTreeView* View() const { return view_; }

  /// Adds a node as the first top-level node.
  TTreeNode* AddRoot(QByteArrayView utf8Caption);
  /// Adds a node as the last child of parent.
  TTreeNode* AddChild(TTreeNode* parent, QByteArrayView utf8Caption);
  void SetImage(TTreeNode* node, int index);
  /// Gives the node an empty property list.
  void AttachList(TTreeNode* node);
  /// Appends a line to the node's list; false when it has none.
  bool AddLine(TTreeNode* node, QByteArrayView utf8Line);
  /// Expands the node one level once it is shown.
  void Expand(TTreeNode* node);
  /// Frees every node's list and removes every node.
  void Clear();

  /// From now until EndBatch the view is told of nothing.
  void BeginBatch();
  /// Ends a batch and publishes what it built.
  void EndBatch();
  bool InBatch() const { return batch_; }
  /// Tells the view of every node added since the last time.
  void Publish();

  int TopLevelCount() const;
  TTreeNode* TopLevel(int row) const;
  /// Every node, in the order they were added; ids run from 0.
  std::size_t NodeCount() const { return count_; }
  TTreeNode* NodeAt(std::size_t id) const;
  /// The node an index of this model stands for, or null.
  TTreeNode* Node(const QModelIndex& index) const;
  /// The node's index; invalid while the view has not been told of it.
  QModelIndex IndexOf(const TTreeNode* node) const;
  /// Bytes the store holds (nodes, child lists, texts), for the benchmarks.
  std::size_t StoreBytes() const;

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 signals:
  /// The view should expand this index (a node's Expand, once shown).
  void expandRequested(const QModelIndex& index);

 private:
  friend class TTreeNode;
  static constexpr std::size_t kChunkShift = 12;  // 4,096 nodes a chunk
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkShift;

  struct Children {
    std::vector<std::uint32_t> ids;
    std::uint32_t shown = 0;  // rows the view has been told of
    std::uint32_t limit = kFirstRows;
  };

  TTreeNode* NewNode(std::uint32_t parent, QByteArrayView caption);
  /// The child list of a node, made when it has none, or of the top level
  /// for null.
  Children& ListOf(const TTreeNode* node);
  /// The same, or null when the node has none.
  const Children* FindList(const TTreeNode* node) const;
  bool Shown(const TTreeNode* node) const {
    return node == nullptr || (node->flags_ & TTreeNode::kShown) != 0;
  }
  /// Tells the view of a parent's rows up to its limit.
  void ShowRows(TTreeNode* parent);
  /// Marks a parent whose rows the view has not all been told of.
  void Pending(TTreeNode* parent);

  const TImageList* images_ = nullptr;
  QTreeView* view_ = nullptr;
  std::vector<std::unique_ptr<TTreeNode[]>> chunks_;
  std::size_t count_ = 0;
  Children top_;
  std::vector<Children> lists_{1};  // [0] is unused: 0 means none
  TextStore text_{TextStore::Blocks::kPlain};
  bool batch_ = false;
  bool topPending_ = false;
  bool inserting_ = false;
  std::vector<std::uint32_t> pending_;  // parents with rows not yet told
  std::vector<std::uint32_t> expand_;   // nodes to expand once shown
  std::vector<std::uint32_t> changed_;  // shown nodes whose picture changed in a batch
};

}  // namespace kovrel::vcl
