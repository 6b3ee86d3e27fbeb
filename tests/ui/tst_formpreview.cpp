// The form preview: opened from the Program view by Enter and double-click,
// drawn from the layout at the screen's density, hover and click on its
// controls, the hidden-controls toggle, and hostile layouts drawn within
// bounds. Drives the real window with mouse and key events, offscreen.
#include <QBuffer>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QToolTip>
#include <climits>
#include <cmath>

#include "Application.h"
#include "FormPictures.h"
#include "FormPreview.h"
#include "ImageBuilder.h"
#include "ProgramView.h"
#include "WindowSupport.h"

using namespace kovrel::uitest;
using kovrel::FormControl;
using kovrel::FormLayout;
using kovrel::ui::FormCanvas;
using kovrel::ui::FormPreview;
using kovrel::ui::ProgramView;

namespace {

// Fetched anew at each use, so no test has to keep a pointer to the view across runs.
ProgramView* View(const TForm1& form) {
  return form.ProgramPane1->View();
}

/// Runs on the file and shows the Program view, as a user would.
void OpenProgram(TForm1& form, const QString& file) {
  // The window must be active before the key is sent, or Ctrl+2 might not reach the shortcut that
  // shows the view.
  RunOn(form, file);
  QVERIFY(QTest::qWaitForWindowActive(&form));
  QTest::keyClick(&form, Qt::Key_2, Qt::ControlModifier);
  QVERIFY(View(form)->isVisible());
}

// An empty control name asks for the node of the module itself.
QModelIndex ModuleNode(const TForm1& form, const QString& module) {
  return View(form)->Model()->FindControl(module, QString());
}

// Gives null when no preview of that form is open, so callers check the result before using it.
FormPreview* PreviewOf(const TForm1& form, const QString& name) {
  for (FormPreview* preview : form.ProgramPane1->Previews()) {
    if (preview->FormName() == name) return preview;
  }
  return nullptr;
}

// There are 1440 twips to an inch. At 96 dots per inch a pixel is 15 twips, so a button of 1215 by
// 495 becomes 81 by 33. The canvas's own density is used, which keeps the expected numbers right
// on other screens.
int Px(const FormCanvas* canvas, double twips) {
  return static_cast<int>(std::lround(twips * canvas->logicalDpiX() / 1440.0));
}

// The index has to match as well: left out, it finds a control that is not part of an array, and
// optSize needs its 1. Returns -1 when nothing matches.
int ControlIndex(const FormCanvas* canvas, const std::string& name, std::optional<int> index = {}) {
  const auto& controls = canvas->Layout().controls;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (controls[i].name == name && controls[i].index == index) return static_cast<int>(i);
  }
  return -1;
}

// The old tip is hidden first and waited for, up to five seconds, since its text would otherwise
// be read as the answer for the new point. The help event is sent directly, so there is no hover
// delay to sit out. An empty string means no tip appeared.
QString TipAt(FormCanvas* canvas, QPoint pos) {
  QToolTip::hideText();
  (void)QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000);
  QHelpEvent event(QEvent::ToolTip, pos, canvas->mapToGlobal(pos));
  QApplication::sendEvent(canvas, &event);
  return QToolTip::isVisible() ? QToolTip::text() : QString();
}

// Fills in the name, type, parent and place, in twips counted from the parent, and uses the name
// as caption too. Other fields keep their defaults, so a test sets them afterwards through
// controls.back().
FormControl Control(std::string name, std::string type, std::string parent, int left, int top,
                    int width, int height) {
  FormControl c;
  c.name = std::move(name);
  c.type = std::move(type);
  c.parent = std::move(parent);
  c.left = left;
  c.top = top;
  c.width = width;
  c.height = height;
  c.caption = c.name;
  return c;
}

