// The Program view: the tree of what DescribeProgram tells, shown in the
// tree pane in place of the structure view.
#pragma once

#include <QStringList>
#include <QTreeView>

#include "ProgramModel.h"

namespace kovrel::ui {

/// A read-only tree over a ProgramModel of its own. Tells when the selected
/// node changes (by mouse or keys; not when focus merely marks a node) and when a node whose module
/// keeps a form layout is opened by Enter or a double-click.
class ProgramView final : public QTreeView {
  Q_OBJECT
 public:
  explicit ProgramView(QWidget* parent = nullptr);

  ProgramModel* Model() const { return model_; }
  /// Makes the node current, opening its parents and bringing it into view.
  void Reveal(const QModelIndex& index);

 signals:
  /// Another node was selected; lines are its Key=Value lines.
  void nodeChosen(const QStringList& lines);
  /// Enter or a double-click on a module node with a form layout.
  void layoutOpened(const QString& module);

 protected:
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  bool OpenLayout(const QModelIndex& index);

  ProgramModel* model_;
};

}  // namespace kovrel::ui
