// The key/value grid: a title row and one row per Key=Value line of a list
// of its own.
#pragma once

#include <QStringList>
#include <QTableWidget>

namespace vcl {

/// Shows its own copy of a list of Key=Value lines, a line per row split at
/// the first "=". The key column keeps its width and the value column takes
/// the rest. Only value cells take the cursor; an edit changes the copy.
class TValueListEditor : public QTableWidget {
  Q_OBJECT
 public:
  static constexpr int kDefaultColWidth = 60;
  static constexpr int kRowHeight = 18;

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

 private:
  void Rebuild();
  void FitValueColumn();
  void ValueEdited(QTableWidgetItem* item);

  QStringList strings_;
  bool rebuilding_ = false;
};

}  // namespace vcl
