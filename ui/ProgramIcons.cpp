/*
 * Turns a control's type string into a Pictogram and a Pictogram into a QIcon. PictogramIcon
 * checks the value and calls Render, which asks SvgOf for a resource path. A path is rendered as
 * SVG, while a null path hands the value to Draw, which paints it with QPainter calls. Between
 * them the two switches cover each Pictogram, so a new enumerator needs a case in one of them or
 * its picture stays transparent. Nothing is cached here: each call paints a fresh pixmap.
 */
#include "ProgramIcons.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSvgRenderer>
#include <cmath>
#include <utility>

#include "Application.h"

namespace kovrel::ui {
namespace {

// The classic 16-colour palette the structure view's pictures use.
const QColor kBlack(0, 0, 0);
const QColor kGrey(0xC0, 0xC0, 0xC0);
const QColor kDark(0x80, 0x80, 0x80);
const QColor kWhite(0xFF, 0xFF, 0xFF);
const QColor kNavy(0, 0, 0x80);
const QColor kBlue(0, 0, 0xFF);
const QColor kRed(0xC0, 0, 0);
const QColor kGreen(0, 0x80, 0);
const QColor kYellow(0xFF, 0xFF, 0);
const QColor kTeal(0, 0x80, 0x80);

// Pictures the structure view already has keep its drawing.
const char* SvgOf(Pictogram p) {
  // A null result tells Render that Draw has to paint the picture. kOther has a path here, so the
  // fallback of PictogramOfControl has a picture too.
  switch (p) {
    case Pictogram::kProject: return ":/icons/00-project.svg";
    case Pictogram::kForm: return ":/icons/01-form.svg";
    case Pictogram::kModule: return ":/icons/02-code-module.svg";
    case Pictogram::kClass: return ":/icons/03-class.svg";
    case Pictogram::kCommandButton: return ":/icons/04-command-button.svg";
    case Pictogram::kOther: return ":/icons/05-other-control.svg";
    case Pictogram::kShape: return ":/icons/06-unused.svg";
    case Pictogram::kLabel: return ":/icons/07-label.svg";
    case Pictogram::kTextBox: return ":/icons/08-text-box.svg";
    case Pictogram::kComboBox: return ":/icons/09-option-combo-box.svg";
    case Pictogram::kListBox: return ":/icons/10-list-box.svg";
    default: return nullptr;
  }
}

// QRect's corner points lie on the last pixel inside the rectangle, so the border stays within the
// filled area. The white edges are drawn last and therefore own the bottom-left and top-right
// corners.
void Sunken(QPainter& p, const QRect& r, const QColor& fill) {
  p.fillRect(r, fill);
  p.setPen(kDark);
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(kWhite);
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
}

// With a one-unit pen and no antialiasing, drawRect covers one unit more than the width and height
// it is given. The 14 x 12 fill covers x 1 to 14 and y 2 to 13, and the 13 x 11 outline lands on
// that same edge.
void Window(QPainter& p, const QColor& title) {
  p.fillRect(1, 2, 14, 12, kGrey);
  p.setPen(kBlack);
  p.drawRect(1, 2, 13, 11);
  p.fillRect(2, 3, 12, 3, title);
}

// Drawn on a 16 x 16 grid, one unit a pixel.
void Draw(QPainter& p, Pictogram what) {
  // Render passes a new painter for each picture, so a case starts without a brush, drawRect
  // outlines only, and nothing has to be restored afterwards. Cases that want smooth edges switch
  // antialiasing on themselves.
  p.setRenderHint(QPainter::Antialiasing, false);
  switch (what) {
    case Pictogram::kUserControl:
      Window(p, kTeal);
      p.fillRect(4, 8, 8, 4, kWhite);
      p.setPen(kBlack);
      p.drawRect(4, 8, 7, 3);
      break;
    case Pictogram::kPropertyPage:
      p.fillRect(2, 4, 12, 10, kGrey);
      p.setPen(kBlack);
      p.drawRect(2, 4, 11, 9);
      p.fillRect(3, 1, 5, 4, kGrey);
      p.drawRect(3, 1, 4, 3);
      p.drawLine(4, 7, 11, 7);
      p.drawLine(4, 10, 9, 10);
      break;
    case Pictogram::kDesigner:
      Window(p, kGreen);
      p.setPen(kBlue);
      p.drawLine(4, 12, 11, 7);
      p.drawLine(11, 7, 12, 8);
      break;
    case Pictogram::kGroup:
      p.fillRect(1, 4, 14, 10, kYellow.darker(120));
      p.fillRect(1, 3, 6, 2, kYellow.darker(120));
      p.setPen(kBlack);
      p.drawRect(1, 4, 13, 9);
      break;
    case Pictogram::kDeclare:
      p.setPen(kBlack);
      p.fillRect(2, 2, 10, 12, kWhite);
      p.drawRect(2, 2, 9, 11);
      p.fillRect(9, 8, 6, 6, kTeal);
      p.drawRect(9, 8, 5, 5);
      p.drawLine(4, 5, 9, 5);
      p.drawLine(4, 8, 7, 8);
      break;
    case Pictogram::kProcedure: {
      p.setRenderHint(QPainter::Antialiasing, true);
      QPainterPath diamond;
      diamond.moveTo(8, 1.5);
      diamond.lineTo(14.5, 8);
      diamond.lineTo(8, 14.5);
      diamond.lineTo(1.5, 8);
      diamond.closeSubpath();
      p.fillPath(diamond, QColor(0x80, 0, 0x80));
      p.setPen(kBlack);
      p.drawPath(diamond);
      break;
    }
    case Pictogram::kHandler: {
      p.setRenderHint(QPainter::Antialiasing, true);
      QPainterPath bolt;
      bolt.moveTo(9, 1);
      bolt.lineTo(3, 9);
      bolt.lineTo(7.5, 9);
      bolt.lineTo(6, 15);
      bolt.lineTo(13, 6);
      bolt.lineTo(8.5, 6);
      bolt.closeSubpath();
      p.fillPath(bolt, kYellow);
      p.setPen(kBlack);
      p.drawPath(bolt);
      break;
    }
    case Pictogram::kProblem:
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setBrush(kYellow);
      p.setPen(kBlack);
      p.drawPolygon(QPolygonF({QPointF(8, 1.5), QPointF(15, 14.5), QPointF(1, 14.5)}));
      // The triangle is smooth, but the exclamation mark is built from whole grid cells: a bar on
      // rows 6 to 10 and a dot on row 12.
      p.setRenderHint(QPainter::Antialiasing, false);
      p.fillRect(7, 6, 2, 5, kBlack);
      p.fillRect(7, 12, 2, 1, kBlack);
      break;
    case Pictogram::kFrame:
      p.setPen(kDark);
      p.drawRect(1, 4, 13, 10);
      p.setPen(kWhite);
      // The white rectangle lies one unit right of and below the dark one, which gives the etched
      // border of a group box.
      p.drawRect(2, 5, 13, 10);
      // This patch spans rows 2 to 5, so it covers both top lines, the dark one on row 4 and the
      // white one on row 5, and opens the gap for the caption.
      p.fillRect(3, 2, 7, 4, kGrey);
      p.fillRect(4, 3, 5, 2, kBlack);
      break;
    case Pictogram::kCheckBox:
      Sunken(p, QRect(2, 2, 12, 12), kWhite);
      p.setPen(QPen(kBlack, 2));
      p.drawLine(4, 8, 7, 11);
      p.drawLine(7, 11, 12, 5);
      break;
    case Pictogram::kOptionButton:
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setBrush(kWhite);
      p.setPen(kDark);
      p.drawEllipse(QRectF(2, 2, 12, 12));
      p.setBrush(kBlack);
      p.setPen(Qt::NoPen);
      // The dot runs from 5.5 to 10.5 and the ring's box from 2 to 14, so both are centred on 8.
      p.drawEllipse(QRectF(5.5, 5.5, 5, 5));
      break;
    case Pictogram::kPictureBox:
      Sunken(p, QRect(1, 2, 14, 12), kWhite);
      p.fillRect(3, 9, 10, 3, kGreen);
      p.setBrush(kYellow);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRect(9, 4, 3, 3));
      break;
    case Pictogram::kImage:
      p.setPen(QPen(kDark, 1, Qt::DotLine));
      p.drawRect(1, 2, 13, 11);
      p.fillRect(3, 8, 10, 4, kTeal);
      p.setBrush(kYellow);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRect(4, 4, 3, 3));
      break;
    case Pictogram::kTimer:
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setBrush(kWhite);
      p.setPen(kBlack);
      p.drawEllipse(QRectF(1.5, 2.5, 12, 12));
      // Both hands start at the centre of the dial: 1.5 + 6 across and 2.5 + 6 down.
      p.drawLine(QPointF(7.5, 8.5), QPointF(7.5, 4.5));
      p.drawLine(QPointF(7.5, 8.5), QPointF(10.5, 9.5));
      p.fillRect(QRectF(6, 0.5, 3, 2), kBlack);
      break;
    case Pictogram::kLine:
      p.setRenderHint(QPainter::Antialiasing, true);
      p.setPen(QPen(kBlack, 1.5));
      p.drawLine(QPointF(2, 14), QPointF(14, 2));
      break;
    case Pictogram::kMenu:
      p.fillRect(1, 1, 14, 3, kGrey);
      p.setPen(kBlack);
      p.drawLine(2, 2, 5, 2);
      p.drawLine(8, 2, 11, 2);
      p.fillRect(1, 4, 9, 11, kWhite);
      p.drawRect(1, 4, 8, 10);
      p.drawLine(3, 7, 7, 7);
      p.drawLine(3, 10, 7, 10);
      p.fillRect(2, 12, 7, 2, kNavy);
      break;
    case Pictogram::kScrollBar:
      p.fillRect(1, 5, 14, 6, kGrey.lighter(110));
      p.setPen(kBlack);
      p.drawRect(1, 5, 13, 5);
      // The end blocks and the thumb fill rows 6 to 9, inside the outline on rows 5 and 10.
      // Vertical scroll bars use this horizontal picture as well.
      p.fillRect(2, 6, 3, 4, kGrey);
      p.fillRect(11, 6, 3, 4, kGrey);
      p.fillRect(6, 6, 3, 4, kDark);
      break;
    case Pictogram::kDriveListBox:
      Sunken(p, QRect(1, 4, 14, 8), kWhite);
      p.fillRect(3, 6, 6, 4, kDark);
      p.fillRect(11, 6, 3, 4, kGrey);
      break;
    case Pictogram::kDirListBox:
      Sunken(p, QRect(1, 1, 14, 14), kWhite);
      p.fillRect(3, 4, 6, 4, kYellow.darker(120));
      p.fillRect(5, 9, 6, 4, kYellow.darker(120));
      break;
    case Pictogram::kFileListBox:
      Sunken(p, QRect(1, 1, 14, 14), kWhite);
      p.setPen(kBlack);
      for (int y : {4, 7, 10}) {
        p.fillRect(3, y, 2, 2, kBlue);
        p.drawLine(6, y + 1, 12, y + 1);
      }
      break;
    case Pictogram::kData:
      p.fillRect(1, 5, 14, 6, kGrey);
      p.setPen(kBlack);
      p.drawRect(1, 5, 13, 5);
      p.drawLine(3, 6, 3, 9);
      p.drawLine(12, 6, 12, 9);
      p.fillRect(5, 7, 5, 2, kBlack);
      break;
    case Pictogram::kOle:
      p.setPen(kBlack);
      p.fillRect(1, 1, 14, 14, kWhite);
      p.drawRect(1, 1, 13, 13);
      p.setFont(QFont(QStringLiteral("Sans"), 5));
      p.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, QStringLiteral("OLE"));
      break;
    case Pictogram::kActiveX:
      p.fillRect(1, 2, 14, 12, kGrey);
      p.setPen(kBlack);
      p.drawRect(1, 2, 13, 11);
      p.setPen(QPen(kRed, 2));
      p.drawLine(4, 5, 11, 11);
      p.drawLine(11, 5, 4, 11);
      break;
    // The remaining values have an SVG, so Render does not send them here.
    default: break;
  }
}

