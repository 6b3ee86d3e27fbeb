#include "FormPreview.h"

#include <qdrawutil.h>

#include <QCheckBox>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOption>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "Application.h"
#include "ProgramIcons.h"
#include "VclText.h"

namespace kovrel::ui {
namespace {

// A form without a recorded client size shows as VB's new form does.
constexpr double kDefaultClientWidth = 4800;
constexpr double kDefaultClientHeight = 3600;
// Controls that have no size of their own (a Timer) show as the IDE's icon box.
constexpr int kIconBox = 28;
// Captions longer than this are not laid out in full.
constexpr qsizetype kMaxCaption = 512;
// Most list items drawn in a list box.
constexpr std::size_t kMaxListItems = 64;

// The cut comes last, so the limit counts the characters that VisibleLine returned, not the UTF-8
// bytes read.
QString Text(std::string_view utf8) {
  return vcl::VisibleLine(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())))
      .left(kMaxCaption);
}

// The first property of that name wins. The pointer leads into the vector, so it is good only
// while the vector stays unchanged.
const FormProperty* Find(const std::vector<FormProperty>& properties, std::string_view name) {
  for (const FormProperty& p : properties) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A NaN or infinite number counts as absent, so callers can compare and convert the result without
// checking it.
double NumberOr(const FormControl& c, std::string_view name, double otherwise) {
  const FormProperty* p = Find(c.properties, name);
  return p != nullptr && std::isfinite(p->number) ? p->number : otherwise;
}

// "VB.Timer" becomes "Timer"; a type from another library keeps its full name and so does not
// match the built-in class names compared below. The view points into c.type.
std::string_view ClassOf(const FormControl& c) {
  std::string_view type = c.type;
  if (type.starts_with("VB.")) type.remove_prefix(3);
  return type;
}

// Drawn beneath the windowed controls of the same container, as Windows does.
bool Lightweight(std::string_view type) {
  return type == "Label" || type == "Image" || type == "Shape" || type == "Line";
}

// Classes with no look of their own at run time, shown as an icon box.
bool IconOnly(const FormControl& c) {
  // One recorded dimension, even zero, is enough to count as sized. A Line is exempt because its
  // place comes from X1 to Y2, not from a width and height.
  return ClassOf(c) == "Timer" || (!c.width && !c.height && ClassOf(c) != "Line");
}

// Limiting comes before the cast because converting a NaN or an out-of-range double to int is
// undefined. The cast drops the fraction, so callers that want rounding do it first.
int Clamp(double v, int limit) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -static_cast<double>(limit), static_cast<double>(limit)));
}

// Where on the canvas coordinates may lie: far enough to hold any clamped
// drawing, near enough that sums of them cannot overflow an int.
constexpr int kCoordinateLimit = 1 << 24;

}  // namespace

FormCanvas::FormCanvas(FormLayout layout, QWidget* parent)
    : QWidget(parent), layout_(std::move(layout)), pictures_(layout_) {
  setMouseTracking(true);
  // VB's own default for a form without a font of its own.
  setFont(QFont(QString::fromLatin1(kWindowFontFamily), 8));
  if (layout_.font && !layout_.font->name.empty()) {
    QFont font(QString::fromStdString(layout_.font->name));
    if (layout_.font->size > 0 && layout_.font->size < 200) font.setPointSizeF(layout_.font->size);
    font.setBold(layout_.font->weight >= 600);
    font.setItalic(layout_.font->italic);
    setFont(font);
  }
  dpi_ = logicalDpiX() > 0 ? logicalDpiX() : 96;
  Plan();
  setFixedSize(sizeHint());
}

// There are 1440 twips to the inch: at 96 dpi a width of 4800 gives 4800 * 96 / 1440 = 320 pixels.
// Edges and sizes are rounded separately.
int FormCanvas::Px(double twips) const {
  return Clamp(std::round(twips * dpi_ / 1440.0), kCoordinateLimit);
}

QSize FormCanvas::sizeHint() const {
  return frame_.size();
}

