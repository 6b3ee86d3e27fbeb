// The result tree and its image list.
#pragma once

#include <QIcon>
#include <QList>
#include <QTreeView>
#include <array>

#include "VclTreeModel.h"
#include "kovrel/ResultSink.h"

namespace kovrel::vcl {

/// The eleven 16 x 16 node pictures, indexed as the engine's NodeImage.
class TImageList final {
 public:
  TImageList();

  static constexpr int kCount = kovrel::kImageCount;
  /// The picture at index, the same in every mode; a null icon out of range.
  QIcon Icon(int index) const;

 private:
  std::array<QIcon, kCount> icons_;
};

/// A read-only, never sorted tree with one data slot per node. Emits
/// leftClick when the left button, pressed over the tree, is released over
/// it; a double-click counts once, keyboard moves never. A node is selected
/// by a left press on its caption or icon, or by the keyboard; other
/// buttons, modifiers, drags and presses elsewhere in a row leave the
/// selection alone, and nothing deselects a node.
/// Its nodes live in a TTreeModel of its own.
class TTreeView : public QTreeView {
  Q_OBJECT
 public:
  explicit TTreeView(QWidget* parent = nullptr);

  TTreeModel* Model() const { return model_; }
  /// The pictures the nodes' image indices name.
  void SetImages(const TImageList* images);

  /// The one selected node, or null.
  TTreeNode* Selected() const;

  // Qt's tree-widget names, for code written against those.
  int topLevelItemCount() const { return model_->TopLevelCount(); }
  TTreeNode* topLevelItem(int row) const { return model_->TopLevel(row); }
  QModelIndex indexFromItem(const TTreeNode* node) const { return model_->IndexOf(node); }
  QRect visualItemRect(const TTreeNode* node) const { return visualRect(indexFromItem(node)); }
  TTreeNode* itemAt(QPoint pos) const { return model_->Node(indexAt(pos)); }
  QList<TTreeNode*> selectedItems() const;

 signals:
  void leftClick();

 protected:
  void drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  bool viewportEvent(QEvent* event) override;
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override;

 private:
  /// Whether pos lies on the node's icon or caption.
  bool OnCaption(const QModelIndex& index, QPoint pos) const;
  /// Whether pos lies on the node's expand button (its own branch cell).
  bool OnExpandButton(const QModelIndex& index, QPoint pos) const;

  TTreeModel* model_;
  bool leftPressed_ = false;
};

}  // namespace kovrel::vcl
