// The result tree: what a run builds and what the mouse and keys do to it.
// Drives the real window with mouse and key events, offscreen.
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

// Checks the result tree by opening a fresh window per test, filling the tree, sending it mouse
// and key events and reading back nodes, selection, grid rows and pixels. Most tests fill the tree
// by running a sample program through the form; one writes a damaged image of its own first, and
// one adds nodes straight through the form's ResultSink side. Selection and grid are tracked
// apart: a left click on the tree refreshes the grid, while the keyboard moves the selection and
// leaves the grid as it was. No state passes between tests, so they can run alone or in any order.
class tst_Tree : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls this once before the tests, and a failure here skips them all, so absent samples
  // give one clear message instead of a failure in each test.
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  void fullRunBuildsTreeWithIcons() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
    TTreeNode* root = form->tv1->topLevelItem(0);
    QCOMPARE(root->text(0), QStringLiteral("Realistic.exe"));
    QVERIFY(root->isExpanded());
    // The run expands the root but puts nothing in the grid, which stays blank until the tree is
    // clicked.
    QCOMPARE(GridRows(*form), kBlankRow);

    // The expected tree comes from this description, matched by position: module m must be the
    // root's child m, and control c that module's child c.
    const fx::ProjectDesc project = fx::RealisticProject();
    // Copies of one QIcon share a cache key, so equal keys mean the node holds the very icon from
    // the list and not one that merely looks like it.
    const auto iconIs = [&form](const TTreeNode* node, int index) {
      return node->icon(0).cacheKey() == form->ImageList1.Icon(index).cacheKey();
    };
    QVERIFY(iconIs(root, kovrel::kImageProject));
    // A failed QCOMPARE returns from the test, so this size check also keeps the index into
    // project.modules below in range. The control count check does the same for the inner loop.
    QCOMPARE(root->childCount(), static_cast<int>(project.modules.size()));
    for (int m = 0; m < root->childCount(); ++m) {
      const fx::ModuleDesc& module = project.modules[static_cast<std::size_t>(m)];
      TTreeNode* node = root->child(m);
      QCOMPARE(node->text(0), QString::fromStdString(module.name));
      QVERIFY(!node->isExpanded());
      // A kind that is neither form nor module is expected to have the class picture, just as a
      // control type outside the five named below falls back to kImageOtherControl.
      const int image = module.kind == fx::kKindForm     ? kovrel::kImageForm
                        : module.kind == fx::kKindModule ? kovrel::kImageCodeModule
                                                         : kovrel::kImageClass;
      QVERIFY2(iconIs(node, image), module.name.c_str());
      QCOMPARE(node->childCount(), static_cast<int>(module.controls.size()));
      for (int c = 0; c < node->childCount(); ++c) {
        const fx::ControlDesc& control = module.controls[static_cast<std::size_t>(c)];
        QCOMPARE(node->child(c)->text(0), QString::fromStdString(control.name));
        const int controlImage = control.type == fx::kCommandButton ? kovrel::kImageCommandButton
                                 : control.type == fx::kLabel       ? kovrel::kImageLabel
                                 : control.type == fx::kTextBox     ? kovrel::kImageTextBox
                                 : control.type == fx::kOptionComboBox
                                     ? kovrel::kImageOptionComboBox
                                 : control.type == fx::kListBox ? kovrel::kImageListBox
                                                                : kovrel::kImageOtherControl;
        QVERIFY2(iconIs(node->child(c), controlImage), control.name.c_str());
      }
    }
    // Every picture differs from the others.
    for (int i = 0; i < kovrel::vcl::TImageList::kCount; ++i) {
      // Pixels are compared here because cache keys would differ even for two identical pictures.
      // The inner loop stops before i, so each pair is compared once: picture 2 is held against 0
      // and 1.
      const QImage a = form->ImageList1.Icon(i).pixmap(16).toImage();
      QVERIFY(!a.isNull());
      for (int j = 0; j < i; ++j) QVERIFY(a != form->ImageList1.Icon(j).pixmap(16).toImage());
    }
  }

  void linesJoinSiblingsInTheBranchColumn() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    TTreeNode* root = form->tv1->topLevelItem(0);
    const QRect splash = form->tv1->visualItemRect(Child(root, "frmSplash"));
    const QRect cls = form->tv1->visualItemRect(Child(root, "clsItem"));
    QVERIFY(splash.isValid() && cls.isValid());
    // The rectangles above are in viewport coordinates, so the viewport itself is grabbed. Pixel
    // lookups line up with them as long as the device pixel ratio is 1.
    const QImage shot = form->tv1->viewport()->grab().toImage();
    const QColor base = form->tv1->palette().color(QPalette::Base);
    const int step = form->tv1->indentation();
    // The root's children sit one indent in; their line runs down the middle
    // of that branch cell, past frmSplash to the last child, and no further.
    const auto inked = [&](int x, int top, int bottom) {
      for (int y = top; y <= bottom; ++y)
        if (shot.pixelColor(x, y) != base) return true;
      return false;
    };
    // With an indentation of 20, the second branch cell covers x from 20 to 39 and its middle is
    // 30.
    const int lineX = step + step / 2;
    // Starting two pixels below the centre keeps the row's own horizontal stroke out of the scan,
    // so only a line running on to the next sibling can give ink. The last check uses the same
    // offset to show that no such line leaves clsItem.
    QVERIFY(inked(lineX, splash.center().y() + 2, splash.bottom()));
    QVERIFY(inked(lineX, cls.top(), cls.center().y()));
    QVERIFY(!inked(lineX, cls.center().y() + 2, cls.bottom()));
  }

  void stoppedRunLeavesRootAlone() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "InvalidTreeStruct.exe");
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: Invalid Tree Struct."));
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
    TTreeNode* root = form->tv1->topLevelItem(0);
    QCOMPARE(root->childCount(), 0);
    QVERIFY(!root->isExpanded());
    // The root has its property rows although the run ended in an error, and a click still brings
    // them into the grid.
    ClickNode(*form, root);
    const Rows rows = GridRows(*form);
    QCOMPARE(rows.size(), std::size_t{5});
    const QStringList keys = {"Name", "Type", "startOfCode", "endOfCode", "startOfData"};
    for (std::size_t i = 0; i < rows.size(); ++i)
      QCOMPARE(rows[i].first, keys[static_cast<int>(i)]);
  }

  void failedWalkKeepsCollapsedRoot() {
    // The fourth control's event table lies below the image base: reading
    // its handlers fails after its node got its first two lines.
    fx::Image image = fx::BuildVbImage(fx::RealisticProject());
    // Index 3 is the fourth control of the first module. The patch must be made before WriteImage,
    // since the run reads the file and not this object.
    image.Put32(image.at.modules[0].controls[3].record + fx::field::kControlEventTable, 0x300000);
    // Declared before the form, so it is destroyed after it and the file exists for as long as the
    // window does.
    QTemporaryDir dir;
    WriteImage(image, dir.path() + "/Broken.exe");
    auto form = OpenWindow(dir.path());
    RunOn(*form, "Broken.exe");
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: internal error."));

    TTreeNode* root = form->tv1->topLevelItem(0);
    QVERIFY(!root->isExpanded());
    // The walk ends at the broken control, so the modules after the first never reach the tree,
    // while the nodes already added stay.
    QCOMPARE(root->childCount(), 1);
    ClickExpandButton(*form, root);
    QVERIFY(root->isExpanded());
    TTreeNode* main = root->child(0);
    QCOMPARE(main->childCount(), 4);
    ClickExpandButton(*form, main);
    ClickNode(*form, main->child(3));
    QCOMPARE(GridRows(*form), Rows({{"Name", "txtName"}, {"Type", "TextBox"}}));
  }

  void clickOnEmptySpaceAndKeyboardMoves() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    TTreeNode* root = form->tv1->topLevelItem(0);
    const QPoint empty(form->tv1->viewport()->width() / 2, form->tv1->viewport()->height() - 5);
    // Guards the premise: if the rows reached this far down, the click would land on a node and
    // prove nothing about empty space.
    QVERIFY(form->tv1->itemAt(empty) == nullptr);

    // Nothing selected yet: the view stays empty.
    QTest::mouseClick(form->tv1->viewport(), Qt::LeftButton, {}, empty);
    QCOMPARE(GridRows(*form), kBlankRow);

    ClickNode(*form, Child(root, "frmAbout"));
    const Rows about = GridRows(*form);
    // frmAbout is collapsed, so the next row down is frmSplash. The grid keeps frmAbout's rows
    // because a key press moves the selection without a click.
    QTest::keyClick(form->tv1, Qt::Key_Down);
    QCOMPARE(form->tv1->Selected(), Child(root, "frmSplash"));
    QCOMPARE(GridRows(*form), about);

    // Empty space shows what is selected now.
    QTest::mouseClick(form->tv1->viewport(), Qt::LeftButton, {}, empty);
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmSplash"}, {"Type", "Form"}}));
  }

  void treeClickFiresOnLeftReleaseOverTree() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    TTreeNode* root = form->tv1->topLevelItem(0);
    QSignalSpy clicks(form->tv1, &kovrel::vcl::TTreeView::leftClick);
    QWidget* viewport = form->tv1->viewport();
    // This point stays good after frmMain expands, because its children are inserted below its
    // row.
    const QPoint onMain = form->tv1->visualItemRect(Child(root, "frmMain")).center();

    DoubleClick(viewport, onMain);
    // A double click counts as one click, not two, and still expands the node.
    QCOMPARE(clicks.size(), 1);
    QVERIFY(Child(root, "frmMain")->isExpanded());
    QTest::mouseClick(viewport, Qt::RightButton, {}, onMain);
    QCOMPARE(clicks.size(), 1);
    // Released outside the tree.
    QTest::mousePress(viewport, Qt::LeftButton, {}, onMain);
    // The release goes to the viewport with a negative x, as it would while the mouse is grabbed,
    // and the count must not grow.
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(-20, onMain.y()));
    QCOMPARE(clicks.size(), 1);
    ClickExpandButton(*form, Child(root, "frmAbout"));
    QCOMPARE(clicks.size(), 2);
    // Two forms are expanded by now and the tree is longer, so the spot is checked for emptiness
    // again.
    const QPoint empty(viewport->width() / 2, viewport->height() - 5);
    QVERIFY(form->tv1->itemAt(empty) == nullptr);
    DoubleClick(viewport, empty);
    QCOMPARE(clicks.size(), 3);
    // Keys never click.
    QTest::keyClick(form->tv1, Qt::Key_Down);
    QTest::keyClick(form->tv1, Qt::Key_Up);
    QCOMPARE(clicks.size(), 3);
  }

  // Qt Test pairs this with the test of the same name without the suffix and runs that once per
  // row, each time with a new window.
  void selectionFollowsLeftPressOnCaptionOrIcon_data() {
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<int>("place");  // 0 icon, 1 caption, 2 past the caption, 3 branch column
    QTest::addColumn<bool>("selects");
    QTest::newRow("left on icon") << Qt::LeftButton << Qt::KeyboardModifiers() << 0 << true;
    QTest::newRow("left on caption") << Qt::LeftButton << Qt::KeyboardModifiers() << 1 << true;
    QTest::newRow("ctrl+left on caption")
        << Qt::LeftButton << Qt::KeyboardModifiers(Qt::ControlModifier) << 1 << true;
    QTest::newRow("left past caption") << Qt::LeftButton << Qt::KeyboardModifiers() << 2 << false;
    QTest::newRow("left in branch column")
        << Qt::LeftButton << Qt::KeyboardModifiers() << 3 << false;
    QTest::newRow("right on caption") << Qt::RightButton << Qt::KeyboardModifiers() << 1 << false;
    QTest::newRow("middle on caption") << Qt::MiddleButton << Qt::KeyboardModifiers() << 1 << false;
  }

  void selectionFollowsLeftPressOnCaptionOrIcon() {
    QFETCH(Qt::MouseButton, button);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(int, place);
    QFETCH(bool, selects);
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    TTreeNode* root = form->tv1->topLevelItem(0);
    TTreeNode* about = Child(root, "frmAbout");
    TTreeNode* module = Child(root, "modMain");
    QVERIFY(module != nullptr);
    // Starting from a selected node makes a press that selects nothing visible: the selection must
    // still be frmAbout, not just be something other than modMain.
    ClickNode(*form, about);
    QCOMPARE(form->tv1->Selected(), about);

    // modMain has no children, so its branch cell holds no button.
    const QRect cell = form->tv1->visualItemRect(module);
    // The item's rectangle can reach beyond its text, so the caption's end is worked out from the
    // size hint. With a left edge of 40 and a hint of 90 it is 130, which puts place 1 at 124 and
    // place 2 at 142.
    const int captionEnd =
        cell.left() + form->tv1->sizeHintForIndex(form->tv1->indexFromItem(module)).width();
    const int x = place == 0   ? cell.left() + 8
                  : place == 1 ? captionEnd - 6
                  : place == 2 ? captionEnd + 12
                               : cell.left() - form->tv1->indentation() / 2;
    // A point beyond the viewport would leave the selection alone for the wrong reason.
    QVERIFY(x < form->tv1->viewport()->width());
    QTest::mouseClick(form->tv1->viewport(), button, modifiers, QPoint(x, cell.center().y()));
    QCOMPARE(form->tv1->Selected(), selects ? module : about);
    QCOMPARE(form->tv1->selectedItems().size(), 1);
  }

  void nothingDeselectsOrDragsTheSelection() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    TTreeNode* root = form->tv1->topLevelItem(0);
    TTreeNode* about = Child(root, "frmAbout");
    TTreeNode* splash = Child(root, "frmSplash");
    ClickNode(*form, about);
    // Ctrl+click on the selected node keeps it selected.
    QWidget* viewport = form->tv1->viewport();
    const QPoint onAbout = form->tv1->visualItemRect(about).center();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, onAbout);
    QCOMPARE(form->tv1->Selected(), about);
    // A press dragged onto another node leaves the selection where it was.
    const QPoint onSplash = form->tv1->visualItemRect(splash).center();
    QTest::mousePress(viewport, Qt::LeftButton, {}, onAbout);
    // Built by hand so that it reports the left button as held; without that the view would see a
    // plain hover instead of a drag.
    QMouseEvent move(QEvent::MouseMove, onSplash, viewport->mapToGlobal(onSplash), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, onSplash);
    QCOMPARE(form->tv1->Selected(), about);
    // Ctrl+Space, which toggles in Qt, selects.
    QTest::keyClick(form->tv1, Qt::Key_Space, Qt::ControlModifier);
    QCOMPARE(form->tv1->Selected(), about);
    // The keyboard moves the selection.
    QTest::keyClick(form->tv1, Qt::Key_Down);
    QCOMPARE(form->tv1->Selected(), splash);
  }

  void cutCaptionsShowOnHover() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    const std::string longName(90, 'n');
    const kovrel::ResultNode root = sink.AddRootNode("root");
    sink.AttachPropertyList(root);
    sink.AttachPropertyList(sink.AddChildNode(root, longName));
    // Children of a collapsed node have no valid rectangle, so the root must be expanded before
    // childRect is taken.
    sink.ExpandNode(root);
    TTreeNode* item = form->tv1->topLevelItem(0);
    const QRect rootRect = form->tv1->visualItemRect(item);
    const QRect childRect = form->tv1->visualItemRect(item->child(0));
    // A caption that fits gives no tooltip; only the 90-letter one, too wide for the tree, shows
    // its full text.
    QCOMPARE(ToolTipAt(form->tv1, rootRect.center()), QString());
    QCOMPARE(ToolTipAt(form->tv1, QPoint(childRect.left() + 30, childRect.center().y())),
             QString::fromStdString(longName));
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_Tree)
#include "tst_tree.moc"
