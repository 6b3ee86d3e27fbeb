#include "VclTreeView.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "Application.h"
#include "VclText.h"

namespace kovrel::vcl {
namespace {

constexpr const char* kIconFiles[] = {
    ":/icons/00-project.svg",        ":/icons/01-form.svg",
    ":/icons/02-code-module.svg",    ":/icons/03-class.svg",
    ":/icons/04-command-button.svg", ":/icons/05-other-control.svg",
    ":/icons/06-unused.svg",         ":/icons/07-label.svg",
    ":/icons/08-text-box.svg",       ":/icons/09-option-combo-box.svg",
    ":/icons/10-list-box.svg",
};
static_assert(std::size(kIconFiles) == kovrel::kImageCount, "one picture per image index");

// A picture that is missing from the resources gives a null icon, which
// the tests look for, rather than an empty square.
QIcon RenderIcon(const char* file) {
  const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  const int side = static_cast<int>(std::ceil(16 * ratio));
  QSvgRenderer renderer{QString::fromLatin1(file)};
  if (!renderer.isValid()) return {};
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  renderer.render(&painter);
  painter.end();
  pixmap.setDevicePixelRatio(ratio);
  // The same picture when selected: no highlight tint.
  QIcon icon;
  for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Selected, QIcon::Active})
    icon.addPixmap(pixmap, mode);
  return icon;
}

}  // namespace

TImageList::TImageList() {
  kovrel::ui::InitResources();
  for (int i = 0; i < kCount; ++i) icons_[static_cast<std::size_t>(i)] = RenderIcon(kIconFiles[i]);
}

QIcon TImageList::Icon(int index) const {
  if (index < 0 || index >= kCount) return {};
  return icons_[static_cast<std::size_t>(index)];
}

TTreeView::TTreeView(QWidget* parent) : QTreeView(parent), model_(new TTreeModel(this)) {
  model_->SetView(this);
  setModel(model_);
  // The model asks for an expansion once the view knows the node; a node
  // expanded before its rows are shown fetches them.
  connect(model_, &TTreeModel::expandRequested, this,
          [this](const QModelIndex& index) { expand(index); });
  connect(this, &QTreeView::expanded, this, [this](const QModelIndex& index) {
    if (model_->canFetchMore(index)) model_->fetchMore(index);
  });
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setIndentation(19);
  setIconSize(QSize(16, 16));
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSortingEnabled(false);
  setDragEnabled(false);
  setUniformRowHeights(true);
  header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  header()->setStretchLastSection(false);
  // The selection shows only while the tree has the focus.
  QPalette colours = palette();
  colours.setBrush(QPalette::Inactive, QPalette::Highlight,
                   colours.brush(QPalette::Active, QPalette::Base));
  colours.setBrush(QPalette::Inactive, QPalette::HighlightedText,
                   colours.brush(QPalette::Active, QPalette::Text));
  setPalette(colours);
}

void TTreeView::SetImages(const TImageList* images) {
  model_->SetImages(images);
  viewport()->update();
}

QList<TTreeNode*> TTreeView::selectedItems() const {
  QList<TTreeNode*> nodes;
  for (const QModelIndex& index : selectionModel()->selectedIndexes())
    if (TTreeNode* node = model_->Node(index)) nodes.append(node);
  return nodes;
}

TTreeNode* TTreeView::Selected() const {
  const QList<TTreeNode*> selected = selectedItems();
  return selected.isEmpty() ? nullptr : selected.first();
}

void TTreeView::drawBranches(QPainter* painter, const QRect& rect, const QModelIndex& index) const {
  // Most Qt styles draw no lines between nodes; a Windows tree does. Dotted
  // lines join each node to its parent and run on past it to later siblings.
  painter->save();
  QPen pen(palette().color(QPalette::Dark));
  pen.setStyle(Qt::DotLine);
  painter->setPen(pen);
  const int step = indentation();
  const int midY = rect.top() + rect.height() / 2;
  int cellLeft = rect.right() + 1 - step;  // the node's own branch cell
  const int cx = cellLeft + step / 2;
  const bool hasNext = index.siblingAtRow(index.row() + 1).isValid();
  const bool firstTop = !index.parent().isValid() && index.row() == 0;
  // A node with children keeps its expand button clear of the lines.
  const int gap = model()->hasChildren(index) ? 5 : 0;
  if (!firstTop) painter->drawLine(cx, rect.top(), cx, midY - gap);
  if (hasNext) painter->drawLine(cx, midY + gap, cx, rect.bottom());
  painter->drawLine(cx + gap, midY, cellLeft + step - 1, midY);
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) {
    cellLeft -= step;
    if (up.siblingAtRow(up.row() + 1).isValid())
      painter->drawLine(cellLeft + step / 2, rect.top(), cellLeft + step / 2, rect.bottom());
  }
  painter->restore();
  QTreeView::drawBranches(painter, rect, index);  // the expand buttons
}

bool TTreeView::OnCaption(const QModelIndex& index, QPoint pos) const {
  const QRect cell = visualRect(index);
  return cell.contains(pos) && pos.x() < cell.left() + sizeHintForIndex(index).width();
}

bool TTreeView::OnExpandButton(const QModelIndex& index, QPoint pos) const {
  const QRect cell = visualRect(index);
  return model()->hasChildren(index) && pos.y() >= cell.top() && pos.y() <= cell.bottom() &&
         pos.x() >= cell.left() - indentation() && pos.x() < cell.left();
}

void TTreeView::mousePressEvent(QMouseEvent* event) {
  // Qt's own handling would select on any button, toggle with Ctrl and
  // select anywhere in a row; a Windows tree does none of that.
  setFocus(Qt::MouseFocusReason);
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  leftPressed_ = true;
  const QPoint pos = event->position().toPoint();
  const QModelIndex index = indexAt(pos);
  if (!index.isValid()) return;  // empty space keeps the selection
  if (OnExpandButton(index, pos)) {
    setExpanded(index, !isExpanded(index));
  } else if (OnCaption(index, pos)) {
    selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
}

void TTreeView::mouseDoubleClickEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  // The click of this double-click was reported at the first release.
  leftPressed_ = false;
  const QPoint pos = event->position().toPoint();
  const QModelIndex index = indexAt(pos);
  // The first press already worked an expand button; a caption expands or
  // collapses its node.
  if (index.isValid() && OnCaption(index, pos) && model()->hasChildren(index))
    setExpanded(index, !isExpanded(index));
}

void TTreeView::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const bool click = event->button() == Qt::LeftButton && leftPressed_ &&
                     viewport()->rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) leftPressed_ = false;
  if (click) emit leftClick();
}

void TTreeView::mouseMoveEvent(QMouseEvent* event) {
  // A move with a button down would drag the selection along.
  if (event->buttons() == Qt::NoButton) QTreeView::mouseMoveEvent(event);
}

bool TTreeView::viewportEvent(QEvent* event) {
  if (ShowCutTextHint(this, event)) return true;
  return QTreeView::viewportEvent(event);
}

QItemSelectionModel::SelectionFlags TTreeView::selectionCommand(const QModelIndex& index,
                                                                const QEvent* event) const {
  // The keyboard selects the node it moves to and never deselects one;
  // mouse selection is mousePressEvent's alone.
  if (event == nullptr || event->type() == QEvent::KeyPress) {
    return index.isValid() ? QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows
                           : QItemSelectionModel::NoUpdate;
  }
  return QItemSelectionModel::NoUpdate;
}

}  // namespace kovrel::vcl
