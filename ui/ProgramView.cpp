/*
 * Shows a ProgramModel as a tree and turns selection, key presses and double-clicks into signals.
 * Expanding a node makes the model fetch what lies under it, and selecting one sends out its
 * lines. CurrentPlace notes open nodes as paths of captions, so that Restore can find them in a
 * tree built anew, where old indexes no longer hold.
 */
#include "ProgramView.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <vector>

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
  // A stretched last section would ignore ResizeToContents and be fitted to the pane.
  header()->setStretchLastSection(false);
  connect(this, &QTreeView::expanded, this,
          [this](const QModelIndex& index) { model_->Fetch(index); });
}

void ProgramView::Reveal(const QModelIndex& index) {
  if (!index.isValid()) return;
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) expand(up);
  setCurrentIndex(index);
  scrollTo(index);
}

namespace {

QStringList PathOf(QModelIndex index) {
  QStringList path;
  for (; index.isValid(); index = index.parent()) path.prepend(index.data().toString());
  return path;
}

}  // namespace

ProgramView::Place ProgramView::CurrentPlace() const {
  Place place;
  // Only what shows: what lies under a closed node is not looked into.
  std::vector<QModelIndex> open{QModelIndex()};
  while (!open.empty()) {
    const QModelIndex parent = open.back();
    open.pop_back();
    for (int row = 0; row < model_->rowCount(parent); ++row) {
      const QModelIndex child = model_->index(row, 0, parent);
      if (!isExpanded(child)) continue;
      place.expanded.append(PathOf(child));
      open.push_back(child);
    }
  }
  place.current = PathOf(currentIndex());
  place.selected = selectionModel()->isSelected(currentIndex());
  place.scroll = verticalScrollBar()->value();
  return place;
}

void ProgramView::Restore(const Place& place) {
  // Follows captions down from the root, fetching each level before searching it: for {A, B} it
  // fetches the top, finds A, fetches A and finds B. The first of siblings with equal captions is
  // taken; a caption not found gives an invalid index, and that path is skipped.
  const auto find = [this](const QStringList& path) {
    QModelIndex at;
    for (const QString& caption : path) {
      model_->Fetch(at);
      QModelIndex next;
      for (int row = 0; row < model_->rowCount(at) && !next.isValid(); ++row) {
        const QModelIndex child = model_->index(row, 0, at);
        if (child.data().toString() == caption) next = child;
      }
      if (!next.isValid()) return QModelIndex();
      at = next;
    }
    return at;
  };
  for (const QStringList& path : place.expanded) {
    const QModelIndex node = find(path);
    if (node.isValid()) expand(node);
  }
  if (!place.current.isEmpty()) {
    const QModelIndex node = find(place.current);
    if (node.isValid()) {
      // NoUpdate moves the current node without selecting it, so nodeChosen is not sent;
      // ClearAndSelect selects it and the signal follows.
      selectionModel()->setCurrentIndex(node, place.selected ? QItemSelectionModel::ClearAndSelect
                                                             : QItemSelectionModel::NoUpdate);
    }
  }
  // Comes last because opening nodes alters the scroll range, and a value beyond the range is
  // clamped.
  verticalScrollBar()->setValue(place.scroll);
}

void ProgramView::selectionChanged(const QItemSelection& selected,
                                   const QItemSelection& deselected) {
  QTreeView::selectionChanged(selected, deselected);
  const QModelIndexList indexes = selected.indexes();
  // A selection that was merely cleared has no indexes and sends nothing.
  if (!indexes.isEmpty()) emit nodeChosen(model_->Lines(indexes.first()));
}

bool ProgramView::Open(const QModelIndex& index) {
  // A layout goes before code when a node has both. Procedure 0 counts as code; a negative number
  // means none.
  if (model_->HasLayout(index)) {
    emit layoutOpened(model_->ModuleName(index));
    return true;
  }
  const std::int32_t procedure = model_->ProcedureOf(index);
  if (procedure < 0) return false;
  emit codeOpened(procedure);
  return true;
}

void ProgramView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      event->modifiers() == Qt::NoModifier && Open(currentIndex())) {
    event->accept();
    return;
  }
  QTreeView::keyPressEvent(event);
}

void ProgramView::mouseDoubleClickEvent(QMouseEvent* event) {
  // visualRect leaves out the indentation, so a double-click there goes to QTreeView. When Open
  // succeeds the base is not called, as it would also expand or collapse the node.
  const QModelIndex index = indexAt(event->position().toPoint());
  if (event->button() == Qt::LeftButton && index.isValid() &&
      visualRect(index).contains(event->position().toPoint()) && Open(index)) {
    event->accept();
    return;
  }
  QTreeView::mouseDoubleClickEvent(event);
}

}  // namespace kovrel::ui