/// Draws the canvas once; returns how long it took in milliseconds.
qint64 TimedGrab(FormCanvas& canvas) {
  QElapsedTimer timer;
  timer.start();
  // grab() paints the widget into a pixmap even if it was not shown, so the time is that of one
  // full drawing.
  const QPixmap picture = canvas.grab();
  const qint64 took = timer.elapsed();
  // A failed grab gives -1, which the caller must tell from a quick one: it checks for at least 0
  // as well as for the upper limit.
  if (picture.isNull()) return -1;
  return took;
}

// An image of one color in a format Qt writes, as the file's bytes.
QByteArray Encoded(const char* format, QColor color, QSize size = QSize(8, 6)) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // Quality 100 keeps the JPEG's color close to the one filled in. The checks on red still leave
  // it some room.
  image.save(&buffer, format, 100);
  return bytes;
}

// A 1 x 1 GIF of one red pixel (Qt reads GIF but does not write it).
QByteArray RedGif() {
  static const unsigned char gif[] = {
      'G',  'I',  'F',  '8',  '9',  'a',  0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
      0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
  // The length is passed because the bytes contain zeros, at which a plain C string would end.
  return QByteArray(reinterpret_cast<const char*>(gif), sizeof gif);
}

// A picture value as a layout keeps it: u32 n, "lt", u32 image size, the image.
std::string PictureValue(const QByteArray& image) {
  // Writes the lowest byte first: 0x1234 becomes 34 12 00 00.
  const auto le = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // The first number counts what follows it: 4 bytes of "lt" and its zeros, 4 of image size, then
  // the image. An image of 8 bytes gives 16, and 20 bytes in all. The "lt" needs its explicit
  // length of 4, or its two zeros would be lost.
  return le(static_cast<std::uint32_t>(8 + image.size())) + std::string("lt\0\0", 4) +
         le(static_cast<std::uint32_t>(image.size())) + image.toStdString();
}

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// Builds the layout's bytes and reads them back with the program's own decoder, so a test built on
// this covers decoding as well as drawing. The budget is new for each call and carries nothing
// over.
FormLayout Decoded(const kovrel::fixture::FormLayoutDesc& d) {
  kovrel::LayoutBudget budget;
  return kovrel::DecodeFormLayout(kovrel::fixture::BuildLayout(d).bytes, 0, "frmPics", budget);
}

// Drops the alpha byte, so that a result can be compared with a plain 0xRRGGBB number.
QRgb PixelAt(const QImage& image, QPoint at) {
  return image.pixel(at) & 0xFFFFFF;
}
}  // namespace

class tst_FormPreview : public QObject {
  Q_OBJECT

