// The Program view: the tree of what DescribeProgram tells, shown in the
// tree pane in place of the structure view.
#pragma once

#include <QList>
#include <QStringList>
#include <QTreeView>

#include "ProgramModel.h"

namespace kovrel::ui {

/// A read-only tree over a ProgramModel of its own. Tells when the selected
/// node changes (by mouse or keys; not when focus merely marks a node), and
/// when a node whose module keeps a form layout, or a node that leads to a
/// procedure's code, is opened by Enter or a double-click. A node's children
/// that wait are made when it is expanded.
class ProgramView final : public QTreeView {
  Q_OBJECT
 public:
  explicit ProgramView(QWidget* parent = nullptr);

  ProgramModel* Model() const { return model_; }
  /// Makes the node current, opening its parents and bringing it into view.
  void Reveal(const QModelIndex& index);

  /// What the user has opened and chosen, by captions, to find again in a
  /// tree built anew.
  struct Place {
    QList<QStringList> expanded;
    QStringList current;
    bool selected = false;  // the current node is selected, not only marked
    int scroll = 0;
  };
  Place CurrentPlace() const;
  /// Opens and chooses again what place names, as far as the tree has it;
  /// the grid hears of the node chosen.
  void Restore(const Place& place);

 signals:
  /// Another node was selected; lines are its Key=Value lines.
  void nodeChosen(const QStringList& lines);
  /// Enter or a double-click on a module node with a form layout.
  void layoutOpened(const QString& module);
  /// Enter or a double-click on a node that leads to a procedure's code:
  /// the procedure of the model's code index.
  void codeOpened(std::int32_t procedure);

 protected:
  void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  /// Opens the node's form layout or code, whichever it has.
  bool Open(const QModelIndex& index);

  ProgramModel* model_;
};

}  // namespace kovrel::ui
