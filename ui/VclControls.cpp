/*
 * Lays out child widgets by their "align" property and lets the user drag the border of a
 * left-aligned one. AlignControls orders the children by where they stand now, then hands out the
 * parent's area from the edges inwards; TPanel runs it again on each resize. TSplitter only moves
 * a line while the button is down. On release it resizes its neighbour and calls AlignControls,
 * which moves the splitter and the other aligned children to match.
 */
#include "VclControls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <vector>

namespace kovrel::vcl {

Align AlignOf(const QWidget* widget) {
  const QString name = widget->property("align").toString();
  if (name == QLatin1String("alTop")) return Align::Top;
  if (name == QLatin1String("alBottom")) return Align::Bottom;
  if (name == QLatin1String("alLeft")) return Align::Left;
  if (name == QLatin1String("alRight")) return Align::Right;
  if (name == QLatin1String("alClient")) return Align::Client;
  return Align::None;
}

QRect ClientArea(const QWidget* parent) {
  // A frame's contents rectangle leaves out its border, so aligned children do not cover a panel's
  // bevel.
  if (const auto* frame = qobject_cast<const QFrame*>(parent)) return frame->contentsRect();
  return parent->rect();
}

void AlignControls(QWidget* parent) {
  std::vector<QWidget*> groups[6];
  for (QObject* object : parent->children()) {
    auto* child = qobject_cast<QWidget*>(object);
    // isHidden is true only for a child that is itself hidden, so children of a window not yet
    // shown still take part.
    if (child == nullptr || child->isWindow() || child->isHidden()) continue;
    groups[static_cast<int>(AlignOf(child))].push_back(child);
  }
  auto& tops = groups[static_cast<int>(Align::Top)];
  auto& bottoms = groups[static_cast<int>(Align::Bottom)];
  auto& lefts = groups[static_cast<int>(Align::Left)];
  auto& rights = groups[static_cast<int>(Align::Right)];
  auto& clients = groups[static_cast<int>(Align::Client)];
  // Stable, so that a control collapsed onto its splitter stays before it.
  std::stable_sort(tops.begin(), tops.end(),
                   [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
  std::stable_sort(bottoms.begin(), bottoms.end(), [](QWidget* a, QWidget* b) {
    return a->y() + a->height() > b->y() + b->height();
  });
  std::stable_sort(lefts.begin(), lefts.end(),
                   [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
  std::stable_sort(rights.begin(), rights.end(), [](QWidget* a, QWidget* b) {
    return a->x() + a->width() > b->x() + b->width();
  });

  const QRect area = ClientArea(parent);
  // Edges are half-open: right and bottom lie one past the last pixel, unlike QRect::right(),
  // which is left + width - 1. Each placed child moves an edge inwards by its own size. With top
  // at 0, two top children 30 and 20 high go to y 0 and 30, and the rest starts at 50.
  int left = area.left();
  int top = area.top();
  int right = left + area.width();
  int bottom = top + area.height();
  // Children larger than the area can make the edges cross; the span is then 0, not negative.
  const auto span = [](int from, int to) { return std::max(0, to - from); };

  for (QWidget* w : tops) {
    w->setGeometry(left, top, span(left, right), w->height());
    top += w->height();
  }
  for (QWidget* w : bottoms) {
    w->setGeometry(left, bottom - w->height(), span(left, right), w->height());
    bottom -= w->height();
  }
  for (QWidget* w : lefts) {
    w->setGeometry(left, top, w->width(), span(top, bottom));
    left += w->width();
  }
  for (QWidget* w : rights) {
    w->setGeometry(right - w->width(), top, w->width(), span(top, bottom));
    right -= w->width();
  }
  for (QWidget* w : clients) w->setGeometry(left, top, span(left, right), span(top, bottom));

  // A hidden window gets no resize events yet, so nested panels are laid out here.
  for (const auto& group : groups) {
    // The None group is walked too, so a panel without an alignment keeps its own bounds but still
    // has its children placed.
    for (QWidget* w : group) {
      if (qobject_cast<TPanel*>(w) != nullptr) AlignControls(w);
    }
  }
}

TPanel::TPanel(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setLineWidth(1);
}

void TPanel::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  AlignControls(this);
}

namespace {

class DragLine final : public QWidget {
 public:
  // It has no "align" property, so AlignControls leaves its geometry alone although it is a child
  // of the same parent.
  explicit DragLine(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QBrush(palette().color(QPalette::WindowText), Qt::Dense4Pattern));
  }
};

}  // namespace

TSplitter::TSplitter(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::SplitHCursor);
  setFocusPolicy(Qt::NoFocus);
}

QWidget* TSplitter::FindControl() const {
  QWidget* parent = parentWidget();
  if (parent == nullptr) return nullptr;
  for (QObject* object : parent->children()) {
    auto* w = qobject_cast<QWidget*>(object);
    if (w == nullptr || w == this || w->isHidden() || w->isWindow()) continue;
    // A control collapsed to width 0 has its right edge at its own x, where the splitter also
    // stands, so it can still be found and dragged open again.
    if (AlignOf(w) == Align::Left && w->x() + w->width() == x()) return w;
  }
  return nullptr;
}

int TSplitter::SizeAt(int globalX) const {
  // Global coordinates keep the result independent of the splitter's own position. With an old
  // width of 200 pressed at 500, the mouse at 340 gives 40; at 330 it gives 30, which is not above
  // kMinSize, so the width becomes 0.
  int size = std::min(oldSize_ + globalX - downX_, maxSize_);
  if (size <= kMinSize) size = 0;
  return size;
}

void TSplitter::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || IsDragging()) return;
  QWidget* control = FindControl();
  if (control == nullptr) return;
  control_ = control;
  downX_ = event->globalPosition().toPoint().x();
  oldSize_ = control->width();
  newSize_ = oldSize_;
  const QRect area = ClientArea(parentWidget());
  // The control may grow by the room right of the splitter less kMinSize. In an area 800 wide,
  // with the control 200 wide at 0 and a splitter 4 wide, that room is 596 and the largest width
  // is 766, leaving 30 on the right.
  const int rightSpace = area.left() + area.width() - (x() + width());
  maxSize_ = std::max(0, oldSize_ + rightSpace - kMinSize);
  if (line_ == nullptr) line_ = new DragLine(parentWidget());
  MoveLine();
  line_->show();
  line_->raise();
  // The splitter takes no focus, so Escape goes to some other widget; a filter on the application
  // sees it first. EndDrag removes the filter.
  qApp->installEventFilter(this);
}

void TSplitter::mouseMoveEvent(QMouseEvent* event) {
  if (!IsDragging()) return;
  newSize_ = SizeAt(event->globalPosition().toPoint().x());
  MoveLine();
}

void TSplitter::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !IsDragging()) return;
  newSize_ = SizeAt(event->globalPosition().toPoint().x());
  // EndDrag clears control_, so the control and its size are copied out before it runs.
  QWidget* control = control_;
  const int size = newSize_;
  EndDrag();
  control->resize(size, control->height());
  AlignControls(parentWidget());
}

bool TSplitter::eventFilter(QObject* watched, QEvent* event) {
  if (IsDragging() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    EndDrag();
    // The key is consumed, so it does not also act on the focused widget. The later button release
    // finds no drag and changes nothing.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TSplitter::MoveLine() {
  if (line_ == nullptr || control_ == nullptr) return;
  // This is where the splitter itself will stand once the control has the new width.
  line_->setGeometry(control_->x() + newSize_, y(), width(), height());
}

void TSplitter::EndDrag() {
  qApp->removeEventFilter(this);
  control_ = nullptr;
  if (line_ != nullptr) line_->hide();
}

}  // namespace kovrel::vcl
