#include "VclValueListEditor.h"

#include <QHeaderView>
#include <algorithm>

namespace vcl {

TValueListEditor::TValueListEditor(QWidget* parent) : QTableWidget(parent) {
  setColumnCount(2);
  setHorizontalHeaderLabels({tr("Key"), tr("Value")});
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectItems);
  setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::DoubleClicked |
                  QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed |
                  QAbstractItemView::AnyKeyPressed);
  setTabKeyNavigation(false);
  setWordWrap(false);
  setCornerButtonEnabled(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  QHeaderView* rows = verticalHeader();
  rows->hide();
  rows->setMinimumSectionSize(0);
  rows->setSectionResizeMode(QHeaderView::Fixed);
  rows->setDefaultSectionSize(kRowHeight);

  QHeaderView* columns = horizontalHeader();
  columns->setMinimumSectionSize(0);
  columns->setStretchLastSection(false);
  columns->setHighlightSections(false);
  columns->setSectionsClickable(false);
  columns->setSectionResizeMode(0, QHeaderView::Interactive);
  columns->setSectionResizeMode(1, QHeaderView::Fixed);
  setColumnWidth(0, kDefaultColWidth);
  connect(columns, &QHeaderView::sectionResized, this, [this](int section) {
    if (section == 0) FitValueColumn();
  });
  connect(this, &QTableWidget::itemChanged, this, &TValueListEditor::ValueEdited);
  Rebuild();
}

void TValueListEditor::SetStrings(const QStringList& lines) {
  strings_ = lines;
  Rebuild();
}

void TValueListEditor::Clear() {
  strings_.clear();
  Rebuild();
}

void TValueListEditor::Rebuild() {
  rebuilding_ = true;
  setCurrentItem(nullptr);
  clearContents();
  const int count = std::max<int>(1, static_cast<int>(strings_.size()));
  setRowCount(count);
  for (int row = 0; row < count; ++row) {
    QString key;
    QString value;
    if (row < strings_.size()) {
      const QString& line = strings_.at(row);
      const qsizetype equals = line.indexOf(QLatin1Char('='));
      if (equals < 0) {
        value = line;
      } else {
        key = line.left(equals);
        value = line.mid(equals + 1);
      }
    }
    // Disabled, so that neither mouse nor keys put the cursor on it; drawn
    // in the normal text colour all the same.
    auto* keyItem = new QTableWidgetItem(key);
    keyItem->setFlags(Qt::NoItemFlags);
    keyItem->setForeground(palette().brush(QPalette::Active, QPalette::Text));
    setItem(row, 0, keyItem);
    setItem(row, 1, new QTableWidgetItem(value));
  }
  rebuilding_ = false;
}

void TValueListEditor::ValueEdited(QTableWidgetItem* item) {
  if (rebuilding_ || item->column() != 1) return;
  const QString line = this->item(item->row(), 0)->text() + QLatin1Char('=') + item->text();
  if (item->row() < strings_.size()) {
    strings_[item->row()] = line;
  } else {
    strings_.append(line);
  }
}

void TValueListEditor::FitValueColumn() {
  setColumnWidth(1, std::max(0, viewport()->width() - columnWidth(0) - 2));
}

void TValueListEditor::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  FitValueColumn();
}

void TValueListEditor::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableWidget::currentChanged(current, previous);
  if (current.isValid() && current.column() == 0) setCurrentIndex(model()->index(current.row(), 1));
}

}  // namespace vcl
