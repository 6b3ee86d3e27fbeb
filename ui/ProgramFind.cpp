/*
 * Searches the program model as the user types and reports the node of the hit chosen. Each change
 * of the text runs Search, which refills hits_ and list_ together so that list row k stands for
 * hits_[k]. Choose relies on this to turn a row into a model node, which it sends out with
 * nodeChosen.
 */
#include "ProgramFind.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QVBoxLayout>

#include "Application.h"

namespace kovrel::ui {

ProgramFind::ProgramFind(ProgramModel* model, QWidget* parent)
    : QDialog(parent),
      model_(model),
      box_(new QLineEdit(this)),
      list_(new QListWidget(this)),
      status_(new QLabel(this)) {
  setWindowTitle(QStringLiteral("Find in the program"));
  box_->setPlaceholderText(QStringLiteral("Name, string or import"));
  box_->setClearButtonEnabled(true);
  list_->setUniformItemSizes(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(box_);
  layout->addWidget(list_, 1);
  layout->addWidget(status_);
  resize(420, 360);
  box_->installEventFilter(this);
  connect(box_, &QLineEdit::textChanged, this, [this] { Guarded(this, [this] { Search(); }); });
  // currentRow is -1 when no item is current; it becomes 0 here, and Choose drops row 0 when there
  // are no hits.
  connect(box_, &QLineEdit::returnPressed, this,
          [this] { Guarded(this, [this] { Choose(std::max(0, list_->currentRow())); }); });
  connect(list_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { Guarded(this, [&] { Choose(list_->row(item)); }); });
  connect(list_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { Guarded(this, [&] { Choose(list_->row(item)); }); });
}

void ProgramFind::Search() {
  list_->clear();
  // One hit more than is listed is asked for: 1001 results show that there are more than 1000, and
  // the extra one is cut before the list is filled.
  hits_ = model_->Find(box_->text(), kMostHits + 1);
  const bool more = hits_.size() > kMostHits;
  if (more) hits_.resize(kMostHits);
  for (const ProgramHit& hit : hits_) list_->addItem(hit.text + QStringLiteral("    ") + hit.what);
  // The first hit is made current so that Enter in the box has a row to choose.
  if (!hits_.empty()) list_->setCurrentRow(0);
  if (box_->text().isEmpty())
    status_->clear();
  else if (hits_.empty())
    status_->setText(QStringLiteral("Nothing holds this text."));
  else if (more)
    status_->setText(QStringLiteral("The first %1 hits.").arg(kMostHits));
  else
    status_->setText(hits_.size() == 1 ? QStringLiteral("1 hit.")
                                       : QStringLiteral("%1 hits.").arg(hits_.size()));
}

void ProgramFind::Choose(int row) {
  if (row < 0 || static_cast<std::size_t>(row) >= hits_.size()) return;
  const QModelIndex node = model_->NodeOf(hits_[static_cast<std::size_t>(row)]);
  if (node.isValid()) emit nodeChosen(node);
}

bool ProgramFind::eventFilter(QObject* watched, QEvent* event) {
  // Up and Down in the box move through the hits, so typing and choosing
  // need no Tab between them.
  if (watched == box_ && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Down || key == Qt::Key_Up || key == Qt::Key_PageDown ||
        key == Qt::Key_PageUp) {
      // The list handles the key while the focus stays in the box; returning true keeps the box
      // from handling it as well.
      QCoreApplication::sendEvent(list_, event);
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace kovrel::ui
