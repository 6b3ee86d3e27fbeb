// Drives the real window with mouse and key events, offscreen.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Application.h"
#include "ImageBuilder.h"
#include "Unit1.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;

namespace {

using Rows = std::vector<std::pair<QString, QString>>;

// An unset variable yields an empty string here; initTestCase catches that before other tests use
// the folder.
QString SamplesDir() {
  return qEnvironmentVariable("KOVREL_SAMPLES");
}

/// Opens the window the way start-up does, with dir as the working directory.
std::unique_ptr<TForm1> OpenWindow(const QString& dir) {
  // The working directory has to be set before the form is built, because the form's folder and
  // file lists start from it. qFatal ends the whole run, as a window in the wrong folder would
  // make the later checks meaningless.
  if (!QDir::setCurrent(dir)) qFatal("cannot enter %s", qPrintable(dir));
  auto form = std::make_unique<TForm1>();
  form->show();
  // Positions, clicks and grabs in the tests need a window that is on screen and laid out, so the
  // helper does not return before it is exposed.
  if (!QTest::qWaitForWindowExposed(form.get())) qFatal("window not exposed");
  return form;
}

// Each log line ends with a newline, so splitting leaves an empty last piece. "a\nb\n" splits into
// "a", "b" and "", and the last one is dropped. An empty memo splits into one empty string and so
// gives an empty list.
QStringList LogLines(const TForm1& form) {
  QStringList lines = form.Memo1->toPlainText().split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

QStringList Texts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts.append(list->item(i)->text());
  return texts;
}

// Reads what the cells display, not the grid's own string list. Both cells of a row must hold an
// item, since the pointers are used unchecked.
Rows GridRows(const TForm1& form) {
  Rows rows;
  for (int r = 0; r < form.vl1->rowCount(); ++r)
    rows.emplace_back(form.vl1->item(r, 0)->text(), form.vl1->item(r, 1)->text());
  return rows;
}

// An empty grid is not a grid without rows: it keeps one row with two empty cells, and the tests
// compare against this value.
const Rows kBlankRow = {{QString(), QString()}};

void ClickItem(QListWidget* list, const QString& text) {
  const auto found = list->findItems(text, Qt::MatchExactly);
  QVERIFY2(!found.isEmpty(), qPrintable(text));
  // Scrolling comes before the rectangle is taken, because visualItemRect answers in viewport
  // coordinates that change with the scroll position. A row out of view would otherwise be clicked
  // at a point outside the viewport.
  list->scrollToItem(found.first());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(found.first()).center());
}

/// A double-click as the platform delivers it: press, release, a second
/// press that Qt turns into a double-click, release.
void DoubleClick(QWidget* widget, QPoint pos) {
  QWidget* window = widget->window();
  // The events enter at the native window, and Qt finds the widget under the point itself. That is
  // why pos, given relative to widget, is first mapped to window coordinates.
  QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, pos));
}

void DoubleClickItem(QListWidget* list, const QString& text) {
  const auto found = list->findItems(text, Qt::MatchExactly);
  QVERIFY2(!found.isEmpty(), qPrintable(text));
  list->scrollToItem(found.first());
  DoubleClick(list->viewport(), list->visualItemRect(found.first()).center());
}

// The node must be visible: an item under a collapsed parent has no valid rectangle, so callers
// expand the ancestors first.
void ClickNode(TForm1& form, QTreeWidgetItem* node) {
  QVERIFY(node != nullptr);
  const QRect rect = form.tv1->visualItemRect(node);
  QVERIFY2(rect.isValid(), qPrintable(node->text(0)));
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {}, rect.center());
}

/// A click on the node's expand button, left of its icon.
void ClickExpandButton(TForm1& form, QTreeWidgetItem* node) {
  // The item's rectangle starts right of its branch cell, so half an indent to the left lands in
  // the middle of that cell. With an indentation of 20 and an item starting at x = 40, the click
  // goes to x = 30.
  const QRect rect = form.tv1->visualItemRect(node);
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {},
                    QPoint(rect.left() - form.tv1->indentation() / 2, rect.center().y()));
}

// Looks at direct children and returns the first with this caption, or null if there is none.
// ClickNode checks for that null; callers that use the result directly rely on the name being in
// the sample.
QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& caption) {
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->text(0) == caption) return parent->child(i);
  }
  return nullptr;
}

// Select, then press View, as a user would. The run takes place inside the button click, so log,
// tree and grid can be checked as soon as this returns.
void RunOn(TForm1& form, const QString& fileName) {
  ClickItem(form.FileListBox1, fileName);
  QTest::mouseClick(form.Button1, Qt::LeftButton);
}

int NodeCount(const QTreeWidget* tree) {
  int count = 0;
  // The iterator also walks nodes under collapsed parents, so this counts the whole tree. Its
  // constructor takes a non-const tree, hence the cast; nothing is modified.
  for (QTreeWidgetItemIterator it(const_cast<QTreeWidget*>(tree)); *it != nullptr; ++it) ++count;
  return count;
}