 private slots:
  // When initTestCase fails, Qt Test runs none of the other tests. One sample stands for them all
  // here and saves a long row of failures with the same cause.
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Stock.exe").isFile(), "samples not built");
  }

  void enterAndDoubleClickOpenPreviews() {
    auto form = OpenWindow(SamplesDir());
    OpenProgram(*form, "Stock.exe");
    ProgramView* view = View(*form);
    QVERIFY(view->Model()->HasLayout(ModuleNode(*form, "frmMain")));

    view->Reveal(ModuleNode(*form, "frmMain"));
    QTest::keyClick(view, Qt::Key_Return);
    FormPreview* main = PreviewOf(*form, "frmMain");
    QVERIFY(main != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(main));
    QCOMPARE(main->windowTitle(), QStringLiteral("frmMain - preview"));

    // The node's place is asked for after the first preview is open, and the click goes to the
    // viewport, whose coordinates visualRect uses.
    const QRect about = view->visualRect(ModuleNode(*form, "frmAbout"));
    DoubleClick(view->viewport(), about.center());
    FormPreview* second = PreviewOf(*form, "frmAbout");
    QVERIFY(second != nullptr);
    QCOMPARE(second->windowTitle(), QStringLiteral("frmAbout - preview"));
    QCOMPARE(form->ProgramPane1->Previews().size(), 2);
    // The double-click opened the preview instead of folding the node.
    QVERIFY(!view->isExpanded(ModuleNode(*form, "frmAbout")));

    // Asked again, the open one comes forward rather than a copy.
    view->Reveal(ModuleNode(*form, "frmMain"));
    // Key_Enter is the key of the number pad and Key_Return the main one. Both have to open a
    // preview, so each is used once on this form.
    QTest::keyClick(view, Qt::Key_Enter);
    QCOMPARE(form->ProgramPane1->Previews().size(), 2);

    // A node without a layout opens nothing.
    const QModelIndex root = view->Model()->Root();
    // The root stands for the program and not for a form, so Enter on it must leave the two
    // previews as they are.
    view->Reveal(root);
    QTest::keyClick(view, Qt::Key_Return);
    QCOMPARE(form->ProgramPane1->Previews().size(), 2);
  }

  void drawsLayoutAtScreenDensity() {
    auto form = OpenWindow(SamplesDir());
    OpenProgram(*form, "Stock.exe");
    FormPreview* preview = form->ProgramPane1->OpenPreview("frmMain");
    QVERIFY(preview != nullptr);
    FormCanvas* canvas = preview->Canvas();
    // In the canvas's coordinates. It does not start at the top, because the caption bar and the
    // menu are drawn above it, so expected places are counted from its top left corner.
    const QRect client = canvas->ClientRect();
    QCOMPARE(client.size(), QSize(Px(canvas, 6000), Px(canvas, 4200)));

    // On the form, inside a frame, inside a borderless picture box (its
    // children count from its top left).
    const int ok = ControlIndex(canvas, "cmdOK");
    QCOMPARE(canvas->ControlRect(ok),
             QRect(client.left() + Px(canvas, 4680), client.top() + Px(canvas, 3600),
                   Px(canvas, 1215), Px(canvas, 495)));
    // Its place counts from the frame, so the two offsets add up: at 96 dots per inch 8 + 16 = 24
    // across and 8 + 48 = 56 down. Each is rounded before the sum, which can differ from rounding
    // the sum: 100 + 100 twips give 7 + 7 = 14 pixels, not 13.
    const int large = ControlIndex(canvas, "optSize", 1);
    QCOMPARE(canvas->ControlRect(large).topLeft(),
             client.topLeft() +
                 QPoint(Px(canvas, 120) + Px(canvas, 240), Px(canvas, 120) + Px(canvas, 720)));
    const int combo = ControlIndex(canvas, "cboKind");
    QCOMPARE(canvas->ControlRect(combo).topLeft(),
             client.topLeft() +
                 QPoint(Px(canvas, 3000) + Px(canvas, 60), Px(canvas, 120) + Px(canvas, 360)));
    // Menus are in the bar, not in the client area; a control placed far
    // off (as on another tab) is outside the drawing.
    QVERIFY(canvas->ControlRect(ControlIndex(canvas, "mnuFile")).isEmpty());
    // An empty rectangle is how ControlRect tells that a control is not drawn. The control itself
    // stays in the layout and keeps its index.
    QVERIFY(canvas->ControlRect(ControlIndex(canvas, "lblFar")).isEmpty());
    // The drawing differs where a control is and its caption bar is not blank.
    const QImage picture = canvas->grab().toImage();
    // Compares a point just inside the button's corner with one on the bare form. The exact colors
    // are left open, as they depend on the style.
    QVERIFY(picture.pixel(canvas->ControlRect(ok).topLeft() + QPoint(1, 1)) !=
            picture.pixel(client.topLeft() + QPoint(2, Px(canvas, 3000))));
  }

  void picturesDecodeByFormat_data() {
    QTest::addColumn<QByteArray>("image");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("drawable");
    // Blue where the other drawable images are red, which is why the check on red leaves CUR out.
    QByteArray cursor = Encoded("ICO", Qt::blue, QSize(16, 16));
    cursor[2] = 2;  // an icon file whose type says cursor
    QTest::newRow("bmp") << Encoded("BMP", Qt::red) << "BMP" << true;
    QTest::newRow("ico") << Encoded("ICO", Qt::red, QSize(16, 16)) << "ICO" << true;
    QTest::newRow("cur") << cursor << "CUR" << true;
    QTest::newRow("gif") << RedGif() << "GIF" << true;
    QTest::newRow("jpeg") << Encoded("JPEG", Qt::red) << "JPEG" << true;
    // The format and the image are told apart: a metafile and a broken bitmap are still named from
    // how they begin, though no image comes of them. The caption of a frame drawn in their place
    // can then say what was there.
    QTest::newRow("wmf") << QByteArray("\xD7\xCD\xC6\x9A\0\0\0\0", 8) << "WMF" << false;
    QTest::newRow("broken bmp") << QByteArray("BM\x01\x02", 4) << "BMP" << false;
    // Bytes that match no known beginning give an empty format name as well as a null image.
    QTest::newRow("unknown") << QByteArray("PNG?") << "" << false;
  }
  void picturesDecodeByFormat() {
    QFETCH(QByteArray, image);
    QFETCH(QString, format);
    QFETCH(bool, drawable);
    // The image is wrapped as a layout would hold it, so Decode has to get past the lengths and
    // the mark before it sees the format.
    const std::vector<std::uint8_t> value = Bytes(PictureValue(image));
    const kovrel::ui::DecodedPicture picture = kovrel::ui::FormPictures::Decode(value);
    QCOMPARE(picture.format, format);
    QCOMPARE(!picture.image.isNull(), drawable);
    // Red, give or take what JPEG's compression makes of it.
    if (drawable && format != "CUR") QVERIFY(qRed(picture.image.pixel(0, 0)) > 0xF0);
  }

  // Each picture drawn as its control shows it, decoded once for the canvas.
  void picturesDrawnAsTheControlsShowThem() {
    namespace l = kovrel::fixture::layout;
    kovrel::fixture::FormLayoutDesc d;
    // Pictures that could be confused have different colors: green on the form, blue in the Image
    // control, yellow on the button. Red serves twice, for the icon and the picture box, which are
    // looked for in different places.
    d.root.props = {{0x01, l::Ansi("Pictures")},
                    {0x21, PictureValue(Encoded("BMP", Qt::green, QSize(40, 30)))},
                    {0x23, PictureValue(Encoded("ICO", Qt::red, QSize(16, 16)))},
                    {0x35, l::Client(0, 0, 6000, 4000)}};
    d.controls = {
        {"imgStretch",
         0x18,
         std::nullopt,
         {{0x02, PictureValue(Encoded("BMP", Qt::blue, QSize(2, 2)))},
          {0x03, l::Rect(1500, 1500, 1500, 1500)},
          {0x0A, l::Bool(true)}}},
        {"picBox",
         0x00,
         std::nullopt,
         {{0x03, PictureValue(Encoded("JPEG", Qt::red, QSize(12, 12)))},
          {0x05, l::Rect(3300, 300, 1500, 1500)}}},
        {"cmdGraphic",
         0x04,
         std::nullopt,
         {{0x01, l::Ansi("")},
          {0x04, l::Rect(3300, 2200, 1500, 1500)},
          {0x22, PictureValue(Encoded("BMP", Qt::yellow, QSize(16, 16)))},
          {0x29, l::Byte(1)}}},
        {"imgMeta",
         0x18,
         std::nullopt,
         {{0x02, PictureValue(QByteArray("\xD7\xCD\xC6\x9A\0\0\0\0", 8))},
          {0x03, l::Rect(300, 3000, 1200, 600)}}},
    };
    FormCanvas canvas(Decoded(d));
    // Two of the form and one for each of the four controls. The metafile is counted too, although
    // it gives no image to draw.
    QCOMPARE(canvas.Pictures().Count(), std::size_t{6});
    const QImage drawn = canvas.grab().toImage();
    const QRect client = canvas.ClientRect();
    // Looks the control up by name, so the checks below do not depend on the order in which the
    // decoder lists them.
    const auto in = [&](const char* name) {
      return canvas.ControlRect(ControlIndex(&canvas, name));
    };
    // The form's Picture from the client area's top left, at its own size.
    QCOMPARE(PixelAt(drawn, client.topLeft() + QPoint(3, 3)), 0x00FF00u);
    QVERIFY(PixelAt(drawn, client.topLeft() + QPoint(Px(&canvas, 2400), Px(&canvas, 2400))) !=
            0x00FF00u);
    // Stretched to the whole Image control, corner to corner.
    const QRect stretch = in("imgStretch");
    // The bitmap is 2 by 2 pixels and the control 1500 twips square, 100 pixels at 96 dots per
    // inch. Blue in both opposite corners therefore means it was stretched.
    QCOMPARE(PixelAt(drawn, stretch.topLeft() + QPoint(1, 1)), 0x0000FFu);
    QCOMPARE(PixelAt(drawn, stretch.bottomRight() - QPoint(1, 1)), 0x0000FFu);
    // In the picture box at its own size inside the border, not beyond it.
    const QRect box = in("picBox");
    // Five pixels in is past the border and still inside the 12 by 12 picture. Red is tested with
    // a limit because the image went through JPEG.
    QVERIFY(qRed(drawn.pixel(box.topLeft() + QPoint(5, 5))) > 200);
    // Five pixels from the opposite corner lies far outside the picture. A light background has
    // much red as well, so the point counts as the picture's red just when its green is low too.
    const QRgb beyond = drawn.pixel(box.bottomRight() - QPoint(5, 5));
    QVERIFY2(!(qRed(beyond) > 200 && qGreen(beyond) < 60), "the picture is not stretched");
    // A graphical button shows its picture in its middle.
    QCOMPARE(PixelAt(drawn, in("cmdGraphic").center()), 0xFFFF00u);
    // A metafile is a labelled frame: the canvas neither fails nor fills it.
    QVERIFY(PixelAt(drawn, in("imgMeta").topLeft() + QPoint(3, 3)) != 0x0000FFu);
    // The form's Icon shows in its caption bar.
    bool red = false;
    // The icon's exact place is left open: the left third of the drawing above the client area is
    // searched, and the first clearly red pixel ends both loops.
    for (int x = 0; x < drawn.width() / 3 && !red; ++x)
      for (int y = 0; y < client.top() && !red; ++y)
        red = qRed(drawn.pixel(x, y)) > 0xF0 && qGreen(drawn.pixel(x, y)) < 0x20;
    QVERIFY2(red, "the icon's red in the caption bar");
  }

  void hoverTellsNameAndType() {
    auto form = OpenWindow(SamplesDir());
    OpenProgram(*form, "Stock.exe");
    FormPreview* preview = form->ProgramPane1->OpenPreview("frmMain");
    QVERIFY(QTest::qWaitForWindowExposed(preview));
    FormCanvas* canvas = preview->Canvas();
    QCOMPARE(TipAt(canvas, canvas->ControlRect(ControlIndex(canvas, "cmdOK")).center()),
             QStringLiteral("cmdOK (CommandButton)"));
    // A member of a control array carries its index in the tip, while its node in the Program view
    // is labelled without one.
    QCOMPARE(TipAt(canvas, canvas->ControlRect(ControlIndex(canvas, "optSize", 1)).center()),
             QStringLiteral("optSize(1) (OptionButton)"));
    // A control from a library outside the form's own set is named with that library's name before
    // its type.
    QCOMPARE(TipAt(canvas, canvas->ControlRect(ControlIndex(canvas, "lvwItems")).center()),
             QStringLiteral("lvwItems (MSComctlLib.ListView)"));
    // A point two pixels in from the bottom left corner, still on the form but on no control. It
    // must give no tip, not the form's name.
    QCOMPARE(TipAt(canvas, canvas->ClientRect().bottomLeft() + QPoint(2, -2)), QString());
  }

  void clickSelectsControlNodeAndShowsItsLines() {
    auto form = OpenWindow(SamplesDir());
    OpenProgram(*form, "Stock.exe");
    FormPreview* preview = form->ProgramPane1->OpenPreview("frmMain");
    QVERIFY(QTest::qWaitForWindowExposed(preview));
    FormCanvas* canvas = preview->Canvas();

    QTest::mouseClick(canvas, Qt::LeftButton, {},
                      canvas->ControlRect(ControlIndex(canvas, "cmdOK")).center());
    // The click is made in the preview, and its effect is looked for in the main window: the
    // current node of the view and the lines beside it.
    QCOMPARE(View(*form)->currentIndex().data().toString(),
             QStringLiteral("cmdOK (CommandButton)"));
    const QStringList lines = form->vl1->Strings();
    // The first four lines are compared in order. Of the rest, two are merely looked for and the
    // last just by its beginning, so further properties in between do not upset the test.
    QCOMPARE(lines.mid(0, 4),
             (QStringList{"Name=cmdOK", "Type=CommandButton", "Parent=frmMain", "Caption=&OK"}));
    QVERIFY(lines.contains("Left=4680"));
    QVERIFY(lines.contains("Default=True"));
    QVERIFY(lines.last().startsWith("Click="));

    // A control inside a frame.
    QTest::mouseClick(canvas, Qt::LeftButton, {},
                      canvas->ControlRect(ControlIndex(canvas, "optSize", 1)).center());
    // The label has no index, so this shows that a control inside a frame is reached, but not
    // which member of the array it was.
    QCOMPARE(View(*form)->currentIndex().data().toString(),
             QStringLiteral("optSize (OptionButton)"));
    // Empty client area selects nothing new.
    QTest::mouseClick(canvas, Qt::LeftButton, {},
                      canvas->ClientRect().bottomLeft() + QPoint(2, -2));
    QCOMPARE(View(*form)->currentIndex().data().toString(),
             QStringLiteral("optSize (OptionButton)"));
  }

  void toggleHidesHiddenControls() {
    auto form = OpenWindow(SamplesDir());
    OpenProgram(*form, "Stock.exe");
    FormPreview* preview = form->ProgramPane1->OpenPreview("frmMain");
    QVERIFY(QTest::qWaitForWindowExposed(preview));
    FormCanvas* canvas = preview->Canvas();
    // This control is hidden in the program and drawn dimmed at first. Its center is kept while it
    // is shown, because its rectangle turns empty once the toggle is off.
    const int note = ControlIndex(canvas, "txtNote");
    const QPoint at = canvas->ControlRect(note).center();
    QVERIFY(canvas->ShowsHidden());
    QCOMPARE(canvas->ControlAt(at), note);
    QCOMPARE(TipAt(canvas, at), QStringLiteral("txtNote (TextBox), hidden"));
    const QImage dimmed = canvas->grab().toImage();

    // A check box answers to clicks on its box and label, not on the empty space beside them.
    // Eight pixels from the left edge falls on the box, however wide the layout makes the widget.
    const QPoint onBox(8, preview->HiddenToggle()->height() / 2);
    QTest::mouseClick(preview->HiddenToggle(), Qt::LeftButton, {}, onBox);
    QVERIFY(!canvas->ShowsHidden());
    // Being left out means having no place: the empty rectangle also takes the control out of
    // hit-testing, so the frame below it answers at the same point.
    QVERIFY(canvas->ControlRect(note).isEmpty());
    // What lies beneath answers now: the frame around it.
    QCOMPARE(canvas->ControlAt(at), ControlIndex(canvas, "fraSize"));
    QVERIFY(canvas->grab().toImage() != dimmed);
    QTest::mouseClick(preview->HiddenToggle(), Qt::LeftButton, {}, onBox);
    // A second click must bring the control back on top of the frame, at the same index as before.
    QCOMPARE(canvas->ControlAt(at), note);
  }

  void newRunClosesPreviews() {
    auto form = OpenWindow(SamplesDir());
    OpenProgram(*form, "Stock.exe");
    // A QPointer turns null when its object is destroyed, so the test can watch for the deletion
    // without touching a dead preview.
    QPointer<FormPreview> preview = form->ProgramPane1->OpenPreview("frmMain");
    QVERIFY(preview != nullptr);
    RunOn(*form, "Inventory.exe");
    // Up to two seconds are allowed, since a window may be deleted by a later turn of the event
    // loop and not within the run itself.
    QVERIFY(QTest::qWaitFor([&] { return preview.isNull(); }, 2000));
    QVERIFY(form->ProgramPane1->Previews().isEmpty());
    // Inventory's forms keep no layout: nothing to open.
    QVERIFY(!View(*form)->Model()->HasLayout(ModuleNode(*form, "frmMain")));
    // A preview asked for by name gives null for a form without a layout, so callers have to check
    // for it.
    QVERIFY(form->ProgramPane1->OpenPreview("frmMain") == nullptr);
  }

  void hostileLayoutsDrawWithinBounds_data() {
    QTest::addColumn<int>("shape");
    QTest::newRow("nesting 20000 deep") << 0;
    QTest::newRow("geometry at the 32-bit limits") << 1;
    QTest::newRow("negative sizes") << 2;
    QTest::newRow("20000 controls on one spot") << 3;
    QTest::newRow("parents named ahead, itself, or nowhere") << 4;
  }

  void hostileLayoutsDrawWithinBounds() {
    QFETCH(int, shape);
    FormLayout layout;
    layout.name = "frmHostile";
    // Every shape gets this caption of 100,000 letters, so each drawing also has to fit a text far
    // wider than its caption bar.
    layout.caption = std::string(100000, 'W');
    layout.clientWidth = 4800;
    layout.clientHeight = 3600;
    auto& controls = layout.controls;
    switch (shape) {
      case 0:
        // Each frame names the one before as its parent, and only the first sits on the form. The
        // index of a frame is thus also its depth, which the checks at the end rely on. Drawing
        // with one call per level and no bound could run out of stack.
        for (int i = 0; i < 20000; ++i) {
          controls.push_back(Control("fra" + std::to_string(i), "Frame",
                                     i == 0 ? "frmHostile" : "fra" + std::to_string(i - 1), 15, 15,
                                     4000, 3000));
        }
        break;
      case 1:
        // Sums of these do not fit an int: the far frame's left edge plus its width is already
        // twice INT_MAX, and the list inside starts another INT_MAX further on. Places have to be
        // worked out in a wider type or clipped before they are added.
        layout.clientWidth = INT_MAX;
        layout.clientHeight = INT_MAX;
        controls.push_back(
            Control("big", "CommandButton", "frmHostile", INT_MIN, INT_MIN, INT_MAX, INT_MAX));
        controls.push_back(
            Control("far", "Frame", "frmHostile", INT_MAX, INT_MAX, INT_MAX, INT_MAX));
        controls.push_back(Control("inFar", "ListBox", "far", INT_MAX, INT_MAX, 100, 100));
        controls.push_back(Control("line", "Line", "frmHostile", 0, 0, 0, 0));
        // Neither -1e300 nor NaN has a value as an int, and converting them in C++ is undefined.
        // They must be caught while still floating-point numbers. The other two ends of the line
        // are left unset.
        controls.back().properties = {
            {"X1", kovrel::FormProperty::Kind::kNumber, -1e300, {}, {}, {}},
            {"Y2", kovrel::FormProperty::Kind::kNumber, NAN, {}, {}, {}}};
        break;
      case 2:
        layout.clientWidth = -5000;
        layout.clientHeight = -1;
        // One of each type with its own way of drawing, since an inner rectangle or arrow worked
        // out from a negative size could go wrong in one and not in another.
        for (const char* type : {"TextBox", "Frame", "Shape", "HScrollBar", "ComboBox"})
          controls.push_back(
              Control(std::string("neg") + type, type, "frmHostile", -100, -100, -2000, -INT_MAX));
        break;
      case 3:
        // All have the same rectangle, so each covers the one before. The remainder by 3 picks the
        // type: 0 a button, 1 a label, 2 an ActiveX control, which also gets its flag set below.
        for (int i = 0; i < 20000; ++i) {
          controls.push_back(Control("c" + std::to_string(i),
                                     i % 3 == 0 ? "CommandButton" : (i % 3 == 1 ? "Label" : "x.Y"),
                                     "frmHostile", 100, 100, 2000, 1000));
          controls.back().activeX = i % 3 == 2;
        }
        break;
      case 4:
        // The first two name each other. Following parents by name alone would go round without
        // end; the rule that a parent must come earlier in the list breaks the ring.
        controls.push_back(Control("a", "Frame", "b", 100, 100, 1000, 1000));
        controls.push_back(Control("b", "Frame", "a", 200, 200, 1000, 1000));
        controls.push_back(Control("self", "PictureBox", "self", 300, 300, 1000, 1000));
        controls.push_back(Control("lost", "CommandButton", "nowhere", 400, 400, 1000, 1000));
        controls.push_back(Control("", "", "", 0, 0, 0, 0));
        break;
    }
    FormCanvas canvas(layout);
    // A client area of INT_MAX twips must be cut to kMaxSide. The allowance covers what is drawn
    // around it and is larger in height, where the caption bar adds to it.
    QVERIFY(canvas.width() <= FormCanvas::kMaxSide + 16);
    QVERIFY(canvas.height() <= FormCanvas::kMaxSide + 100);
    const qint64 took = TimedGrab(canvas);
    // Below 0 means that nothing could be drawn. The five seconds are a bound against drawing
    // without end, not a measure of speed.
    QVERIFY2(took >= 0 && took < 5000, qPrintable(QString::number(took)));
    // Every drawn control lies where hit-testing finds it, clipped to the drawing.
    for (int i = 0; i < static_cast<int>(controls.size()); i += 97) {
      // In steps of 97 this looks at 207 of 20,000 controls, and at the first one alone in the
      // shapes that have just a few.
      const QRect rect = canvas.ControlRect(i);
      if (rect.isEmpty()) continue;
      QVERIFY(canvas.ClientRect().contains(rect.topLeft()));
      // Asks that some control answers, not this one: with many on the same spot or nested inside
      // one another, another may lie on top at that point.
      QVERIFY(canvas.ControlAt(rect.center()) >= 0);
    }
    if (shape == 0) {
      // Deeper than the bound: left out, not drawn.
      QVERIFY(!canvas.ControlRect(FormCanvas::kMaxDepth).isEmpty());
      // Depth counts from 0 for the frame on the form, so kMaxDepth itself is still drawn and the
      // next one is the first left out. The last frame, 19999, stands for all that follow.
      QVERIFY(canvas.ControlRect(FormCanvas::kMaxDepth + 1).isEmpty());
      QVERIFY(canvas.ControlRect(19999).isEmpty());
    }
    if (shape == 4) {
      // A parent named further on is not one: "a" sits on the form.
      QVERIFY(!canvas.ControlRect(0).isEmpty());
      // Index 2 names itself as its parent. It is not earlier than itself in the list, so it too
      // is placed on the form and drawn.
      QVERIFY(!canvas.ControlRect(2).isEmpty());
    }
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_FormPreview)
#include "tst_formpreview.moc"