// Meant to run once per canvas, since menus_ is only appended to. Sets the frame's parts first,
// then places the controls, then fixes their painting order.
void FormCanvas::Plan() {
  // A user control or property page has no window frame of its own.
  const bool window = layout_.kind == FormKind::kForm || layout_.kind == FormKind::kMdiForm;
  const int border = window ? 4 : 1;
  // Zero height is also how DrawFrame recognises a form without a window frame.
  const int titleHeight = window ? std::max(18, fontMetrics().height() + 6) : 0;

  // The menu bar holds the menus whose parent is the form.
  const std::string& formName = layout_.name;
  for (std::size_t i = 0; i < layout_.controls.size(); ++i) {
    const FormControl& c = layout_.controls[i];
    // Submenus name another menu as their parent, so they stay out of the bar.
    if (ClassOf(c) == "Menu" && c.parent == formName) menus_.push_back(static_cast<int>(i));
  }
  const int menuHeight = menus_.empty() || !window ? 0 : fontMetrics().height() + 6;
  const int clientWidth =
      std::clamp(Px(layout_.clientWidth ? *layout_.clientWidth : kDefaultClientWidth), 1, kMaxSide);
  const int clientHeight = std::clamp(
      Px(layout_.clientHeight ? *layout_.clientHeight : kDefaultClientHeight), 1, kMaxSide);
  // QRect::bottom() is top + height - 1, hence the + 1 terms. With a 13-pixel font, no menus and a
  // 320 by 240 client, the title is 19 high, the client starts at (4, 23) and the frame is 328 by
  // 267. A zero title or menu height makes the next part start at the same place.
  title_ = QRect(border, border, clientWidth, titleHeight);
  menuBar_ = QRect(border, title_.bottom() + 1, clientWidth, menuHeight);
  client_ = QRect(border, menuBar_.top() + menuHeight, clientWidth, clientHeight);
  frame_ = QRect(0, 0, clientWidth + 2 * border, client_.bottom() + 1 + border);

  // One pass in file order: a container comes before what it holds, so a
  // parent is always already placed, and a name that points forward or at
  // itself cannot make a cycle.
  const std::size_t n = layout_.controls.size();
  items_.assign(n, Item{});
  std::vector<int> parentOf(n, -1);
  std::vector<int> depth(n, 0);
  std::vector<std::vector<int>> children(n);
  std::vector<int> top;
  // Maps a name to the latest control seen with it. Elements of a control array share one name, so
  // a child goes to the element most recently passed in the file.
  QHash<QString, int> containers;
  for (std::size_t i = 0; i < n; ++i) {
    const FormControl& c = layout_.controls[i];
    Item& item = items_[i];
    const QString name = QString::fromStdString(c.name);
    const std::string_view type = ClassOf(c);
    if (type == "Menu") {
      // The -1 makes a control that names a menu as its parent land directly on the form.
      containers.insert(name, -1);
      continue;
    }
    int parent = -1;
    // The form's name is tested first, so a control that shares it cannot capture the form's own
    // children. A name not seen yet gives -1 and puts the control on the form.
    if (c.parent != formName) parent = containers.value(QString::fromStdString(c.parent), -1);
    const Item* up = parent >= 0 ? &items_[static_cast<std::size_t>(parent)] : nullptr;
    if (up != nullptr && !up->drawn) {
      // A skipped control is still registered, so that its children find it and are skipped too.
      // Without the entry they would fall back to -1 and appear on the form.
      containers.insert(name, static_cast<int>(i));
      continue;
    }
    depth[i] = parent >= 0 ? depth[static_cast<std::size_t>(parent)] + 1 : 0;
    // Controls directly on the form have depth 0. Whatever is nested beyond the limit is left out,
    // along with all it holds.
    if (depth[i] > kMaxDepth) {
      containers.insert(name, static_cast<int>(i));
      continue;
    }
    parentOf[i] = parent;
    const QPoint origin = up != nullptr ? up->origin : client_.topLeft();
    // Each level narrows the clip by its container's rectangle, so a control cannot show outside
    // any of its ancestors.
    const QRect clip = up != nullptr ? up->clip.intersected(up->rect) : client_;

    QRect rect;
    if (type == "Line") {
      const int x1 = Px(NumberOr(c, "X1", 0)), y1 = Px(NumberOr(c, "Y1", 0));
      const int x2 = Px(NumberOr(c, "X2", 0)), y2 = Px(NumberOr(c, "Y2", 0));
      // A QRect made from two corners includes both, so a horizontal line still has height 1 and
      // is not empty.
      rect = QRect(QPoint(std::min(x1, x2), std::min(y1, y2)),
                   QPoint(std::max(x1, x2), std::max(y1, y2)))
                 .translated(origin);
    } else if (IconOnly(c)) {
      rect = QRect(origin.x() + Px(c.left.value_or(0)), origin.y() + Px(c.top.value_or(0)),
                   kIconBox, kIconBox);
    } else {
      // A negative size becomes 0, which leaves an empty rectangle that is neither painted nor
      // hit.
      rect = QRect(origin.x() + Px(c.left.value_or(0)), origin.y() + Px(c.top.value_or(0)),
                   std::max(0, Px(c.width.value_or(0))), std::max(0, Px(c.height.value_or(0))));
    }
    item.rect = rect;
    item.clip = clip;
    item.drawn = true;
    // Hidden passes down from container to contents, and a control with no recorded visibility
    // counts as visible.
    item.hidden = (c.visible && !*c.visible) || (up != nullptr && up->hidden);
    // Children count from the container's top left; a picture box's from
    // inside its border.
    item.origin = rect.topLeft();
    // A missing BorderStyle counts as bordered, the same default DrawControl uses; the two must
    // agree or the contents would sit off from the border drawn.
    if (type == "PictureBox" && NumberOr(c, "BorderStyle", 1) != 0) item.origin += QPoint(2, 2);
    containers.insert(name, static_cast<int>(i));
    (parent >= 0 ? children[static_cast<std::size_t>(parent)] : top).push_back(static_cast<int>(i));
  }

  // Painting order: in each container the light controls first, then the
  // windowed ones with the first in the file on top, then the icon boxes of
  // controls that have no look of their own (the IDE shows those above the
  // rest); each followed by what it holds. Walked with a stack of its own, however deep the
  // nesting.
  const auto sorted = [this](const std::vector<int>& list) {
    std::vector<int> out;
    out.reserve(list.size());
    const auto at = [this](int i) -> const FormControl& {
      return layout_.controls[static_cast<std::size_t>(i)];
    };
    // The three loops put each index in exactly one group. A file order of Label1, Text1,
    // Command1, Timer1 comes out as Label1, Command1, Text1, Timer1, so Text1 is painted over
    // Command1. The lightweight test goes first, so a Label without a size stays in the lowest
    // group although it is drawn as an icon box.
    for (int i : list)
      if (Lightweight(ClassOf(at(i)))) out.push_back(i);
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (!Lightweight(ClassOf(at(*it))) && !IconOnly(at(*it))) out.push_back(*it);
    for (int i : list)
      if (!Lightweight(ClassOf(at(i))) && IconOnly(at(i))) out.push_back(i);
    return out;
  };
  order_.clear();
  order_.reserve(n);
  std::vector<std::pair<std::vector<int>, std::size_t>> stack;
  stack.emplace_back(sorted(top), 0);
  while (!stack.empty()) {
    // These are references into the stack's last entry. They must not be used after the
    // emplace_back below, which may move the entries; that is why next is advanced and i copied
    // beforehand.
    auto& [list, next] = stack.back();
    if (next == list.size()) {
      stack.pop_back();
      continue;
    }
    const int i = list[next++];
    order_.push_back(i);
    const auto& kids = children[static_cast<std::size_t>(i)];
    if (!kids.empty()) stack.emplace_back(sorted(kids), 0);
  }
}