/// Drags a splitter by dx; escapeFirst presses Escape before the release.
void DragSplitter(vcl::TSplitter* splitter, int dx, bool escapeFirst = false) {
  // Positions are relative to the splitter, which stays where it is until the release, so from
  // plus dx means the same distance in each step. A bar 5 wide is gripped at x = 2.
  const QPoint from(splitter->width() / 2, splitter->height() / 2);
  QTest::mousePress(splitter, Qt::LeftButton, {}, from);
  QTest::mouseMove(splitter, from + QPoint(dx / 2, 0));
  QTest::mouseMove(splitter, from + QPoint(dx, 0));
  // Escape goes to the window, not to the splitter, so the drag has to notice a key that was not
  // sent to the splitter itself. The release still follows, and must then change nothing.
  if (escapeFirst) QTest::keyClick(splitter->window(), Qt::Key_Escape);
  QTest::mouseRelease(splitter, Qt::LeftButton, {}, from + QPoint(dx, 0));
}

/// Runs action, which must raise the application's error box, and closes
/// the box; returns its caption.
QString ErrorBoxCaption(const std::function<void()>& action) {
  QString caption;
  // The timer has to be queued before the action starts. The modal box blocks inside action()
  // while running its own event loop, and that loop fires the timer, which reads the caption and
  // closes the box so that action() can return.
  QTimer::singleShot(0, [&caption] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      caption = box->windowTitle();
      box->close();
    }
  });
  action();
  return caption;
}

