// The key/value grid: a title row and one row per Key=Value line of a list
// of its own.
#pragma once

#include <QFontMetrics>
#include <QStringList>
#include <QTableWidget>

namespace kovrel::vcl {

/// Shows its own copy of a list of Key=Value lines, a line per row split at
/// the first "=". The key column keeps its width and the value column takes
/// the rest. Only value cells take the cursor, from the mouse or the arrow
/// keys; typing edits the value under it, and an edit changes the copy.
/// A key too long for its column is cut in the middle, where keys that
/// begin alike ("startOfCode", "startOfData") differ least.
class TValueListEditor : public QTableWidget {
  Q_OBJECT
 public:
  static constexpr int kDefaultColWidth = 60;
  static constexpr int kRowHeight = 18;
  /// Room a key cell leaves around its text: two pixels before, one after.
  static constexpr int kKeyTextMargin = 3;

  /// The key as its cell shows it in the given width and font.
  static QString ShownKey(const QString& key, const QFontMetrics& metrics, int columnWidth);

  explicit TValueListEditor(QWidget* parent = nullptr);

  /// The view's own lines, edits included.
  const QStringList& Strings() const { return strings_; }
  /// Shows a copy of lines.
  void SetStrings(const QStringList& lines);
  /// Shows no line: the title row and one blank row.
  void Clear();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
  void focusInEvent(QFocusEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void Rebuild();
  void FitValueColumn();
  void ValueEdited(QTableWidgetItem* item);

  QStringList strings_;
  bool rebuilding_ = false;
};

}  // namespace kovrel::vcl