// Hidden controls are already placed, so a repaint is enough. The flag also governs ControlRect,
// and through it hit testing.
void FormCanvas::SetShowHidden(bool show) {
  if (show == showHidden_) return;
  showHidden_ = show;
  update();
}

// The visible part of a control, in canvas coordinates. It is empty for a bad index, a control
// left out of the plan, one hidden at the moment or one clipped away.
QRect FormCanvas::ControlRect(int control) const {
  if (control < 0 || static_cast<std::size_t>(control) >= items_.size()) return {};
  const Item& item = items_[static_cast<std::size_t>(control)];
  if (!item.drawn || (item.hidden && !showHidden_)) return {};
  // A line is widened by 2 pixels on each side to make it easier to hit: a horizontal one becomes
  // 5 pixels high.
  const QRect shown = ClassOf(layout_.controls[static_cast<std::size_t>(control)]) == "Line"
                          ? item.rect.adjusted(-2, -2, 2, 2)
                          : item.rect;
  return shown.intersected(item.clip);
}

// Walks the painting order backwards, so the control painted last, the one on top, wins. Empty
// rectangles contain no point, so controls that do not show are passed over. Returns -1 over bare
// form.
int FormCanvas::ControlAt(QPoint pos) const {
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    if (ControlRect(*it).contains(pos)) return *it;
  }
  return -1;
}

