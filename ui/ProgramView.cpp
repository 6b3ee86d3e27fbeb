/*
 * A tree over its own ProgramModel that turns user actions into two signals. A new selection emits
 * nodeChosen with the node's lines; Enter or a double click on a module with a layout emits
 * layoutOpened, and other input keeps the standard tree behaviour.
 */
#include "ProgramView.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>

namespace kovrel::ui {

ProgramView::ProgramView(QWidget* parent) : QTreeView(parent), model_(new ProgramModel(this)) {
  setModel(model_);
  setHeaderHidden(true);
  setUniformRowHeights(true);
  setIndentation(19);
  setIconSize(QSize(16, 16));
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setDragEnabled(false);
  setSortingEnabled(false);
  // Captions wider than the pane scroll rather than being cut.
  header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  header()->setStretchLastSection(false);
}

void ProgramView::Reveal(const QModelIndex& index) {
  if (!index.isValid()) return;
  // Opens each ancestor up to the top, so the node is visible before it is selected and scrolled
  // to.
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) expand(up);
  setCurrentIndex(index);
  scrollTo(index);
}

void ProgramView::selectionChanged(const QItemSelection& selected,
                                   const QItemSelection& deselected) {
  QTreeView::selectionChanged(selected, deselected);
  // Holds only what was newly selected, so a pure deselection emits nothing.
  const QModelIndexList indexes = selected.indexes();
  if (!indexes.isEmpty()) emit nodeChosen(model_->Lines(indexes.first()));
}

// True means the signal was sent and the caller must consume the event.
bool ProgramView::OpenLayout(const QModelIndex& index) {
  if (!model_->HasLayout(index)) return false;
  emit layoutOpened(model_->ModuleName(index));
  return true;
}

void ProgramView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier && OpenLayout(currentIndex())) {
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

void ProgramView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex index = indexAt(event->position().toPoint());
  // visualRect leaves out the indentation, so a double click on the branch area goes to the base
  // class.
  if (event->button() == Qt::LeftButton && index.isValid() &&
      visualRect(index).contains(event->position().toPoint()) && OpenLayout(index)) {
    event->accept();
    return;
  }
  QTreeView::mouseDoubleClickEvent(event);
}

}  // namespace kovrel::ui