// encodeName turns the path into the bytes the file system uses, which the fixture's plain string
// path needs.
void WriteImage(const fx::Image& image, const QString& path) {
  image.WriteTo(QFile::encodeName(path).toStdString());
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // QtTest runs none of the test functions when initTestCase fails, so absent samples give one
  // clear message instead of a failure per test.
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  // Every window frees its lists, whatever the test did.
  void init() { liveLists_ = vcl::PropertyList::LiveCount(); }
  // Each test owns its form in a local unique_ptr, which is destroyed when the test function
  // returns, also after a failed check. By the time cleanup runs the window is gone, and the count
  // must be back at the value init stored.
  void cleanup() { QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_); }

  void startUpShowsBannerAndWorkingDirectory() {
    auto form = OpenWindow(SamplesDir());
    QCOMPARE(form->windowTitle(), QStringLiteral("Kovrel"));
    QCOMPARE(form->size(), QSize(575, 430));
    QCOMPARE(LogLines(*form),
             QStringList({"VB5/6 applications binary viewer", kCreditsLine, kWebLine}));
    // The caret stands behind the last character with nothing selected, the state LogLine also
    // leaves behind.
    QCOMPARE(form->Memo1->textCursor().position(), form->Memo1->toPlainText().size());
    QVERIFY(!form->Memo1->textCursor().hasSelection());
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
    QCOMPARE(GridRows(*form), kBlankRow);
    QCOMPARE(form->vl1->horizontalHeaderItem(0)->text(), QStringLiteral("Key"));
    QCOMPARE(form->vl1->horizontalHeaderItem(1)->text(), QStringLiteral("Value"));
    const QString cwd = QDir::cleanPath(QDir(SamplesDir()).absolutePath());
    QCOMPARE(form->DirectoryListBox1->Directory(), cwd);
    QCOMPARE(form->FileListBox1->Directory(), cwd);
    QVERIFY(form->FileListBox1->selectedItems().isEmpty());
    QCOMPARE(form->FileListBox1->FileName(), QString());
    // The drive box's data is a root path, and the working directory has to lie below it.
    QVERIFY(cwd.startsWith(form->DriveComboBox1->currentData().toString()));
    QCOMPARE(form->Button1->text(), QStringLiteral("&View"));
  }

  void layoutMatchesFormDescription() {
    auto form = OpenWindow(SamplesDir());
    // Each rectangle is relative to the widget's parent. Across the window, 177 + 5 + 393 = 575.
    // Inside Panel4, a border of 1, then 216 + 5 + 170, then another border of 1 make 393. Down
    // Panel2, 1 + 34 + 277 + 68 + 49 + 1 = 430. A changed width or height must keep these sums.
    const std::vector<std::pair<QWidget*, QRect>> bounds = {
        {form->Panel2, {0, 0, 177, 430}},        {form->Panel1, {1, 1, 175, 34}},
        {form->DriveComboBox1, {8, 8, 161, 19}}, {form->DirectoryListBox1, {1, 35, 175, 277}},
        {form->FileListBox1, {1, 312, 175, 68}}, {form->Panel3, {1, 380, 175, 49}},
        {form->Button1, {16, 8, 145, 33}},       {form->Splitter1, {177, 0, 5, 430}},
        {form->Panel4, {182, 0, 393, 430}},      {form->tv1, {1, 1, 216, 311}},
        {form->Splitter2, {217, 1, 5, 311}},     {form->vl1, {222, 1, 170, 311}},
        {form->Memo1, {1, 312, 391, 117}},
    };
    for (const auto& [widget, rect] : bounds) {
      QVERIFY2(widget->geometry() == rect, qPrintable(widget->objectName()));
    }
  }

  void resizingKeepsFixedSizes() {
    auto form = OpenWindow(SamplesDir());
    // Grows, shrinks and returns to the initial size, so a layout that drifts with each resize
    // would show in the last round.
    for (const QSize size : {QSize(800, 600), QSize(500, 400), QSize(575, 430)}) {
      form->resize(size);
      // Layout work may still be queued after resize, so pending events are handled before
      // measuring.
      QApplication::processEvents();
      QCOMPARE(form->Panel2->geometry(), QRect(0, 0, 177, size.height()));
      QCOMPARE(form->FileListBox1->height(), 68);
      // QRect::bottom() is y + height - 1. At height 430 the panel starts at 380, so its bottom is
      // 428, one row above the border.
      QCOMPARE(form->Panel3->geometry().bottom(), size.height() - 2);
      // The folder list takes up the slack of the left column: at height 430 it gets 430 - 2 - 34
      // - 68 - 49 = 277, and at 400 it gets 247.
      QCOMPARE(form->DirectoryListBox1->height(), size.height() - 2 - 34 - 68 - 49);
      QCOMPARE(form->Button1->geometry(), QRect(16, 8, 145, 33));
      QCOMPARE(form->Memo1->geometry(), QRect(1, size.height() - 118, size.width() - 184, 117));
      QCOMPARE(form->tv1->width(), 216);
      // The grid takes up the slack on the right: 182 is the left column with its splitter, 2 the
      // panel's borders and 221 the tree with its splitter. Width 575 leaves 170, width 500 leaves
      // 95.
      QCOMPARE(form->vl1->width(), size.width() - 182 - 2 - 221);
      QCOMPARE(form->vl1->columnWidth(0), 60);
      QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 60 - 2);
    }
  }

  void tabVisitsComponentsInOrder() {
    auto form = OpenWindow(SamplesDir());
    // Keyboard focus exists in the active window, and without it focusWidget() could be null when
    // the keys are sent.
    QApplication::setActiveWindow(form.get());
    form->DirectoryListBox1->setFocus(Qt::TabFocusReason);
    // The walk starts on the folder list and the order ends with it, so the last step proves that
    // the seven stops form a closed ring.
    const std::vector<QWidget*> order = {
        form->FileListBox1, form->DriveComboBox1, form->Button1,          form->vl1,
        form->tv1,          form->Memo1,          form->DirectoryListBox1};
    for (QWidget* next : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
  }

  void viewWithoutSelectedFileCannotOpen() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    WriteImage(fx::BuildVbImage(fx::RealisticProject()), dir.path() + "/A.exe");
    WriteImage(fx::BuildVbImage(fx::RealisticProject()), dir.path() + "/sub/B.exe");
    auto form = OpenWindow(dir.path());
    // The two spaces in the first line surround an empty file name.
    const QStringList cannotOpen = {"Analyzing  ...", "ERROR: Cannot open file."};

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(LogLines(*form), cannotOpen);

    // A folder change drops the selection, so View again has no path.
    ClickItem(form->FileListBox1, "A.exe");
    // This first proves that a path was set, so the empty one after the folder change comes from
    // the change itself.
    QCOMPARE(form->FileListBox1->FileName(), dir.path() + "/A.exe");
    DoubleClickItem(form->DirectoryListBox1, "sub");
    QCOMPARE(form->FileListBox1->Directory(), dir.path() + "/sub");
    QCOMPARE(form->FileListBox1->FileName(), QString());
    // The earlier View left exactly the lines expected below. Without clearing them, the last
    // comparison would pass even if Alt+V did nothing.
    form->Memo1->clear();
    // Alt+V presses View.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->FileListBox1->setFocus();
    QTest::keyClick(form->FileListBox1, Qt::Key_V, Qt::AltModifier);
    // QTRY_COMPARE keeps handling events and compares again until it matches or times out, so the
    // shortcut need not have finished when keyClick returns.
    QTRY_COMPARE(LogLines(*form), cannotOpen);
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
  }

  void fileListShowsExeFilesOnly() {
    QTemporaryDir dir;
    // The names cover the filter's edges: the extension matches in any case, while a hidden file,
    // the bare name "exe" and a name that merely contains ".exe" stay out. A folder named
    // folder.exe belongs in the folder list.
    for (const char* name :
         {"b.EXE", "A.exe", "c.txt", ".hidden.exe", "d.Exe", "exe", "e.exe.bak"}) {
      QFile file(dir.path() + "/" + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QVERIFY(QDir(dir.path()).mkdir("folder.exe"));
    QVERIFY(QDir(dir.path()).mkdir(".hiddenfolder"));
    QVERIFY(QDir(dir.path()).mkdir("Zeta"));
    QVERIFY(QDir(dir.path()).mkdir("alpha"));
    auto form = OpenWindow(dir.path());
    QCOMPARE(Texts(form->FileListBox1), QStringList({"A.exe", "b.EXE", "d.Exe"}));

    // Parents above the current folder, subfolders below it.
    QStringList expected = {"/"};
    // A folder /tmp/x gives "/", "tmp" and "x", so the current folder is at index 2 and its
    // subfolders follow from index 3.
    expected += dir.path().split('/', Qt::SkipEmptyParts);
    const int current = static_cast<int>(expected.size()) - 1;
    // Sorting ignores case, since "Zeta" would come before "alpha" otherwise. The hidden folder is
    // left out.
    expected += QStringList({"alpha", "folder.exe", "Zeta"});
    QCOMPARE(Texts(form->DirectoryListBox1), expected);
    QCOMPARE(form->DirectoryListBox1->currentRow(), current);

    // One file at most, and a second click on another replaces the first.
    ClickItem(form->FileListBox1, "A.exe");
    ClickItem(form->FileListBox1, "d.Exe");
    QCOMPARE(form->FileListBox1->selectedItems().size(), 1);
    QCOMPARE(form->FileListBox1->FileName(), dir.path() + "/d.Exe");

    // Enter on a parent goes up; the file list follows with nothing selected.
    form->DirectoryListBox1->setFocus();
    form->DirectoryListBox1->setCurrentRow(current - 1);
    QTest::keyClick(form->DirectoryListBox1, Qt::Key_Return);
    const QString parent = QFileInfo(dir.path()).absolutePath();
    QCOMPARE(form->DirectoryListBox1->Directory(), parent);
    QCOMPARE(form->FileListBox1->Directory(), parent);
    QCOMPARE(form->FileListBox1->FileName(), QString());
  }

  void pathInRootFolderHasOneSeparator() {
    // Folder plus "/" plus name would give two slashes in the root folder, the one folder whose
    // path already ends in a slash. Creating a file there needs rights that an ordinary user
    // lacks, so the test is skipped when it cannot.
    QTemporaryFile file(QStringLiteral("/kovrel-root-XXXXXX.exe"));
    if (!file.open()) QSKIP("cannot create a file in /");
    const QString name = QFileInfo(file.fileName()).fileName();
    auto form = OpenWindow(QStringLiteral("/"));
    ClickItem(form->FileListBox1, name);
    QCOMPARE(form->FileListBox1->FileName(), "/" + name);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // The empty file opens and fails on its first read: the path was right.
    QCOMPARE(LogLines(*form),
             QStringList({"Analyzing " + name + " ...", "ERROR: internal error."}));
  }

  void doubleClickOnFileStartsNoRun() {
    auto form = OpenWindow(SamplesDir());
    const QStringList banner = LogLines(*form);
    DoubleClickItem(form->FileListBox1, "Realistic.exe");
    QCOMPARE(LogLines(*form), banner);
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
    // The double-click still selects the file, so it did reach the list; what it must not do is
    // start a run.
    QCOMPARE(form->FileListBox1->FileName(), SamplesDir() + "/Realistic.exe");
  }

  void folderThatCannotBeEnteredShowsErrorBox() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("gone"));
    auto form = OpenWindow(dir.path());
    // The folder is removed after the window has listed it, so its row is still there to
    // double-click but entering it fails.
    QVERIFY(QDir(dir.path() + "/gone").removeRecursively());
    const QString caption =
        ErrorBoxCaption([&] { DoubleClickItem(form->DirectoryListBox1, "gone"); });
    QCOMPARE(caption, QStringLiteral("Kovrel"));
    // A failed change leaves the old folder in place.
    QCOMPARE(form->DirectoryListBox1->Directory(), dir.path());
    // Still usable.
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: Cannot open file."));
  }

  void logLineAppendsAndEmpties() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    for (int i = 0; i < 100; ++i) sink.LogLine("line " + std::to_string(i));
    sink.LogLine("");
    // An empty line does not append a blank line: it clears the memo, including the hundred lines
    // before it.
    QCOMPARE(form->Memo1->toPlainText(), QString());
    sink.LogLine("x");
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("x\n"));
    QCOMPARE(form->Memo1->textCursor().position(), 2);
    QVERIFY(!form->Memo1->textCursor().hasSelection());
  }

  void controlCharactersCannotForgeLines() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    // Clears the banner so that the whole text can be compared.
    sink.LogLine("");
    sink.LogLine("Analyzing x\nERROR: internal error.\r\x1b[2Jb.exe ...");
    QCOMPARE(
        form->Memo1->toPlainText(),
        QString::fromUtf8("Analyzing x\u240AERROR: internal error.\u240D\u241B[2Jb.exe ...\n"));
    const kovrel::ResultNode root = sink.AddRootNode("a\nb\x7F");
    sink.AttachPropertyList(root);
    // Tree captions get the same treatment. Delete, 0x7F, lies outside the low range and has its
    // own picture, U+2421.
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), QString::fromUtf8("a\u240Ab\u2421"));
  }

  void logLineScrollsBackToNewLine() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    for (int i = 0; i < 100; ++i) sink.LogLine("line " + std::to_string(i));
    QScrollBar* bar = form->Memo1->verticalScrollBar();
    // A hundred lines must overflow the memo, or the scroll checks below would hold without any
    // scrolling.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // The user goes to the top and selects something.
    form->Memo1->setFocus();
    QTest::keyClick(form->Memo1, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(form->Memo1, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(bar->value(), 0);
    QVERIFY(form->Memo1->textCursor().hasSelection());
    // The new line has to go to the end of the text, not to the caret, and must not replace the
    // selected first line.
    sink.LogLine("last");
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!form->Memo1->textCursor().hasSelection());
    QCOMPARE(form->Memo1->textCursor().position(), form->Memo1->toPlainText().size());
    QVERIFY(form->Memo1->toPlainText().endsWith("line 99\nlast\n"));
  }

  void fullRunBuildsTreeWithIcons() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    QCOMPARE(root->text(0), QStringLiteral("Realistic.exe"));
    QVERIFY(root->isExpanded());
    // A run selects no node, so the grid stays empty until the user clicks one.
    QCOMPARE(GridRows(*form), kBlankRow);

    const fx::ProjectDesc project = fx::RealisticProject();
    const auto iconIs = [&form](const QTreeWidgetItem* node, int index) {
      // Copies of one QIcon share a cache key, so equal keys mean the node carries that very entry
      // of the image list. Whether the entries look different is checked separately at the end.
      return node->icon(0).cacheKey() == form->ImageList1.Icon(index).cacheKey();
    };
    QVERIFY(iconIs(root, kovrel::kImageProject));
    QCOMPARE(root->childCount(), static_cast<int>(project.modules.size()));
    for (int m = 0; m < root->childCount(); ++m) {
      const fx::ModuleDesc& module = project.modules[static_cast<std::size_t>(m)];
      QTreeWidgetItem* node = root->child(m);
      QCOMPARE(node->text(0), QString::fromStdString(module.name));
      QVERIFY(!node->isExpanded());
      // A kind that is neither form nor code module falls through to the class picture, and
      // likewise an unlisted control type to the picture for other controls.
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
    for (int i = 0; i < vcl::TImageList::kCount; ++i) {
      const QImage a = form->ImageList1.Icon(i).pixmap(16).toImage();
      QVERIFY(!a.isNull());
      // Compares each picture with those before it, which covers each pair once.
      for (int j = 0; j < i; ++j) QVERIFY(a != form->ImageList1.Icon(j).pixmap(16).toImage());
    }
  }

  void linesJoinSiblingsInTheBranchColumn() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    const QRect splash = form->tv1->visualItemRect(Child(root, "frmSplash"));
    const QRect cls = form->tv1->visualItemRect(Child(root, "clsItem"));
    QVERIFY(splash.isValid() && cls.isValid());
    const QImage shot = form->tv1->viewport()->grab().toImage();
    const QColor base = form->tv1->palette().color(QPalette::Base);
    const int step = form->tv1->indentation();
    // The root's children sit one indent in; their line runs down the middle
    // of that branch cell, past frmSplash to the last child, and no further.
    const auto inked = [&](int x, int top, int bottom) {
      // One pixel in the column that differs from the background counts as line, whatever colour
      // the style draws it in.
      for (int y = top; y <= bottom; ++y)
        if (shot.pixelColor(x, y) != base) return true;
      return false;
    };
    // With an indentation of 20 this is x = 30, the middle of the second branch cell.
    const int lineX = step + step / 2;
    // Starting 2 below the centre skips the horizontal arm towards the item. What remains in the
    // column there is the vertical line, present below frmSplash and absent below clsItem, the
    // last child.
    QVERIFY(inked(lineX, splash.center().y() + 2, splash.bottom()));
    QVERIFY(inked(lineX, cls.top(), cls.center().y()));
    QVERIFY(!inked(lineX, cls.center().y() + 2, cls.bottom()));
  }

  void clickShowsFormAndControlRows() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    ClickNode(*form, Child(root, "frmAbout"));
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmAbout"}, {"Type", "Form"}}));

    QTreeWidgetItem* main = Child(root, "frmMain");
    // frmMain starts collapsed, and its children can be clicked once it is open.
    ClickExpandButton(*form, main);
    QVERIFY(main->isExpanded());
    ClickNode(*form, Child(main, "txtName"));
    const fx::ControlDesc control = fx::RealisticProject().modules[0].controls[3];
    // Guards the index: if the fixture's controls are reordered, this fails before the addresses
    // are compared with those of another control.
    QCOMPARE(control.name, std::string("txtName"));
    const auto hex = [](std::uint32_t address) {
      // The grid shows handler addresses relative to the image base, so the base is subtracted
      // from the fixture's absolute ones.
      return QString::fromStdString(kovrel::HexText(address - kovrel::FixedImageBase));
    };
    QCOMPARE(GridRows(*form), Rows({{"Name", "txtName"},
                                    {"Type", "TextBox"},
                                    {"OnClickEvent", hex(control.onClick)},
                                    {"OnOverEvent", hex(control.onOver)}}));
    QCOMPARE(form->vl1->rowHeight(0), 18);
  }

  void stoppedRunLeavesRootAlone() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "InvalidTreeStruct.exe");
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: Invalid Tree Struct."));
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    QCOMPARE(root->childCount(), 0);
    QVERIFY(!root->isExpanded());
    ClickNode(*form, root);
    const Rows rows = GridRows(*form);
    // The root's own five lines are written before the run stops, so they can be viewed although
    // no module was added.
    QCOMPARE(rows.size(), std::size_t{5});
    const QStringList keys = {"Name", "Type", "startOfCode", "endOfCode", "startOfData"};
    for (std::size_t i = 0; i < rows.size(); ++i)
      QCOMPARE(rows[i].first, keys[static_cast<int>(i)]);
  }

  void failedWalkKeepsCollapsedRoot() {
    // The fourth control's event table lies below the image base: reading
    // its handlers fails after its node got its first two lines.
    fx::Image image = fx::BuildVbImage(fx::RealisticProject());
    // Overwrites one pointer in an otherwise valid image, so the walk gets through the first three
    // controls and fails at index 3.
    image.Put32(image.at.modules[0].controls[3].record + fx::field::kControlEventTable, 0x300000);
    QTemporaryDir dir;
    WriteImage(image, dir.path() + "/Broken.exe");
    auto form = OpenWindow(dir.path());
    RunOn(*form, "Broken.exe");
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: internal error."));

    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    QVERIFY(!root->isExpanded());
    // Nodes added before the failure stay: the first module, with four controls including the one
    // that failed. Expanding the root is left to the user, since the run ended before that step.
    QCOMPARE(root->childCount(), 1);
    ClickExpandButton(*form, root);
    QVERIFY(root->isExpanded());
    QTreeWidgetItem* main = root->child(0);
    QCOMPARE(main->childCount(), 4);
    ClickExpandButton(*form, main);
    ClickNode(*form, main->child(3));
    QCOMPARE(GridRows(*form), Rows({{"Name", "txtName"}, {"Type", "TextBox"}}));
  }

  void clickOnEmptySpaceAndKeyboardMoves() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    const QPoint empty(form->tv1->viewport()->width() / 2, form->tv1->viewport()->height() - 5);
    // Makes sure that the point really is below the last node; a taller tree would turn this into
    // a click on an item.
    QVERIFY(form->tv1->itemAt(empty) == nullptr);

    // Nothing selected yet: the view stays empty.
    QTest::mouseClick(form->tv1->viewport(), Qt::LeftButton, {}, empty);
    QCOMPARE(GridRows(*form), kBlankRow);

    ClickNode(*form, Child(root, "frmAbout"));
    const Rows about = GridRows(*form);
    QTest::keyClick(form->tv1, Qt::Key_Down);
    QCOMPARE(form->tv1->Selected(), Child(root, "frmSplash"));
    // The arrow key moves the selection but not the grid, which still shows frmAbout. The grid
    // follows mouse clicks, not selection changes.
    QCOMPARE(GridRows(*form), about);

    // Empty space shows what is selected now.
    QTest::mouseClick(form->tv1->viewport(), Qt::LeftButton, {}, empty);
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmSplash"}, {"Type", "Form"}}));
  }

  void treeClickFiresOnLeftReleaseOverTree() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    QSignalSpy clicks(form->tv1, &vcl::TTreeView::leftClick);
    QWidget* viewport = form->tv1->viewport();
    const QPoint onMain = form->tv1->visualItemRect(Child(root, "frmMain")).center();

    DoubleClick(viewport, onMain);
    // The double-click holds two releases but gives one leftClick, and it also opens the node.
    QCOMPARE(clicks.size(), 1);
    QVERIFY(Child(root, "frmMain")->isExpanded());
    QTest::mouseClick(viewport, Qt::RightButton, {}, onMain);
    QCOMPARE(clicks.size(), 1);
    // Released outside the tree.
    QTest::mousePress(viewport, Qt::LeftButton, {}, onMain);
    // x = -20 is left of the viewport, so the press was inside and the release outside.
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(-20, onMain.y()));
    QCOMPARE(clicks.size(), 1);
    ClickExpandButton(*form, Child(root, "frmAbout"));
    // The expand button counts as a click on the tree too, unlike the right button and the keys.
    QCOMPARE(clicks.size(), 2);
    const QPoint empty(viewport->width() / 2, viewport->height() - 5);
    QVERIFY(form->tv1->itemAt(empty) == nullptr);
    DoubleClick(viewport, empty);
    QCOMPARE(clicks.size(), 3);
    // Keys never click.
    QTest::keyClick(form->tv1, Qt::Key_Down);
    QTest::keyClick(form->tv1, Qt::Key_Up);
    QCOMPARE(clicks.size(), 3);
  }

  void editedValueIsNotWrittenBack() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QApplication::setActiveWindow(form.get());
    QTreeWidgetItem* about = Child(form->tv1->topLevelItem(0), "frmAbout");
    ClickNode(*form, about);

    QTableWidgetItem* value = form->vl1->item(0, 1);
    // One click on a value cell opens its editor, which takes the focus and is found through it.
    // That needs an active window, set above.
    QTest::mouseClick(form->vl1->viewport(), Qt::LeftButton, {},
                      form->vl1->visualItemRect(value).center());
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor != nullptr);
    // Selects the old text so that typing replaces it instead of adding to it.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "Changed");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(form->vl1->Strings(), QStringList({"Name=Changed", "Type=Form"}));
    // The grid holds its own copy of the lines. The edit changes that copy, while the node's list
    // keeps the original, and the next click loads it back.
    QCOMPARE(vcl::TTreeView::Data(about)->Lines(), QStringList({"Name=frmAbout", "Type=Form"}));

    ClickNode(*form, about);
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmAbout"}, {"Type", "Form"}}));
  }

  void blankRowTakesValueWithEmptyKey() {
    auto form = OpenWindow(SamplesDir());
    QApplication::setActiveWindow(form.get());
    QTest::mouseClick(form->vl1->viewport(), Qt::LeftButton, {},
                      form->vl1->visualItemRect(form->vl1->item(0, 1)).center());
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor != nullptr);
    QTest::keyClicks(editor, "typed");
    QTest::keyClick(editor, Qt::Key_Return);
    // The row's key is empty, so its line is "=typed". Committing the value adds no further row.
    QTRY_COMPARE(form->vl1->Strings(), QStringList({"=typed"}));
    QCOMPARE(form->vl1->rowCount(), 1);
  }

  void gridCursorAndKeysLeaveRowsAlone() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "InvalidTreeStruct.exe");
    QApplication::setActiveWindow(form.get());
    ClickNode(*form, form->tv1->topLevelItem(0));
    QTableWidget* grid = form->vl1;
    const int rows = grid->rowCount();

    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualItemRect(grid->item(2, 0)).center());
    // A click on a key cell does not make the key column current.
    QVERIFY(grid->currentColumn() != 0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualItemRect(grid->item(rows - 1, 1)).center());
    QCOMPARE(grid->currentRow(), rows - 1);
    // Escape comes first to leave the editor that the click opened. The rest would, in a freely
    // editable grid, step into the key column, insert a row, append one below the last, or delete
    // one.
    for (const auto& [key, modifiers] : std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
             {Qt::Key_Escape, {}},
             {Qt::Key_Left, {}},
             {Qt::Key_Insert, {}},
             {Qt::Key_Down, {}},
             {Qt::Key_Delete, Qt::ControlModifier}}) {
      // The focus is looked up anew for each key, because closing an editor moves it.
      QTest::keyClick(QApplication::focusWidget(), key, modifiers);
      QCOMPARE(grid->rowCount(), rows);
      QVERIFY(grid->currentColumn() != 0);
    }
    QCOMPARE(grid->currentRow(), rows - 1);
  }

  void keyColumnDragRefitsValueColumn() {
    auto form = OpenWindow(SamplesDir());
    QHeaderView* header = form->vl1->horizontalHeader();
    // x = 59 is the last pixel of the 60 wide key column, where the header takes hold of the
    // border. Moving it by 30 makes the column 90 wide.
    const QPoint border(60 - 1, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, border);
    QTest::mouseMove(header->viewport(), border + QPoint(30, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, border + QPoint(30, 0));
    QCOMPARE(form->vl1->columnWidth(0), 90);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 90 - 2);
    form->resize(700, 430);
    QApplication::processEvents();
    // A width set by hand survives a resize; the value column alone absorbs the change.
    QCOMPARE(form->vl1->columnWidth(0), 90);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 90 - 2);
  }

  void linesSplitAtFirstEquals() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    const kovrel::ResultNode root = sink.AddRootNode("root");
    sink.AttachPropertyList(root);
    // "A=b=c" splits into "A" and "b=c", since later equals signs belong to the value. A line
    // without one becomes a value with an empty key, "k=" has an empty value, and the repeated
    // "Name" keeps both rows in order.
    for (const char* line : {"A=b=c", "NoEquals", "=v", "Name=x", "Name=y", "k="})
      sink.AddProperty(root, line);
    ClickNode(*form, form->tv1->topLevelItem(0));
    QCOMPARE(
        GridRows(*form),
        Rows({{"A", "b=c"}, {"", "NoEquals"}, {"", "v"}, {"Name", "x"}, {"Name", "y"}, {"k", ""}}));
    // A node without a list shows an empty view.
    sink.AddChildNode(root, "bare");
    // Expanded so that the new child has a rectangle to click.
    sink.ExpandNode(root);
    ClickNode(*form, form->tv1->topLevelItem(0)->child(0));
    QCOMPARE(GridRows(*form), kBlankRow);
  }

  void splitterResizesAndCollapses() {
    auto form = OpenWindow(SamplesDir());
    DragSplitter(form->Splitter1, 50);
    // 177 + 50 = 227. The right panel starts behind the bar at 232 and gets 575 - 232 = 343.
    QCOMPARE(form->Panel2->width(), 227);
    QCOMPARE(form->Splitter1->x(), 227);
    QCOMPARE(form->Panel4->geometry(), QRect(232, 0, 343, 430));

    // Escape abandons the drag.
    DragSplitter(form->Splitter1, -100, true);
    // Without Escape the column would now be 127 wide.
    QCOMPARE(form->Panel2->width(), 227);
    QVERIFY(!form->Splitter1->IsDragging());

    // Down to 30 or less the column collapses, and it opens again.
    DragSplitter(form->Splitter1, 30 - 227);
    QCOMPARE(form->Panel2->width(), 0);
    QCOMPARE(form->Splitter1->x(), 0);
    QCOMPARE(form->Panel4->geometry(), QRect(5, 0, 570, 430));
    // The bar now starts at 0, so a move of 100 gives a width of 100.
    DragSplitter(form->Splitter1, 100);
    QCOMPARE(form->Panel2->width(), 100);

    // The right side keeps 30.
    DragSplitter(form->Splitter1, 1000);
    QCOMPARE(form->Panel4->width(), 30);
    // The move is cut off where the right panel reaches its minimum: 575 - 5 - 30 = 540.
    QCOMPARE(form->Panel2->width(), 575 - 5 - 30);
  }

  void splitterShowsLineWhileDragging() {
    auto form = OpenWindow(SamplesDir());
    vcl::TSplitter* splitter = form->Splitter2;
    const QPoint from(2, 100);
    QTest::mousePress(splitter, Qt::LeftButton, {}, from);
    QTest::mouseMove(splitter, from + QPoint(40, 0));
    QVERIFY(splitter->IsDragging());
    // The tree keeps its width during the drag; just the line moves, and the new width is applied
    // on release.
    QCOMPARE(form->tv1->width(), 216);
    const auto lines = form->Panel4->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    const auto shown = std::count_if(lines.begin(), lines.end(), [&](QWidget* w) {
      // The line lies where the bar would go: it stood at 217, and 217 + 40 = 257, which is the
      // border of 1 plus the new tree width of 256. The bar itself is still at 217 and does not
      // match.
      return w->isVisible() && w->geometry() == QRect(1 + 256, 1, 5, 311);
    });
    QCOMPARE(shown, 1);
    QTest::mouseRelease(splitter, Qt::LeftButton, {}, from + QPoint(40, 0));
    QVERIFY(!splitter->IsDragging());
    QCOMPARE(form->tv1->width(), 256);
    QCOMPARE(form->vl1->geometry(), QRect(1 + 256 + 5, 1, 170 - 40, 311));
    QCOMPARE(form->vl1->columnWidth(0), 60);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 60 - 2);
  }

  void secondRunReplacesFirstAndFreesLists() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QVERIFY(NodeCount(form->tv1) > 10);
    // After a full run each node owns one list, so the two counts rise together.
    QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_ + NodeCount(form->tv1));
    // Fills the grid from a node that the next run deletes, so the check at the end shows that no
    // rows of the old tree remain.
    ClickNode(*form, Child(form->tv1->topLevelItem(0), "frmAbout"));

    RunOn(*form, "InvalidTreeStruct.exe");
    QCOMPARE(NodeCount(form->tv1), 1);
    // The first run's lists are freed during the second run, not merely when the window goes.
    QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_ + 1);
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), QStringLiteral("InvalidTreeStruct.exe"));
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing InvalidTreeStruct.exe ..."));
    QVERIFY(!form->Memo1->toPlainText().contains("Realistic"));
    QCOMPARE(GridRows(*form), kBlankRow);

    form->close();
    // Closing alone frees the lists and empties the tree, while the form object is still alive and
    // can be questioned.
    QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_);
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
  }

 private:
  // Number of lists alive when the current test began, the baseline for the leak check and for the
  // counts within a test.
  int liveLists_ = 0;
};

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Needs the application object, and comes before any window so that the tests run with the same
  // set-up as the program. This call is why main is written out instead of using QTEST_MAIN.
  kovrel::ui::InitApplication(app);
  WindowTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "WindowTest.moc"