// Gives text such as "Option1(2) (VB.OptionButton), hidden". The last part reflects the control's
// own setting, not that of a hidden container.
QString FormCanvas::Tip(int control) const {
  if (control < 0 || static_cast<std::size_t>(control) >= layout_.controls.size()) return {};
  const FormControl& c = layout_.controls[static_cast<std::size_t>(control)];
  QString name = Text(c.name);
  if (c.index) name += QStringLiteral("(%1)").arg(*c.index);
  QString tip = name + QStringLiteral(" (") +
                (c.type.empty() ? QStringLiteral("unknown type") : Text(c.type)) + QLatin1Char(')');
  if (c.visible && !*c.visible) tip += QStringLiteral(", hidden");
  return tip;
}

bool FormCanvas::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int control = ControlAt(help->pos());
    if (control >= 0) {
      // With the control's rectangle given, Qt takes the tip down once the pointer leaves that
      // control, although the canvas is a single widget.
      QToolTip::showText(help->globalPos(), Tip(control), this, ControlRect(control));
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    return true;
  }
  return QWidget::event(event);
}

void FormCanvas::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int control = ControlAt(event->position().toPoint());
    if (control >= 0) emit controlClicked(control);
  }
  // The base handler ignores the press, so it still travels on to the parent widget.
  QWidget::mousePressEvent(event);
}

void FormCanvas::DrawFrame(QPainter& p) const {
  QStyleOptionFrame frame;
  frame.initFrom(this);
  frame.rect = frame_;
  frame.lineWidth = 2;
  frame.state |= QStyle::State_Raised;
  p.fillRect(frame_, palette().window());
  style()->drawPrimitive(QStyle::PE_Frame, &frame, &p, this);
  if (title_.height() == 0) {
    p.fillRect(client_, palette().window());
    return;
  }

  QStyleOptionTitleBar title;
  title.initFrom(this);
  title.rect = title_;
  title.text = layout_.caption ? Text(*layout_.caption) : QString();
  title.titleBarState = Qt::WindowActive;
  title.titleBarFlags = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint |
                        Qt::WindowCloseButtonHint;
  title.state |= QStyle::State_Active | QStyle::State_Window;
  if (const DecodedPicture* icon = pictures_.Find(-1, "Icon"); icon && !icon->image.isNull()) {
    title.icon = QIcon(QPixmap::fromImage(icon->image));
  }
  title.subControls = QStyle::SC_TitleBarLabel | QStyle::SC_TitleBarCloseButton |
                      QStyle::SC_TitleBarMaxButton | QStyle::SC_TitleBarMinButton;
  style()->drawComplexControl(QStyle::CC_TitleBar, &title, &p, this);
  if (!title.icon.isNull()) {
    // Where the style keeps the system menu, the form's icon as Windows
    // shows it (not every style draws it itself).
    QRect box =
        style()->subControlRect(QStyle::CC_TitleBar, &title, QStyle::SC_TitleBarSysMenu, this);
    if (!box.isValid() || box.isEmpty())
      box = QRect(title_.left() + 2, title_.top() + 1, title_.height() - 2, title_.height() - 2);
    const int side = std::min({box.width(), box.height(), 16});
    title.icon.paint(&p, QRect(box.center() - QPoint(side / 2, side / 2), QSize(side, side)));
  }

  if (!menus_.empty()) {
    p.fillRect(menuBar_, palette().button());
    int x = menuBar_.left() + 4;
    for (const int i : menus_) {
      const FormControl& m = layout_.controls[static_cast<std::size_t>(i)];
      if (m.visible && !*m.visible && !showHidden_) continue;
      const QString caption = Text(m.caption.value_or(m.name));
      const int width = fontMetrics().horizontalAdvance(QString(caption).remove(QLatin1Char('&')));
      const QRect at(x, menuBar_.top(), width + 12, menuBar_.height());
      p.save();
      if (m.visible && !*m.visible) p.setOpacity(0.35);
      style()->drawItemText(&p, at, Qt::AlignCenter | Qt::TextShowMnemonic, palette(),
                            m.enabled.value_or(true), caption, QPalette::ButtonText);
      p.restore();
      x += at.width();
      if (x > menuBar_.right()) break;
    }
  }
  p.fillRect(client_, palette().window());
  // The form's Picture: its background, from the client area's top left.
  if (const DecodedPicture* picture = pictures_.Find(-1, "Picture")) {
    p.save();
    p.setClipRect(client_, Qt::IntersectClip);
    DrawPicture(p, *picture, client_, Fit::kTopLeft);
    p.restore();
  }
}

