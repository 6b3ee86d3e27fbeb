// The result tree, its image list and the property list each node owns.
#pragma once

#include <QIcon>
#include <QStringList>
#include <QTreeWidget>
#include <array>

namespace vcl {

/// Key=Value lines of one node. Lines are only appended. Live lists are
/// counted, so that a leak of whole lists shows without a leak checker.
class PropertyList final {
 public:
  PropertyList();
  ~PropertyList();
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;

  void Add(const QString& line) { lines_.append(line); }
  const QStringList& Lines() const { return lines_; }

  static int LiveCount();

 private:
  QStringList lines_;
};

/// The eleven 16 x 16 node pictures, indexed as the engine's NodeImage.
class TImageList final {
 public:
  TImageList();

  static constexpr int kCount = 11;
  /// The picture at index, the same in every mode; a null icon out of range.
  QIcon Icon(int index) const;

 private:
  std::array<QIcon, kCount> icons_;
};

/// A read-only, never sorted tree with one data slot per node. Emits
/// leftClick when the left button, pressed over the tree, is released over
/// it; a double-click counts once, keyboard moves never.
class TTreeView : public QTreeWidget {
  Q_OBJECT
 public:
  static constexpr int kDataRole = Qt::UserRole;

  explicit TTreeView(QWidget* parent = nullptr);

  static PropertyList* Data(const QTreeWidgetItem* node);
  static void SetData(QTreeWidgetItem* node, PropertyList* list);

  /// The one selected node, or null.
  QTreeWidgetItem* Selected() const;

 signals:
  void leftClick();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool leftPressed_ = false;
};

}  // namespace vcl
