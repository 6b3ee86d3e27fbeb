// The window's layout: bounds, resizing, keyboard order and the splitters.
// Drives the real window with mouse and key events, offscreen.
#include <algorithm>
#include <utility>
#include <vector>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

namespace {

/// Drags a splitter by dx; escapeFirst presses Escape before the release.
void DragSplitter(kovrel::vcl::TSplitter* splitter, int dx, bool escapeFirst = false) {
  // Mouse positions are relative to the splitter. That holds through the drag because the splitter
  // stays where it is until the release.
  const QPoint from(splitter->width() / 2, splitter->height() / 2);
  QTest::mousePress(splitter, Qt::LeftButton, {}, from);
  QTest::mouseMove(splitter, from + QPoint(dx / 2, 0));
  QTest::mouseMove(splitter, from + QPoint(dx, 0));
  // Escape goes to the window, not to the splitter. The release still follows, and it must then
  // change nothing.
  if (escapeFirst) QTest::keyClick(splitter->window(), Qt::Key_Escape);
  QTest::mouseRelease(splitter, Qt::LeftButton, {}, from + QPoint(dx, 0));
}

}  // namespace

class tst_Layout : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  void layoutMatchesFormDescription_data() {
    QTest::addColumn<QString>("component");
    QTest::addColumn<QRect>("bounds");
    // Each rectangle is relative to the component's own parent, so several start at 1,1. Across
    // the window the widths add up: 177 + 5 + 393 = 575.
    const std::vector<std::pair<const char*, QRect>> bounds = {
        {"Panel2", {0, 0, 177, 430}},        {"Panel1", {1, 1, 175, 34}},
        {"DriveComboBox1", {8, 8, 161, 19}}, {"DirectoryListBox1", {1, 35, 175, 277}},
        {"FileListBox1", {1, 312, 175, 68}}, {"Panel3", {1, 380, 175, 49}},
        {"Button1", {16, 8, 145, 33}},       {"Splitter1", {177, 0, 5, 430}},
        {"Panel4", {182, 0, 393, 430}},      {"tv1", {1, 1, 216, 311}},
        {"Splitter2", {217, 1, 5, 311}},     {"vl1", {222, 1, 170, 311}},
        {"Memo1", {1, 312, 391, 117}},
    };
    for (const auto& [name, rect] : bounds)
      QTest::newRow(name) << QString::fromLatin1(name) << rect;
  }

  void layoutMatchesFormDescription() {
    QFETCH(QString, component);
    QFETCH(QRect, bounds);
    auto form = OpenWindow(SamplesDir());
    // Looks the component up by its object name, so renaming one breaks its row here.
    const auto* widget = form->findChild<QWidget*>(component);
    QVERIFY(widget != nullptr);
    QCOMPARE(widget->geometry(), bounds);
  }

  void resizingKeepsFixedSizes_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("larger") << QSize(800, 600);
    QTest::newRow("smaller") << QSize(500, 400);
    QTest::newRow("default") << QSize(575, 430);
  }

  void resizingKeepsFixedSizes() {
    QFETCH(QSize, size);
    auto form = OpenWindow(SamplesDir());
    // From another size first, so that the default row also lays out anew.
    form->resize(size + QSize(37, 23));
    QApplication::processEvents();
    form->resize(size);
    QApplication::processEvents();
    QCOMPARE(form->Panel2->geometry(), QRect(0, 0, 177, size.height()));
    QCOMPARE(form->FileListBox1->height(), 68);
    // QRect::bottom() is y + height - 1. At the default height that is 380 + 49 - 1 = 428, or 430
    // - 2.
    QCOMPARE(form->Panel3->geometry().bottom(), size.height() - 2);
    // The directory list takes all the height the fixed parts leave: at 430 that is 430 - 2 - 34 -
    // 68 - 49 = 277.
    QCOMPARE(form->DirectoryListBox1->height(), size.height() - 2 - 34 - 68 - 49);
    QCOMPARE(form->Button1->geometry(), QRect(16, 8, 145, 33));
    // The log keeps its height of 117 and its place at the bottom, and only its width follows the
    // window: 575 - 184 = 391.
    QCOMPARE(form->Memo1->geometry(), QRect(1, size.height() - 118, size.width() - 184, 117));
    QCOMPARE(form->tv1->width(), 216);
    // The grid takes the spare width, while the tree keeps 216: 575 - 182 - 2 - 221 = 170.
    QCOMPARE(form->vl1->width(), size.width() - 182 - 2 - 221);
    QCOMPARE(form->vl1->columnWidth(0), 60);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 60 - 2);
  }

  void tabVisitsComponentsInOrder() {
    auto form = OpenWindow(SamplesDir());
    QApplication::setActiveWindow(form.get());
    form->DirectoryListBox1->setFocus(Qt::TabFocusReason);
    // The order is not the one on screen: the grid comes before the tree to its left. The list
    // ends at the starting component, so it also checks that Tab wraps round.
    const std::vector<QWidget*> order = {
        form->FileListBox1, form->DriveComboBox1, form->Button1,          form->vl1,
        form->tv1,          form->Memo1,          form->DirectoryListBox1};
    for (QWidget* next : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  // The drags build on one another in one window, so each expected width starts from where the
  // previous drag ended.
  void splitterResizesAndCollapses() {
    auto form = OpenWindow(SamplesDir());
    DragSplitter(form->Splitter1, 50);
    QCOMPARE(form->Panel2->width(), 227);
    QCOMPARE(form->Splitter1->x(), 227);
    // The right panel begins after the splitter, at 227 + 5 = 232, and keeps 575 - 232 = 343.
    QCOMPARE(form->Panel4->geometry(), QRect(232, 0, 343, 430));

    // Escape abandons the drag.
    DragSplitter(form->Splitter1, -100, true);
    QCOMPARE(form->Panel2->width(), 227);
    QVERIFY(!form->Splitter1->IsDragging());

    // Down to 30 or less the column collapses, and it opens again.
    DragSplitter(form->Splitter1, 30 - 227);
    // The drag asks for a width of exactly 30, which shows that the limit itself already collapses
    // the column.
    QCOMPARE(form->Panel2->width(), 0);
    QCOMPARE(form->Splitter1->x(), 0);
    QCOMPARE(form->Panel4->geometry(), QRect(5, 0, 570, 430));
    DragSplitter(form->Splitter1, 100);
    QCOMPARE(form->Panel2->width(), 100);

    // The right side keeps 30.
    DragSplitter(form->Splitter1, 1000);
    // The drag asks for 1100, but the column stops at 575 - 5 - 30 = 540. This side is held at its
    // minimum and does not collapse.
    QCOMPARE(form->Panel4->width(), 30);
    QCOMPARE(form->Panel2->width(), 575 - 5 - 30);
  }

  void splitterShowsLineWhileDragging() {
    auto form = OpenWindow(SamplesDir());
    kovrel::vcl::TSplitter* splitter = form->Splitter2;
    const QPoint from(2, 100);
    QTest::mousePress(splitter, Qt::LeftButton, {}, from);
    QTest::mouseMove(splitter, from + QPoint(40, 0));
    QVERIFY(splitter->IsDragging());
    // Nothing is resized during the drag; the tree takes its new width on release.
    QCOMPARE(form->tv1->width(), 216);
    // The moving line is a separate widget beside the splitter, so only direct children of the
    // panel are searched.
    const auto lines = form->Panel4->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const auto shown = std::count_if(lines.begin(), lines.end(), [&](QWidget* w) {
      // The line stands where the splitter would land: 1 + 216 + 40 = 257. The real splitter is
      // still at 217 and is not counted.
      return w->isVisible() && w->geometry() == QRect(1 + 256, 1, 5, 311);
    });
    QCOMPARE(shown, 1);
    QTest::mouseRelease(splitter, Qt::LeftButton, {}, from + QPoint(40, 0));
    QVERIFY(!splitter->IsDragging());
    QCOMPARE(form->tv1->width(), 256);
    // The grid gives up the 40 pixels the tree gained. It starts at 257 + 5 = 262 and is 130 wide.
    QCOMPARE(form->vl1->geometry(), QRect(1 + 256 + 5, 1, 170 - 40, 311));
    QCOMPARE(form->vl1->columnWidth(0), 60);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 60 - 2);
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_Layout)
#include "tst_layout.moc"
