/*
 * Turns a list of lines into rows of a locked key cell and an editable value cell, and writes
 * edits back into the list. strings_ holds the data and the cells are a view of it: Rebuild goes
 * from lines to cells, ValueEdited from one cell to its line, and rebuilding_ keeps the first from
 * setting off the second. The cursor overrides hold the current cell in column 1, and a delegate
 * paints column 0 with keys shortened to fit.
 */
#include "VclValueListEditor.h"

#include <QApplication>
#include <QFocusEvent>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <algorithm>

#include "VclText.h"

namespace kovrel::vcl {
namespace {

/// Draws a key cell: the text two pixels in, as the classic grid does, cut
/// in the middle when it does not fit.
class KeyDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // The hint is the uncut key plus the margin that ShownKey takes off again, so a column of this
  // width has room for the whole key.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QString text = index.data(Qt::DisplayRole).toString();
    return {option.fontMetrics.horizontalAdvance(text) + TValueListEditor::kKeyTextMargin,
            QStyledItemDelegate::sizeHint(option, index).height()};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // The style draws the cell from a copy whose text is emptied, which leaves the background; the
    // key is then drawn by hand at its own offset.
    QStyleOptionViewItem background(option);
    initStyleOption(&background, index);
    const QString key = background.text;
    background.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, widget);
    painter->save();
    painter->setFont(option.font);
    // The Active group is named because key cells are disabled and would otherwise take the greyed
    // colour.
    painter->setPen(background.palette.color(QPalette::Active, QPalette::Text));
    painter->drawText(option.rect.adjusted(2, 0, -1, 0), Qt::AlignLeft | Qt::AlignVCenter,
                      TValueListEditor::ShownKey(key, option.fontMetrics, option.rect.width()));
    painter->restore();
  }
};

}  // namespace

// At the default width of 60 the text gets 57 pixels; a column narrower than the margin gives 0,
// not a negative width.
QString TValueListEditor::ShownKey(const QString& key, const QFontMetrics& metrics,
                                   int columnWidth) {
  return metrics.elidedText(key, Qt::ElideMiddle, std::max(0, columnWidth - kKeyTextMargin));
}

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
  setItemDelegateForColumn(0, new KeyDelegate(this));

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
  // Only the key column's resize refits the value column. FitValueColumn resizes section 1, which
  // comes back here and is ignored, so the two do not call each other endlessly.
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

// Replaces every cell from strings_. setItem raises itemChanged, so without the flag ValueEdited
// would store a line "abc" back as "=abc" and add "=" for the blank row of an empty list.
void TValueListEditor::Rebuild() {
  rebuilding_ = true;
  setCurrentItem(nullptr);
  clearContents();
  // An empty list still gets one row, so there is a value cell to type in.
  const int count = std::max<int>(1, static_cast<int>(strings_.size()));
  setRowCount(count);
  for (int row = 0; row < count; ++row) {
    QString key;
    QString value;
    if (row < strings_.size()) {
      const QString& line = strings_.at(row);
      // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". A line without one is
      // all value, with an empty key.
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

// Joins the row's key and new value into a line. The blank row of an empty list has no line yet,
// so typing "x" there appends "=x"; later edits of that row replace it.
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
  // A viewport 200 wide with a key column of 60 leaves 138; a key column wider than the view
  // leaves 0.
  setColumnWidth(1, std::max(0, viewport()->width() - columnWidth(0) - 2));
}

void TValueListEditor::resizeEvent(QResizeEvent* event) {
  QTableWidget::resizeEvent(event);
  FitValueColumn();
}

void TValueListEditor::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTableWidget::currentChanged(current, previous);
  // Passes the cursor from a key cell to the value beside it. This calls the method again, now
  // with column 1, where it stops.
  if (current.isValid() && current.column() == 0) setCurrentIndex(model()->index(current.row(), 1));
}

void TValueListEditor::focusInEvent(QFocusEvent* event) {
  // Coming in by the keyboard puts the cursor on the first value, with no
  // editor yet, so that the arrows have a place to start from and typing
  // edits at once. The mouse puts it where it presses.
  if (!currentIndex().isValid() && rowCount() > 0 && event->reason() != Qt::MouseFocusReason) {
    const EditTriggers triggers = editTriggers();
    // With CurrentChanged set, the next line would open an editor; the saved triggers go back
    // straight after.
    setEditTriggers(triggers & ~CurrentChanged);
    setCurrentIndex(model()->index(0, 1));
    setEditTriggers(triggers);
  }
  QTableWidget::focusInEvent(event);
}

void TValueListEditor::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  // Tab and Shift+Tab in an editor leave the grid, as they do without one.
  if (hint == QAbstractItemDelegate::EditNextItem ||
      hint == QAbstractItemDelegate::EditPreviousItem) {
    // NoHint closes the editor without opening one in a neighbouring cell, then the focus moves
    // on, forwards for Tab and backwards for Shift+Tab.
    QTableWidget::closeEditor(editor, QAbstractItemDelegate::NoHint);
    focusNextPrevChild(hint == QAbstractItemDelegate::EditNextItem);
    return;
  }
  QTableWidget::closeEditor(editor, hint);
}

QModelIndex TValueListEditor::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
  // Moves stay in the value column: Left, Right, Home and End have nowhere
  // to go, and no move adds a row.
  const QModelIndex current = currentIndex();
  const int last = rowCount() - 1;
  if (last < 0) return {};
  if (!current.isValid()) return model()->index(0, 1);
  int row = current.row();
  switch (action) {
    case MoveUp:
    case MovePrevious: row = std::max(0, row - 1); break;
    case MoveDown:
    case MoveNext: row = std::min(last, row + 1); break;
    // A page is the number of whole rows in the viewport, at least one: at a height of 200 it is
    // 11, so from row 3 of 20 page down goes to row 14 and page up stops at row 0.
    case MovePageUp: row = std::max(0, row - std::max(1, viewport()->height() / kRowHeight)); break;
    case MovePageDown:
      row = std::min(last, row + std::max(1, viewport()->height() / kRowHeight));
      break;
    default:
      // With Ctrl, Home and End do move, to the first and last row; other actions that land here
      // keep the row.
      if ((modifiers & Qt::ControlModifier) && action == MoveHome) row = 0;
      if ((modifiers & Qt::ControlModifier) && action == MoveEnd) row = last;
      break;
  }
  return model()->index(row, 1);
}

bool TValueListEditor::viewportEvent(QEvent* event) {
  if (ShowCutTextHint(this, event)) return true;
  return QTableWidget::viewportEvent(event);
}

}  // namespace kovrel::vcl
