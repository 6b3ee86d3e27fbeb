// A form as it looked at design time, drawn from the layout the file keeps:
// caption bar, menu bar and each control as the Windows control it is.
// Nothing of the program runs and nothing is loaded from outside the file.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <vector>

#include "FormPictures.h"
#include "kovrel/Forms.h"

class QCheckBox;
class QScrollArea;

namespace kovrel::ui {

/// Paints one layout in one paintEvent, from the data: no widget per
/// control. Where each control lies is worked out once, bounded and
/// clamped, so that a hostile layout (nesting thousands deep, sizes near
/// the 32-bit limits, negative sizes, many thousands of controls) costs one
/// pass and draws within a bounded area.
class FormCanvas final : public QWidget {
  Q_OBJECT
 public:
  /// Deeper containers than this are not drawn.
  static constexpr int kMaxDepth = 64;
  /// The drawing's longest side in pixels.
  static constexpr int kMaxSide = 8192;

  explicit FormCanvas(FormLayout layout, QWidget* parent = nullptr);

  const FormLayout& Layout() const { return layout_; }
  /// Whether controls that are not Visible are drawn (dimmed).
  bool ShowsHidden() const { return showHidden_; }
  void SetShowHidden(bool show);
  /// The control drawn topmost at pos, or -1.
  int ControlAt(QPoint pos) const;
  /// Where the control is drawn; empty when it is not.
  QRect ControlRect(int control) const;
  /// The client area (below the caption bar and menu bar).
  QRect ClientRect() const { return client_; }
  /// The tip shown when hovering the control: its name and type.
  QString Tip(int control) const;
  /// The form's pictures, each decoded once when the canvas was made.
  const FormPictures& Pictures() const { return pictures_; }

  QSize sizeHint() const override;

 signals:
  /// The control was clicked with the left button.
  void controlClicked(int control);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  struct Item {
    QRect rect;     // on the canvas
    QRect clip;     // what the containers around it leave visible
    QPoint origin;  // where its children's positions count from
    bool drawn = false;
    bool hidden = false;
  };
  void Plan();
  int Px(double twips) const;
  void DrawFrame(QPainter& p) const;
  void DrawControl(QPainter& p, const FormControl& c, const QRect& r) const;
  // The picture a control's property holds drawn into r: scaled to it, or
  // at its own size from r's top left, or centred; a metafile as a label.
  enum class Fit { kStretch, kTopLeft, kCentre };
  void DrawPicture(QPainter& p, const DecodedPicture& picture, const QRect& r, Fit fit) const;

  FormLayout layout_;
  FormPictures pictures_;
  std::vector<Item> items_;
  std::vector<int> order_;  // painting order, bottom first
  std::vector<int> menus_;  // the menu bar's entries
  QRect frame_, title_, menuBar_, client_;
  double dpi_ = 96;
  bool showHidden_ = true;
};

/// The preview window: "<form name> - preview", the drawing in a scroll
/// area and a toggle for the hidden controls.
class FormPreview final : public QWidget {
  Q_OBJECT
 public:
  explicit FormPreview(FormLayout layout, QWidget* parent = nullptr);

  FormCanvas* Canvas() const { return canvas_; }
  QCheckBox* HiddenToggle() const { return hidden_; }
  QString FormName() const;

 signals:
  /// A control was clicked: the form's name, the control's name and its
  /// index in a control array.
  void controlClicked(const QString& form, const QString& control, std::optional<int> index);

 private:
  FormCanvas* canvas_;
  QCheckBox* hidden_;
  QScrollArea* scroll_;
};

}  // namespace kovrel::ui
