// Panels that lay their children out by alignment, and the splitter that
// resizes the control on its left: the two layout pieces the window is built
// from, in the way the classic Windows form designer arranges a form.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QWidget>

namespace kovrel::vcl {

/// Where an aligned child sits in its parent. Read from the child's "align"
/// property ("alTop", "alBottom", "alLeft", "alRight", "alClient"); a child
/// without it keeps the bounds it was given.
enum class Align { None, Top, Bottom, Left, Right, Client };

Align AlignOf(const QWidget* widget);

/// The area of parent that its aligned children share.
QRect ClientArea(const QWidget* parent);

/// Places the aligned children of parent: tops first, then bottoms, lefts,
/// rights, and the client child in what is left. Within a group the child
/// nearest the edge it is aligned to goes first. Aligned panels inside are
/// laid out again at once.
void AlignControls(QWidget* parent);

/// A caption-less panel with a lowered bevel one pixel wide.
class TPanel : public QFrame {
  Q_OBJECT
 public:
  explicit TPanel(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

/// A vertical splitter aligned to the left. Dragging it changes the width of
/// the control whose right edge touches it; a hatched line shows the new
/// border until the button is released, and Escape abandons the drag.
class TSplitter : public QWidget {
  Q_OBJECT
 public:
  /// Neither side can be made narrower than this; the left control snaps
  /// shut instead.
  static constexpr int kMinSize = 30;

  explicit TSplitter(QWidget* parent = nullptr);

  /// Whether a drag is in progress (the line shows).
  bool IsDragging() const { return control_ != nullptr; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* FindControl() const;
  int SizeAt(int globalX) const;
  void MoveLine();
  void EndDrag();

  QPointer<QWidget> control_;
  QWidget* line_ = nullptr;
  int downX_ = 0;
  int oldSize_ = 0;
  int maxSize_ = 0;
  int newSize_ = 0;
};

}  // namespace kovrel::vcl
