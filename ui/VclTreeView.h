// The result tree, its image list and the property list each node owns.
#pragma once

#include <QIcon>
#include <QStringList>
#include <QTreeWidget>
#include <array>
#include <memory>

#include "kovrel/ResultSink.h"

namespace kovrel::vcl {

/// Key=Value lines of one node. Lines are only appended. The lines are kept as UTF-8 in one block,
/// each after its length: a project of a million controls then costs one small block per node
/// rather than a string per line. Lines() decodes them when the grid shows them.
class PropertyList final {
 public:
  PropertyList() = default;
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;

  void Add(QByteArrayView utf8Line);
  void Add(const QString& line) { Add(QByteArrayView(line.toUtf8())); }
  QStringList Lines() const;

 private:
  QByteArray text_;
};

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

/// A node of the result tree. Its caption, picture and property list are
/// held by the item itself: no per-role storage to allocate, and setting the
/// picture while a run has painting frozen costs no model notification (the
/// view looks it up when it next paints).
class TTreeNode final : public QTreeWidgetItem {
 public:
  static constexpr int kType = QTreeWidgetItem::UserType + 1;

  explicit TTreeNode(const QString& caption);

  QVariant data(int column, int role) const override;
  void setData(int column, int role, const QVariant& value) override;
  /// The picture shown both normally and when selected.
  void SetIcon(const QIcon& icon);
  /// The node's own list (its data slot), or null.
  PropertyList* List() const { return list_.get(); }
  void SetList(std::unique_ptr<PropertyList> list) { list_ = std::move(list); }
  void FreeList() { list_.reset(); }

 private:
  // Tells the view at once unless painting is frozen for a run.
  void Changed();

  QString caption_;
  QIcon icon_;
  std::unique_ptr<PropertyList> list_;
};

/// A read-only, never sorted tree with one data slot per node. Emits
/// leftClick when the left button, pressed over the tree, is released over
/// it; a double-click counts once, keyboard moves never. A node is selected
/// by a left press on its caption or icon, or by the keyboard; other
/// buttons, modifiers, drags and presses elsewhere in a row leave the
/// selection alone, and nothing deselects a node.
class TTreeView : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TTreeView(QWidget* parent = nullptr);

  /// The list in the node's data slot; null when it has none or is not a
  /// TTreeNode.
  static PropertyList* Data(const QTreeWidgetItem* node);

  /// The one selected node, or null.
  QTreeWidgetItem* Selected() const;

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

  bool leftPressed_ = false;
};

}  // namespace kovrel::vcl
