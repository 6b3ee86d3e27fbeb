/*
 * Makes text fit for display in two separate ways: one function replaces characters that would
 * break or hide in a line, the other offers an entry's full text as a tool tip when its cell shows
 * too little of it.
 */
#include "VclText.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QToolTip>

namespace kovrel::vcl {

QString VisibleLine(QString text) {
  for (QChar& ch : text) {
    const char16_t c = ch.unicode();
    if (c < 0x20)
      ch = QChar(static_cast<char16_t>(0x2400 + c));
    else if (c == 0x7F)
      ch = QChar(char16_t{0x2421});
    else if (c == 0x85)
      ch = QChar(char16_t{0x2424});
    else if (c == 0x2028)
      ch = QChar(char16_t{0x21B5});
    else if (c == 0x2029)
      ch = QChar(char16_t{0x00B6});
  }
  return text;
}

bool ShowCutTextHint(QAbstractItemView* view, QEvent* event) {
  if (event->type() != QEvent::ToolTip) return false;
  const auto* help = static_cast<QHelpEvent*>(event);
  const QModelIndex index = view->indexAt(help->pos());
  const QString text = index.isValid() ? index.data(Qt::DisplayRole).toString() : QString();
  const QRect cell = index.isValid() ? view->visualRect(index) : QRect();
  // What the entry needs against what is visible of its cell.
  const QRect shown = cell.intersected(view->viewport()->rect());
  // An entry needing 180 pixels with 120 visible is cut; so is one whose start is scrolled off to
  // the left.
  const bool cut = !text.isEmpty() && (view->sizeHintForIndex(index).width() > shown.width() ||
                                       cell.left() < shown.left());
  if (cut) {
    QToolTip::showText(help->globalPos(), text, view->viewport(), shown);
  } else {
    QToolTip::hideText();
    event->ignore();
  }
  return true;
}

}  // namespace kovrel::vcl