QPixmap Render(Pictogram what) {
  const qreal ratio = qGuiApp != nullptr ? qGuiApp->devicePixelRatio() : 1.0;
  // Rounding up leaves room for the whole picture at fractional ratios: 1.5 gives 24 pixels, and
  // 1.1 gives 17.6 and so 18.
  const int side = static_cast<int>(std::ceil(16 * ratio));
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  if (const char* svg = SvgOf(what)) {
    QSvgRenderer renderer{QString::fromLatin1(svg)};
    // Without a target rectangle the SVG fills the painter's viewport, here the whole pixmap, so
    // this branch needs no scaling.
    renderer.render(&painter);
  } else {
    // Stretches Draw's 16-unit grid to device pixels; at ratio 2 one unit covers two pixels.
    painter.scale(ratio, ratio);
    Draw(painter, what);
  }
  // Painting must end before the pixmap is changed. The ratio is set last because a painter opened
  // on a pixmap that already had it would apply it too, and the scale above would count twice.
  painter.end();
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

}  // namespace

// Names are compared exactly, including case. "VB.Timer" loses its prefix and matches "Timer".
// "MSComctlLib.ListView" matches no entry but contains a dot, so it becomes kActiveX.
Pictogram PictogramOfControl(std::string_view type) {
  // The form file's prefix names the library, not the class.
  if (type.starts_with("VB.")) type.remove_prefix(3);
  // The names are distinct, so the order of entries does not affect the result.
  static constexpr std::pair<std::string_view, Pictogram> kClasses[] = {
      {"CommandButton", Pictogram::kCommandButton},
      {"Label", Pictogram::kLabel},
      {"TextBox", Pictogram::kTextBox},
      {"Frame", Pictogram::kFrame},
      {"CheckBox", Pictogram::kCheckBox},
      {"OptionButton", Pictogram::kOptionButton},
      {"ComboBox", Pictogram::kComboBox},
      {"ListBox", Pictogram::kListBox},
      {"PictureBox", Pictogram::kPictureBox},
      {"Image", Pictogram::kImage},
      {"Timer", Pictogram::kTimer},
      {"Shape", Pictogram::kShape},
      {"Line", Pictogram::kLine},
      {"Menu", Pictogram::kMenu},
      {"HScrollBar", Pictogram::kScrollBar},
      {"VScrollBar", Pictogram::kScrollBar},
      {"DriveListBox", Pictogram::kDriveListBox},
      {"DirListBox", Pictogram::kDirListBox},
      {"FileListBox", Pictogram::kFileListBox},
      {"Data", Pictogram::kData},
      {"OLE", Pictogram::kOle},
      {"Form", Pictogram::kForm},
      {"MDIForm", Pictogram::kForm},
      {"UserControl", Pictogram::kUserControl},
      {"PropertyPage", Pictogram::kPropertyPage},
      {"UserDocument", Pictogram::kUserControl},
      {"Class", Pictogram::kClass},
  };
  for (const auto& [name, pictogram] : kClasses) {
    if (type == name) return pictogram;
  }
  // "Library.Class" is an ActiveX control's ProgID; a GUID or nothing is a
  // class we cannot name.
  if (!type.empty() && type.front() != '{' && type.find('.') != std::string_view::npos)
    return Pictogram::kActiveX;
  // Also reached by a name without a dot that the table does not list, including one whose "VB."
  // was removed above. Had the prefix stayed, its dot would have made it kActiveX.
  return Pictogram::kOther;
}

QIcon PictogramIcon(Pictogram pictogram) {
  // A value cast from an integer can lie outside the enumeration; it yields a null icon.
  if (static_cast<int>(pictogram) < 0 || static_cast<int>(pictogram) >= kPictogramCount) return {};
  InitResources();
  const QPixmap pixmap = Render(pictogram);
  QIcon icon;
  // Giving Selected and Active the same pixmap keeps Qt from deriving a tinted one for a selected
  // row. Disabled is not set, so Qt still works that one out from the normal picture.
  for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Selected, QIcon::Active})
    icon.addPixmap(pixmap, mode);
  return icon;
}

}  // namespace kovrel::ui