void FormCanvas::DrawPicture(QPainter& p, const DecodedPicture& picture, const QRect& r,
                             Fit fit) const {
  if (picture.image.isNull()) {
    // Qt reads no metafile: where it goes, labelled.
    p.save();
    p.setPen(QPen(palette().color(QPalette::Dark), 1, Qt::DashLine));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.drawText(r, Qt::AlignCenter | Qt::TextWordWrap,
               (picture.format.isEmpty() ? QStringLiteral("?") : picture.format) +
                   QStringLiteral(" picture"));
    p.restore();
    return;
  }
  if (fit == Fit::kStretch) {
    p.drawImage(r, picture.image);
    return;
  }
  // A picture's pixels are the screen's at 96 dots per inch.
  const QSize size(std::max(1, static_cast<int>(std::lround(picture.image.width() * dpi_ / 96))),
                   std::max(1, static_cast<int>(std::lround(picture.image.height() * dpi_ / 96))));
  const QPoint at =
      fit == Fit::kTopLeft ? r.topLeft() : r.center() - QPoint(size.width() / 2, size.height() / 2);
  p.drawImage(QRect(at, size), picture.image);
}

void FormCanvas::DrawControl(QPainter& p, const FormControl& c, const QRect& r) const {
  const std::string_view type = ClassOf(c);
  const bool enabled = c.enabled.value_or(true);
  const QString caption = c.caption ? Text(*c.caption) : QString();
  const int index = static_cast<int>(&c - layout_.controls.data());
  const DecodedPicture* picture = pictures_.Find(index, "Picture");
  QStyle* s = style();
  const auto base = [&](QStyleOption& o) {
    o.initFrom(this);
    o.rect = r;
    o.state.setFlag(QStyle::State_Enabled, enabled);
    o.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
  };
  const auto sunken = [&](const QBrush& fill) { qDrawWinPanel(&p, r, palette(), true, &fill); };
  const auto listItems = [&](const QRect& inside) {
    const FormProperty* list = Find(c.properties, "List");
    if (list == nullptr) return;
    const int line = fontMetrics().height();
    int y = inside.top();
    for (std::size_t k = 0; k < list->items.size() && k < kMaxListItems && y < inside.bottom();
         ++k, y += line) {
      p.drawText(QRect(inside.left() + 2, y, inside.width() - 4, line), Qt::AlignLeft,
                 Text(list->items[k]));
    }
  };

  if (IconOnly(c)) {
    // No look of its own at run time (a Timer, an ImageList): the IDE's icon box.
    QStyleOptionButton o;
    base(o);
    o.state |= QStyle::State_Raised;
    s->drawPrimitive(QStyle::PE_PanelButtonBevel, &o, &p, this);
    PictogramIcon(PictogramOfControl(c.type)).paint(&p, r.adjusted(6, 6, -6, -6));
    return;
  }
  if (c.activeX) {
    const QBrush face = palette().button();
    qDrawWinPanel(&p, r, palette(), false, &face);
    p.drawText(r.adjusted(3, 3, -3, -3), Qt::AlignCenter | Qt::TextWordWrap,
               Text(c.name) + QLatin1Char('\n') + Text(c.type));
    return;
  }
  const bool graphical =
      (type == "CommandButton" || type == "CheckBox" || type == "OptionButton") &&
      NumberOr(c, "Style", 0) == 1;
  if (graphical) {
    // Graphical style: a push button (pressed when a check box or option
    // is on) with its picture above the caption.
    QStyleOptionButton o;
    base(o);
    o.state |= type != "CommandButton" && NumberOr(c, "Value", 0) != 0 ? QStyle::State_Sunken
                                                                       : QStyle::State_Raised;
    s->drawControl(QStyle::CE_PushButtonBevel, &o, &p, this);
    const int line = caption.isEmpty() ? 0 : fontMetrics().height();
    if (picture) DrawPicture(p, *picture, r.adjusted(3, 3, -3, -3 - line), Fit::kCentre);
    s->drawItemText(&p, r.adjusted(3, 3, -3, -3),
                    Qt::AlignHCenter | Qt::AlignBottom | Qt::TextShowMnemonic, palette(), enabled,
                    caption, QPalette::ButtonText);
  } else if (type == "CommandButton") {
    QStyleOptionButton o;
    base(o);
    o.text = caption;
    o.state |= QStyle::State_Raised;
    if (NumberOr(c, "Default", 0) != 0) o.features |= QStyleOptionButton::DefaultButton;
    s->drawControl(QStyle::CE_PushButton, &o, &p, this);
  } else if (type == "CheckBox" || type == "OptionButton") {
    QStyleOptionButton o;
    base(o);
    o.text = caption;
    o.state |= NumberOr(c, "Value", 0) != 0 ? QStyle::State_On : QStyle::State_Off;
    s->drawControl(type == "CheckBox" ? QStyle::CE_CheckBox : QStyle::CE_RadioButton, &o, &p, this);
  } else if (type == "Frame") {
    // Etched, with the caption over the top edge, as Windows draws a frame.
    p.fillRect(r, palette().window());
    const int half = fontMetrics().height() / 2;
    qDrawShadeRect(&p, r.adjusted(0, half, 0, 0), palette(), true, 1, 0);
    if (!caption.isEmpty()) {
      const QString shown = QString(caption).remove(QLatin1Char('&'));
      const QRect label(r.left() + 6, r.top(), fontMetrics().horizontalAdvance(shown) + 4,
                        fontMetrics().height());
      p.fillRect(label, palette().window());
      s->drawItemText(&p, label, Qt::AlignCenter | Qt::TextShowMnemonic, palette(), enabled,
                      caption, QPalette::WindowText);
    }
  } else if (type == "TextBox") {
    QStyleOptionFrame o;
    base(o);
    o.lineWidth = 2;
    o.state |= QStyle::State_Sunken;
    s->drawPrimitive(QStyle::PE_PanelLineEdit, &o, &p, this);
    p.setPen(palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    const bool multiLine = NumberOr(c, "MultiLine", 0) != 0;
    p.drawText(r.adjusted(4, 3, -3, -2),
               Qt::AlignLeft | (multiLine ? Qt::TextWordWrap | Qt::AlignTop : Qt::AlignVCenter),
               caption);
  } else if (type == "ComboBox" || type == "DriveListBox") {
    QStyleOptionComboBox o;
    base(o);
    o.editable = type == "ComboBox" && NumberOr(c, "Style", 0) != 2;
    o.currentText = caption;
    o.subControls = QStyle::SC_All;
    s->drawComplexControl(QStyle::CC_ComboBox, &o, &p, this);
    s->drawControl(QStyle::CE_ComboBoxLabel, &o, &p, this);
  } else if (type == "ListBox" || type == "FileListBox" || type == "DirListBox") {
    sunken(palette().base());
    listItems(r.adjusted(2, 2, -2, -2));
  } else if (type == "HScrollBar" || type == "VScrollBar") {
    QStyleOptionSlider o;
    base(o);
    o.orientation = type == "HScrollBar" ? Qt::Horizontal : Qt::Vertical;
    if (o.orientation == Qt::Horizontal) o.state |= QStyle::State_Horizontal;
    o.minimum = Clamp(NumberOr(c, "Min", 0), 32767);
    o.maximum = std::max(o.minimum, Clamp(NumberOr(c, "Max", 32767), 32767));
    o.sliderPosition = o.sliderValue =
        std::clamp(Clamp(NumberOr(c, "Value", 0), 32767), o.minimum, o.maximum);
    o.pageStep = 1;
    o.subControls = QStyle::SC_All;
    s->drawComplexControl(QStyle::CC_ScrollBar, &o, &p, this);
  } else if (type == "PictureBox" || type == "OLE") {
    if (NumberOr(c, "BorderStyle", 1) != 0) {
      sunken(palette().window());
    } else {
      // Borderless, it would not show at all: its place, dotted.
      p.fillRect(r, palette().window());
      p.setPen(QPen(palette().color(QPalette::Dark), 1, Qt::DotLine));
      p.drawRect(r.adjusted(0, 0, -1, -1));
    }
    if (type == "OLE") p.drawText(r, Qt::AlignCenter, QStringLiteral("OLE"));
    // At its own size inside the border, cut off where the box ends.
    const int border = NumberOr(c, "BorderStyle", 1) != 0 ? 2 : 0;
    if (picture)
      DrawPicture(p, *picture, r.adjusted(border, border, -border, -border), Fit::kTopLeft);
  } else if (type == "Image") {
    if (picture) {
      DrawPicture(p, *picture, r, NumberOr(c, "Stretch", 0) != 0 ? Fit::kStretch : Fit::kTopLeft);
    } else {
      p.setPen(QPen(palette().color(QPalette::Dark), 1, Qt::DashLine));
      p.drawRect(r.adjusted(0, 0, -1, -1));
    }
  } else if (type == "Label") {
    if (NumberOr(c, "BackStyle", 1) != 0) p.fillRect(r, palette().window());
    if (NumberOr(c, "BorderStyle", 0) != 0) qDrawShadePanel(&p, r, palette(), true, 1);
    const double alignment = NumberOr(c, "Alignment", 0);
    const Qt::Alignment align = alignment == 1   ? Qt::AlignRight
                                : alignment == 2 ? Qt::AlignHCenter
                                                 : Qt::AlignLeft;
    s->drawItemText(&p, r, int(align | Qt::AlignTop) | Qt::TextWordWrap | Qt::TextShowMnemonic,
                    palette(), enabled, caption, QPalette::WindowText);
  } else if (type == "Shape") {
    p.setPen(QPen(palette().color(QPalette::WindowText), 1));
    p.setBrush(Qt::NoBrush);
    const int shape = Clamp(NumberOr(c, "Shape", 0), 16);
    QRect box = r.adjusted(0, 0, -1, -1);
    if (shape == 1 || shape == 3 || shape == 5) {
      const int side = std::min(box.width(), box.height());
      box = QRect(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    if (shape == 2 || shape == 3) {
      p.drawEllipse(box);
    } else if (shape == 4 || shape == 5) {
      p.drawRoundedRect(box, 8, 8);
    } else {
      p.drawRect(box);
    }
  } else if (type == "Data") {
    QStyleOptionButton o;
    base(o);
    o.state |= QStyle::State_Raised;
    s->drawControl(QStyle::CE_PushButton, &o, &p, this);
    p.drawText(r, Qt::AlignCenter, QStringLiteral("|<  <  ") + caption + QStringLiteral("  >  >|"));
  } else {
    // A class we cannot name: its place and name.
    p.setPen(QPen(palette().color(QPalette::Dark), 1, Qt::DashLine));
    p.drawRect(r.adjusted(0, 0, -1, -1));
    p.drawText(r, Qt::AlignCenter, Text(c.name));
  }
}

// Paints the frame, then the controls from back to front as order_ lists them, skipping those
// outside the area to be repainted.
void FormCanvas::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  p.setClipRect(event->rect());
  DrawFrame(p);
  for (const int i : order_) {
    const Item& item = items_[static_cast<std::size_t>(i)];
    if (!item.drawn || (item.hidden && !showHidden_)) continue;
    const FormControl& c = layout_.controls[static_cast<std::size_t>(i)];
    const bool line = ClassOf(c) == "Line";
    // A line gets one more pixel all round, so the clip does not shave the pen at its ends.
    const QRect area = (line ? item.rect.adjusted(-1, -1, 1, 1) : item.rect).intersected(item.clip);
    if (area.isEmpty() || !area.intersects(event->rect())) continue;
    p.save();
    // Setting a clip replaces the earlier one, so the repaint area has to be intersected in again.
    p.setClipRect(area.intersected(event->rect()));
    if (item.hidden) p.setOpacity(0.35);
    if (line) {
      p.setPen(QPen(palette().color(QPalette::WindowText), 1));
      const FormControl& l = c;
      const QPoint from(Px(NumberOr(l, "X1", 0)), Px(NumberOr(l, "Y1", 0)));
      const QPoint to(Px(NumberOr(l, "X2", 0)), Px(NumberOr(l, "Y2", 0)));
      // The ends are recomputed because the stored rectangle has lost the line's direction. The
      // shift takes their smallest corner to the planned one: ends (10, 30) and (50, 5) with a
      // rectangle at (110, 105) give a shift of (100, 100), so the line runs from (110, 130) to
      // (150, 105).
      const QPoint shift =
          item.rect.topLeft() - QPoint(std::min(from.x(), to.x()), std::min(from.y(), to.y()));
      p.drawLine(from + shift, to + shift);
    } else {
      DrawControl(p, c, item.rect);
    }
    p.restore();
  }
}

FormPreview::FormPreview(FormLayout layout, QWidget* parent)
    : QWidget(parent, Qt::Window),
      canvas_(new FormCanvas(std::move(layout))),
      hidden_(new QCheckBox(QStringLiteral("Show &hidden controls"), this)),
      scroll_(new QScrollArea(this)) {
  // Closing the window deletes it, so a pointer kept elsewhere does not outlive the close.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(FormName() + QStringLiteral(" - preview"));
  // Set before the connection below, so the canvas is not told: its own flag has to start out as
  // showing hidden controls for the two to agree.
  hidden_->setChecked(true);
  // The canvas was made without a parent; the scroll area takes ownership of it here.
  scroll_->setWidget(canvas_);
  scroll_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* layoutBox = new QVBoxLayout(this);
  layoutBox->setContentsMargins(4, 4, 4, 4);
  layoutBox->addWidget(hidden_);
  layoutBox->addWidget(scroll_, 1);
  connect(hidden_, &QCheckBox::toggled, canvas_, &FormCanvas::SetShowHidden);
  connect(canvas_, &FormCanvas::controlClicked, this, [this](int control) {
    // The index comes from ControlAt on this same layout, so it is in range. The control's name
    // goes out as recorded, while FormName() gives the form's name as display text.
    const FormControl& c = canvas_->Layout().controls[static_cast<std::size_t>(control)];
    emit controlClicked(FormName(), QString::fromStdString(c.name), c.index);
  });
  // Big enough for a usual form, never bigger than the screen's share.
  const QSize want = canvas_->sizeHint() + QSize(40, 60);
  resize(want.boundedTo(QSize(1200, 900)));
}

QString FormPreview::FormName() const {
  return Text(canvas_->Layout().name);
}

}  // namespace kovrel::ui
