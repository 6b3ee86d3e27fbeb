// The Program view: switching to it and back with the keys and the mouse,
// the tree it builds from the program's description, and the lines it puts
// in the grid. Drives the real window with mouse and key events, offscreen.
#include <QBuffer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Application.h"
#include "CodeFixture.h"
#include "CodeWindow.h"
#include "ExportDialogs.h"
#include "ProgramIcons.h"
#include "ProgramView.h"
#include "WindowSupport.h"
#include "kovrel/cli/DumpCommand.h"

using namespace kovrel::uitest;
using kovrel::ui::Pictogram;
using kovrel::ui::ProgramView;

namespace {

ProgramView* View(const TForm1& form) {
  return form.ProgramPane1->View();
}

/// The node reached from the top by captions; invalid when a step is missing.
QModelIndex NodeAt(const ProgramView* view, const QStringList& path) {
  // An invalid index stands for the level above the top nodes, so the walk starts there and an
  // empty path returns it unchanged. Of two siblings with the same caption, such as the two
  // "Price" under clsItem, the first is taken. Only rows the model already holds are seen, so the
  // tests reach nodes made on expansion with ExpandedNode.
  QModelIndex at;
  const QAbstractItemModel* model = view->model();
  for (const QString& caption : path) {
    QModelIndex next;
    for (int row = 0; row < model->rowCount(at) && !next.isValid(); ++row) {
      const QModelIndex child = model->index(row, 0, at);
      if (child.data().toString() == caption) next = child;
    }
    if (!next.isValid()) return {};
    at = next;
  }
  return at;
}

QStringList Captions(const ProgramView* view, const QModelIndex& parent) {
  // An invalid parent lists the top level. A NodeAt that finds nothing therefore yields the top
  // captions here, such as "Inventory", and not an empty list, so a wrong path is not mistaken for
  // a node without children.
  QStringList captions;
  for (int row = 0; row < view->model()->rowCount(parent); ++row)
    captions.append(view->model()->index(row, 0, parent).data().toString());
  return captions;
}

/// Opens the node's parents with their expand buttons and clicks its caption.
void ClickProgramNode(ProgramView* view, const QModelIndex& index) {
  // A failed QVERIFY leaves this helper but not the test that called it. The test goes on and has
  // to notice through its own checks that nothing was clicked.
  QVERIFY(index.isValid());
  // A node under a collapsed parent has no rectangle to click. The node itself is not expanded,
  // which gridFollowsKeyboardSelection relies on.
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) view->expand(up);
  view->scrollTo(index);
  // Taken after scrollTo, since scrolling moves the rows. The rectangle is in viewport
  // coordinates, so the click goes to the viewport and not to the view.
  const QRect rect = view->visualRect(index);
  QVERIFY(rect.isValid());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
}

QImage Picture(const QIcon& icon) {
  // QIcon has no comparison of its own, so icons are compared by the pixels they draw at one fixed
  // size.
  return icon.pixmap(16, 16).toImage();
}

struct Places {
  QRect tree, splitter, grid, log;
  QSize window;
  // Compares every member, so one check covers the four rectangles and the window's size together.
  bool operator==(const Places&) const = default;
};

Places PlacesOf(const TForm1& form) {
  return {form.tv1->geometry(), form.Splitter2->geometry(), form.vl1->geometry(),
          form.Memo1->geometry(), form.size()};
}

/// Answers the export dialogs as a user would, and keeps what it was told.
struct StubDialogs final : kovrel::ui::ExportDialogs {
  // The test sets file and folder as the answers to give. Left empty, they stand for a dialog the
  // user cancelled. The other two keep what the latest dialog was asked with.
  QString file, folder, asked, suggested;
  QStringList failures;
  QString SymbolsFile(QWidget*, const QString& format, const QString& suggestion) override {
    asked = format;
    suggested = suggestion;
    return file;
  }
  QString ListingFile(QWidget*, const QString& suggestion) override {
    asked = "listing";
    suggested = suggestion;
    return file;
  }
  QString FormsFolder(QWidget*) override { return folder; }
  QString ExportFolder(QWidget*, const QString& title) override {
    asked = title;
    return folder;
  }
  void Failure(QWidget*, const QString& text) override { failures.append(text); }
  std::optional<QStringList> TypeLibraryFolders(QWidget*, const QStringList&) override {
    return std::nullopt;
  }
};

/// Right-clicks the tree's top node and clicks the entry (in the submenu
/// when sub is given).
void ExportFromRoot(QAbstractItemView* tree, const QString& entry, const QString& sub = {}) {
  const QRect root = tree->visualRect(tree->model()->index(0, 0));
  // The rectangle came from visualRect, so both it and the right click use the viewport's
  // coordinates. The top node has to be in sight, as nothing is scrolled here.
  QMenu* menu = RightClickMenu(tree->viewport(), root.center());
  QVERIFY(menu != nullptr);
  // Without a sub the entry is the command itself. With one, as in "Export symbols" and then
  // "Ghidra...", the entry only opens a further menu that holds the command.
  if (sub.isEmpty()) {
    ClickMenuAction(menu, entry);
    return;
  }
  QAction* open = MenuAction(menu, entry);
  QVERIFY(open != nullptr && open->menu() != nullptr);
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(open).center());
  // The submenu may open some time after the click, so up to two seconds are allowed before an
  // entry in it is clicked.
  QVERIFY(QTest::qWaitFor([open] { return open->menu()->isVisible(); }, 2000));
  ClickMenuAction(open->menu(), sub);
}

/// What kovrel-dump writes to its standard output for the arguments.
QByteArray DumpOutput(const QStringList& arguments) {
  // The views in args point into these strings, so kept is filled completely before args is made
  // and has to live until RunDump returns. Adding to it later could move the strings and leave the
  // views dangling.
  std::vector<std::string> kept;
  for (const QString& a : arguments) kept.push_back(QFile::encodeName(a).toStdString());
  const std::vector<std::string_view> args(kept.begin(), kept.end());
  std::ostringstream out, err;
  // What goes to err is not looked at. A dump that fails shows up as output that differs from the
  // exported file.
  kovrel::cli::RunDump(kovrel::cli::ParseDumpArguments(args), out, err);
  return QByteArray::fromStdString(std::move(out).str());
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  // A file that cannot be opened reads as "(missing)", which sets it apart from an empty file and
  // shows up in the message of a failed comparison.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

}  // namespace

class tst_ProgramView : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // Qt Test runs initTestCase first and skips the other tests when it fails, so absent samples
    // give one clear message instead of a failure in each test that opens them.
    QVERIFY2(QFileInfo(SamplesDir() + "/Inventory.exe").isFile(), "samples not built");
  }

  void structureViewStaysUntilAskedAndNothingIsDescribed() {
    auto form = OpenWindow(SamplesDir());
    // Taken before the run, so that the comparison below shows that analysing a file moves nothing
    // in the window.
    const Places before = PlacesOf(*form);
    RunOn(*form, "Inventory.exe");
    QVERIFY(form->tv1->isVisible());
    QVERIFY(!View(*form)->isVisible());
    QCOMPARE(form->size(), QSize(575, 430));
    QCOMPARE(PlacesOf(*form), before);
    // Read only when the view is first shown.
    QCOMPARE(View(*form)->model()->rowCount(), 0);
  }

  void keysSwitchViewsInPlace() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    // A narrower tree, as a dragged splitter leaves it: the Program view takes its width.
    form->tv1->resize(150, form->tv1->height());
    // Resizing changes the tree alone. The panel's controls are aligned again before the places
    // are recorded, so that the splitter and the grid stand where a real drag would leave them.
    kovrel::vcl::AlignControls(form->Panel4);
    const Places before = PlacesOf(*form);

    // The key goes to the window and not to the tree, so the switch has to work without the tree
    // being the target.
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QVERIFY(View(*form)->isVisible());
    QVERIFY(form->tv1->isHidden());
    // The Program view takes over the tree's exact rectangle, here with the narrowed width of 150,
    // so the splitter, the grid and the log need not move.
    QCOMPARE(View(*form)->geometry(), before.tree);
    QCOMPARE(form->Splitter2->geometry(), before.splitter);
    QCOMPARE(form->vl1->geometry(), before.grid);
    QCOMPARE(form->Memo1->geometry(), before.log);
    // The focus has to follow the switch, or the arrow keys would go on to a hidden tree. The way
    // back is checked in the same manner.
    QVERIFY(View(*form)->hasFocus());
    QCOMPARE(Captions(View(*form), {}), QStringList{"Inventory"});

    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    QVERIFY(form->tv1->isVisible());
    QVERIFY(View(*form)->isHidden());
    QCOMPARE(PlacesOf(*form), before);
    QVERIFY(form->tv1->hasFocus());
    // Repeating a key keeps its view.
    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    QVERIFY(form->tv1->isVisible());
  }

  void contextMenuSwitchesViews() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    const Places before = PlacesOf(*form);
    const QRect root = form->tv1->visualItemRect(form->tv1->topLevelItem(0));

    QMenu* menu = RightClickMenu(form->tv1->viewport(), root.center());
    QVERIFY(menu != nullptr);
    // The two entries act as a pair: the one for the view on show is checked and the other is not,
    // whichever view the menu is opened from.
    QVERIFY(MenuAction(menu, "Structure")->isChecked());
    QVERIFY(!MenuAction(menu, "Program")->isChecked());
    QCOMPARE(MenuAction(menu, "Program")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_2));
    ClickMenuAction(menu, "Program");
    QVERIFY(View(*form)->isVisible());
    QCOMPARE(View(*form)->geometry(), before.tree);

    // On empty space of the Program view too.
    const QPoint empty(View(*form)->viewport()->width() / 2, View(*form)->viewport()->height() - 4);
    // Guards the choice of point: four pixels above the bottom edge is empty only while the tree
    // is shorter than its viewport. On a node, a different menu case would be tested.
    QVERIFY(!View(*form)->indexAt(empty).isValid());
    menu = RightClickMenu(View(*form)->viewport(), empty);
    QVERIFY(menu != nullptr);
    QVERIFY(MenuAction(menu, "Program")->isChecked());
    ClickMenuAction(menu, "Structure");
    QVERIFY(form->tv1->isVisible());
    QCOMPARE(PlacesOf(*form), before);
  }

  void programTreeOnGeneratedSample() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = View(*form);
    const QModelIndex root = NodeAt(view, {"Inventory"});
    QVERIFY(root.isValid());
    // The top node has to come up already open, without any click, so that the modules can be seen
    // at once.
    QVERIFY(view->isExpanded(root));
    // Nothing waits for the code reading here, so these are the nodes that the program's
    // description gives by itself: the declares first, then the modules.
    QCOMPARE(Captions(view, root),
             (QStringList{"Declares", "frmMain", "frmAbout", "modMain", "clsItem"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "Declares"})),
             (QStringList{"GetTickCount (kernel32)", "MessageBeep (user32)"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "frmMain"})),
             (QStringList{"cmdOK (CommandButton)", "cmdCancel (CommandButton)", "lblTitle (Label)",
                          "txtName (TextBox)", "cboKind (ComboBox)", "lstItems (ListBox)",
                          "tmrRefresh (Timer)", "Form (Form)", "Procedures"}));
    // Handlers hang under their control and are named by event, while the same code appears under
    // Procedures by its full name, txtName_GotFocus for one.
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "frmMain", "txtName (TextBox)"})),
             (QStringList{"Change at 00402C50", "GotFocus at 00402C70"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "frmMain", "Form (Form)"})),
             (QStringList{"Load at 00402CF0", "Unload at 00402D10"}));
    // Located code in address order, then the kept names of what is not located.
    const QStringList mainProcedures =
        Captions(view, NodeAt(view, {"Inventory", "frmMain", "Procedures"}));
    QCOMPARE(mainProcedures.size(), 10);
    // The first entry has an address in its caption and the last has none, which marks the border
    // between located procedures and those known by name alone.
    QCOMPARE(mainProcedures.front(), QStringLiteral("cmdOK_Click at 00402C10"));
    QCOMPARE(mainProcedures.back(), QStringLiteral("RefreshList"));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "clsItem", "Procedures"})),
             (QStringList{"Class_Initialize at 00402D70", "Price", "Price", "Describe"}));
    // A standard module keeps no procedure names.
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "modMain"})), QStringList());

    // Each control by its own class's picture.
    const auto pictureIs = [&](const QStringList& path, Pictogram pictogram) {
      const QModelIndex index = NodeAt(view, path);
      // A path that leads nowhere gives false and not a crash. The negated check at the end is
      // therefore meaningful only because the same path was matched with kTimer before it.
      return index.isValid() && Picture(index.data(Qt::DecorationRole).value<QIcon>()) ==
                                    Picture(kovrel::ui::PictogramIcon(pictogram));
    };
    QVERIFY(pictureIs({"Inventory"}, Pictogram::kProject));
    QVERIFY(pictureIs({"Inventory", "frmMain"}, Pictogram::kForm));
    QVERIFY(pictureIs({"Inventory", "modMain"}, Pictogram::kModule));
    QVERIFY(pictureIs({"Inventory", "clsItem"}, Pictogram::kClass));
    QVERIFY(pictureIs({"Inventory", "frmMain", "tmrRefresh (Timer)"}, Pictogram::kTimer));
    QVERIFY(pictureIs({"Inventory", "frmMain", "cboKind (ComboBox)"}, Pictogram::kComboBox));
    QVERIFY(
        pictureIs({"Inventory", "frmMain", "cmdOK (CommandButton)"}, Pictogram::kCommandButton));
    QVERIFY(pictureIs({"Inventory", "frmMain", "cmdOK (CommandButton)", "Click at 00402C10"},
                      Pictogram::kHandler));
    QVERIFY(!pictureIs({"Inventory", "frmMain", "tmrRefresh (Timer)"}, Pictogram::kOther));
  }

  void pictogramsByClass_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("pictogram");
    // The enum travels through the table as an int, and the test casts it back.
    QTest::newRow("intrinsic") << "Frame" << int(Pictogram::kFrame);
    // A leading "VB." does not change the picture, so "VB.CheckBox" is drawn like a plain
    // CheckBox. Another dotted name, as in the ListView row, counts as an ActiveX control, and a
    // GUID or an empty type falls back to kOther.
    QTest::newRow("form file prefix") << "VB.CheckBox" << int(Pictogram::kCheckBox);
    QTest::newRow("both scroll bars") << "VScrollBar" << int(Pictogram::kScrollBar);
    QTest::newRow("ProgID") << "MSComctlLib.ListView" << int(Pictogram::kActiveX);
    QTest::newRow("GUID") << "{12345678-0000-0000-0000-000000000000}" << int(Pictogram::kOther);
    QTest::newRow("unread") << "" << int(Pictogram::kOther);
  }

  void pictogramsByClass() {
    QFETCH(QString, type);
    QFETCH(int, pictogram);
    QCOMPARE(int(kovrel::ui::PictogramOfControl(type.toStdString())), pictogram);
    // Every picture is drawn, and none is another's.
    QVERIFY(!kovrel::ui::PictogramIcon(Pictogram(pictogram)).isNull());
  }

  void everyPictogramIsItsOwn() {
    QList<QImage> seen;
    // Walks the enum by number, which needs its values to run from 0 to kPictogramCount - 1
    // without gaps. The number is also the message when a picture fails.
    for (int p = 0; p < kovrel::ui::kPictogramCount; ++p) {
      const QImage image = Picture(kovrel::ui::PictogramIcon(Pictogram(p)));
      QVERIFY2(!image.isNull(), qPrintable(QString::number(p)));
      // QImage compares by content, so a picture that was copied for a second entry is caught even
      // though its icon is a separate object.
      QVERIFY2(!seen.contains(image), qPrintable(QString::number(p)));
      seen.append(image);
    }
  }

  void gridShowsClickedNodeLines_data() {
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("project") << QStringList{"Inventory"}
                             << QStringList{"Name=Inventory",
                                            "Runtime=VB6",
                                            "Code=native",
                                            "Sub Main=none",
                                            "Exe name=Inventory",
                                            "Description=Stock keeping for the warehouse",
                                            "Help file=INVENTORY.HLP",
                                            "Modules=4",
                                            "Declares=2"};
    // The caption shows the function first and its library in brackets, while the grid gives each
    // its own line.
    QTest::newRow("declare") << QStringList{"Inventory", "Declares", "MessageBeep (user32)"}
                             << QStringList{"Library=user32", "Function=MessageBeep"};
    QTest::newRow("form") << QStringList{"Inventory", "frmMain"}
                          << QStringList{"Name=frmMain", "Kind=form", "Procedures=9", "Controls=8"};
    // After the name and type, a control gets one line per handler, keyed by the event:
    // "GotFocus=00402C70".
    QTest::newRow("control") << QStringList{"Inventory", "frmMain", "txtName (TextBox)"}
                             << QStringList{"Name=txtName", "Type=TextBox", "Change=00402C50",
                                            "GotFocus=00402C70"};
    // In these tables an address less its offset is 400000 hex: 00402D50 goes with 2D50.
    QTest::newRow("handler") << QStringList{"Inventory", "frmAbout", "Form (Form)",
                                            "Load at 00402D50"}
                             << QStringList{"Event=Load",          "Control=Form",
                                            "Procedure=Form_Load", "Address=00402D50",
                                            "Offset=2D50",         "Thunk offset=1C1C"};
    // End is the first address past the code: 00402D4F less 00402D30 is 1F hex, which gives
    // Size=31. The lines from End on come from the code reading and not from the description.
    QTest::newRow("located procedure")
        << QStringList{"Inventory", "frmAbout", "Procedures", "cmdClose_Click at 00402D30"}
        << QStringList{"Name=cmdClose_Click", "Address=00402D30",
                       "Offset=2D30",         "Code=native",
                       "End=00402D4F",        "Size=31",
                       "Instructions=10",     "Calls=0 targets, 0 sites",
                       "Strings=0",           "Called by=0"};
    // Without an address there is nothing to measure, so a procedure known only by name gets no
    // lines for code, size or calls.
    QTest::newRow("procedure only named")
        << QStringList{"Inventory", "clsItem", "Procedures", "Describe"}
        << QStringList{"Name=Describe", "Index=2"};
  }

  void gridShowsClickedNodeLines() {
    QFETCH(QStringList, path);
    QFETCH(QStringList, lines);
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    // The located procedure's row expects lines that exist only once the code has been read, such
    // as End and Calls. Clicking earlier would show a shorter list.
    WaitForCode(*form);
    // The arrival of the code must not choose a node by itself: the grid stays blank until the
    // click.
    QCOMPARE(GridRows(*form), kBlankRow);
    ClickProgramNode(View(*form), NodeAt(View(*form), path));
    QCOMPARE(form->vl1->Strings(), lines);
    // The grid's first column holds what stands before the first "=", so "Name=Inventory" has to
    // show "Name" there.
    QCOMPARE(GridRows(*form).front().first, lines.front().section('=', 0, 0));
  }

  void gridFollowsKeyboardSelection() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = View(*form);
    ClickProgramNode(view, NodeAt(view, {"Inventory", "frmMain"}));
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=frmMain"));
    // The click opened only the parents of frmMain. As frmMain itself is still collapsed, one step
    // down reaches its next sibling, frmAbout, and not its first control.
    QTest::keyClick(view, Qt::Key_Down);
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=frmAbout"));
    // Back in the structure view, the grid keeps what it shows until a click there.
    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    // Switching views chooses no node, so the lines of the last node chosen stay in the grid.
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=frmAbout"));
  }

  void shownViewFollowsEachRun() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(Captions(View(*form), {}), QStringList{"Inventory"});
    RunOn(*form, "Control.ocx");
    // The top node carries the project's name, GridKit, and not the file's name, Control.ocx.
    QCOMPARE(Captions(View(*form), {}), QStringList{"GridKit"});
    QVERIFY(View(*form)->isVisible());
    // Hidden, it reads nothing until shown again.
    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    RunOn(*form, "Inventory.exe");
    // A run while the view is hidden leaves the model empty: the earlier tree is gone and the new
    // one is built only on the next switch.
    QCOMPARE(View(*form)->model()->rowCount(), 0);
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(Captions(View(*form), {}), QStringList{"Inventory"});
  }

  void exportSymbolsThroughDialog_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("entry");
    // The first value is the format's name as the dialog and kovrel-dump take it, and the second
    // is the caption of the entry in the submenu.
    QTest::newRow("ghidra") << "ghidra"
                            << "Ghidra...";
    QTest::newRow("ida") << "ida"
                         << "IDA...";
    QTest::newRow("r2") << "r2"
                        << "radare2...";
    QTest::newRow("x64dbg") << "x64dbg"
                            << "x64dbg...";
  }

  void exportSymbolsThroughDialog() {
    QFETCH(QString, format);
    QFETCH(QString, entry);
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Code.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    // The pane takes ownership through the unique_ptr. The plain pointer is kept to set answers
    // and read back what was asked, and is valid only as long as the pane keeps this object.
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    QTemporaryDir dir;
    stub->file = dir.filePath("symbols");
    // Started without WaitForCode, although the file has to hold what the code reading found. The
    // export cannot count on the reading being over when the user asks for it.
    ExportFromRoot(View(*form), "Export symbols", entry);
    QCOMPARE(stub->asked, format);
    // Only the part up to the dot is checked, since the four formats share this test and the
    // ending is left open.
    QVERIFY(stub->suggested.startsWith("Code."));
    QCOMPARE(stub->failures, QStringList());

    // What kovrel-dump --symbols writes for the file, the procedures its
    // code reading found and its literals with them.
    QCOMPARE(ReadAll(stub->file), DumpOutput({"--symbols", format, SamplesDir() + "/Code.exe"}));
    // Guards against both outputs lacking the same thing: this name stands for a procedure that
    // the code reading found, so neither side may have skipped the reading.
    QVERIFY(ReadAll(stub->file).contains("sub_00402260"));
  }

  void exportListingThroughDialog() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Code.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    // Cancelled: nothing written, nothing told.
    ExportFromRoot(form->tv1, "Export listing...");
    // The stub's file is still empty, which counts as cancelling. The Program view has not been
    // shown in this test yet, so the export has to work from the structure tree alone.
    QCOMPARE(stub->asked, QStringLiteral("listing"));
    QCOMPARE(stub->suggested, QStringLiteral("Code.lst"));
    QCOMPARE(stub->failures, QStringList());

    QTemporaryDir dir;
    stub->file = dir.filePath("Code.lst");
    ExportFromRoot(form->tv1, "Export listing...");
    QCOMPARE(stub->failures, QStringList());
    // What kovrel-dump --disasm writes for the file.
    QCOMPARE(ReadAll(stub->file), DumpOutput({"--disasm", SamplesDir() + "/Code.exe"}));
    // The file is read as UTF-8, so that the text can be compared with what the listing window
    // copies.
    const QString text = QString::fromUtf8(ReadAll(stub->file));
    // Every procedure, headed as the listing text heads it, in the code's order.
    const QStringList headings = text.split('\n').filter(QRegularExpression("^Procedure "));
    QCOMPARE(headings.size(), 9);  // frmMain 3, modMain 4, clsItem 1, the group 1
    QCOMPARE(headings.front(),
             QStringLiteral(
                 "Procedure frmMain.Form_Load, module frmMain, start 004020E0, end 00402154"));
    // A procedure that belongs to a group of modules names both in its heading and is known by its
    // address, where the first heading has one module and a real name.
    QVERIFY(
        headings.back().startsWith("Procedure sub_00402320, modules modA, modB, start 00402320"));
    // Its lines are those the listing window copies.
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    WaitForCode(*form);
    // Number 0 is the first procedure in the code's order, the same one that headings.front()
    // belongs to. The comparison below depends on that match.
    kovrel::ui::CodeWindow* window = form->ProgramPane1->OpenCode(0);
    QVERIFY(window != nullptr);
    // The window fills its table after it opens. Selecting before that would copy an incomplete
    // listing.
    QTRY_VERIFY(window->Listed());
    window->Table()->selectAll();
    const QString copied = window->SelectedText();
    QVERIFY(copied.contains("user32!mouse_event"));
    // The copied text has to follow directly under its heading, so the file and the window are
    // held to the same columns, spacing and line ends.
    QVERIFY(text.contains(headings.front() + '\n' + copied));
    // A file that cannot be written is told.
    stub->file = dir.filePath("missing/Code.lst");
    // The path runs through a folder that does not exist in dir, so opening the file for writing
    // fails. The failure has to reach the user with the full path in it.
    ExportFromRoot(View(*form), "Export listing...");
    QCOMPARE(stub->failures.size(), 1);
    QVERIFY(stub->failures.front().startsWith("Cannot write " + stub->file));
  }

  void exportFormsThroughDialog() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Stock.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    // Cancelled: nothing written, nothing told.
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    // The folder is still empty here, which is how the stub cancels. Cancelling is not an error
    // and must not raise a message.
    QCOMPARE(stub->failures, QStringList());

    QTemporaryDir dir;
    stub->folder = dir.path();
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    QCOMPARE(stub->failures, QStringList());
    QVERIFY(ReadAll(dir.filePath("frmMain.frm")).startsWith("VERSION 5.00"));
    QVERIFY(ReadAll(dir.filePath("frmAbout.frm")).contains("Begin VB.Form frmAbout"));
    // Again into the same folder: nothing is replaced, and the user is told.
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    // One message for the whole export, not one per file, and it names a form file that is already
    // there.
    QCOMPARE(stub->failures.size(), 1);
    QVERIFY(stub->failures.front().contains("frmMain.frm"));
    // Only the top node offers exports.
    const QRect other =
        form->tv1->visualRect(form->tv1->model()->index(0, 0, form->tv1->model()->index(0, 0)));
    // The rectangle belongs to the first child of the top node. A menu still has to open there,
    // just without the export entry.
    QMenu* menu = RightClickMenu(form->tv1->viewport(), other.center());
    QVERIFY(menu != nullptr);
    QVERIFY(MenuAction(menu, "Export forms as .frm...") == nullptr);
    // No entry was clicked, so the menu is still open and has to be closed by hand before the test
    // ends.
    menu->close();
  }

  void exportProjectAndPicturesThroughDialog() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Stock.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    ExportFromRoot(form->tv1, "Export project...");
    // Both exports of this test ask through the same stub method, ExportFolder, so the title is
    // what shows which one was started.
    QCOMPARE(stub->asked, QStringLiteral("Export project"));
    QCOMPARE(stub->failures, QStringList());  // cancelled: nothing written, nothing told

    QTemporaryDir dir;
    stub->folder = dir.path();
    ExportFromRoot(form->tv1, "Export project...");
    QCOMPARE(stub->failures, QStringList());
    // The project file's lines end in a carriage return and a line feed, and the check covers the
    // first of them.
    QVERIFY(ReadAll(dir.filePath("Stock.vbp")).startsWith("Type=Exe\r\n"));
    QVERIFY(ReadAll(dir.filePath("frmMain.frm")).startsWith("VERSION 5.00"));
    QVERIFY(QFileInfo(dir.filePath("frmMain.frx")).isFile());
    QVERIFY(ReadAll(dir.filePath("export-report.txt")).contains("kovrel export of Stock.exe"));
    ExportFromRoot(form->tv1, "Export project...");
    QCOMPARE(stub->failures.size(), 1);
    // The second export meets the files of the first. The message names the project file as being
    // in the way.
    QVERIFY(stub->failures.front().contains("Stock.vbp"));

    // A fresh folder lets the check below list everything the picture export wrote, with no
    // project files among it.
    QTemporaryDir pictures;
    stub->folder = pictures.path();
    ExportFromRoot(form->tv1, "Export pictures...");
    QCOMPARE(stub->asked, QStringLiteral("Export pictures"));
    QCOMPARE(QDir(pictures.path()).entryList(QDir::Files), QStringList{"frmMain.Icon.bin"});
  }

  // The top node shows the program's own icon where the file has one.
  void topNodeShowsTheProgramsIcon() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Stock.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    kovrel::ui::ProgramModel* model = View(*form)->Model();
    // Remembered before the model is rebuilt, as the icon that has to come back when a program's
    // own icon cannot be read.
    const QIcon pictogram = qvariant_cast<QIcon>(model->data(model->Root(), Qt::DecorationRole));
    QImage image(16, 16, QImage::Format_ARGB32);
    // A plain red picture is easy to tell from the pictogram by a single pixel in its middle.
    image.fill(Qt::red);
    QByteArray ico;
    QBuffer buffer(&ico);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "ICO"));
    kovrel::ProgramDescription program;
    program.project.name = "Iconic";
    // Here the third argument is the icon file's bytes, where the other tests pass the code index.
    model->Build(program, {}, std::vector<std::uint8_t>(ico.begin(), ico.end()));
    const QIcon shown = qvariant_cast<QIcon>(model->data(model->Root(), Qt::DecorationRole));
    QVERIFY(!model->ProgramIcon().isNull());
    QCOMPARE(shown.pixmap(16, 16).toImage().pixel(8, 8), QColor(Qt::red).rgb());
    model->Build(program, {}, std::vector<std::uint8_t>{1, 2, 3});
    QVERIFY2(model->ProgramIcon().isNull(), "an unreadable icon leaves the pictogram");
    // Equal cache keys mean the very same icon and not just one that looks alike, so the fallback
    // is the shared pictogram.
    QCOMPARE(qvariant_cast<QIcon>(model->data(model->Root(), Qt::DecorationRole)).cacheKey(),
             pictogram.cacheKey());
  }

  void exportWithoutLayoutsTellsWhy() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    // A folder is given so that the export is not taken as cancelled. The one reason left for the
    // message is that the file has no form layouts.
    stub->folder = QDir::tempPath();
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    QCOMPARE(stub->failures, QStringList{"The file keeps no form layout to export."});
  }

  void codeNodesOnGeneratedSample_data() {
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QStringList>("children");
    const QString load = "Form_Load at 004020E0";
    QTest::newRow("top") << QStringList{"Clicker"} << QStringList{"Declares",
                                                                  "frmMain",
                                                                  "modMain",
                                                                  "clsItem",
                                                                  "modA",
                                                                  "modB",
                                                                  "Procedures of modA or modB",
                                                                  "Strings",
                                                                  "Imports"};
    QTest::newRow("handler's procedure")
        << QStringList{"Clicker", "frmMain", "Procedures", load} << QStringList{"Calls", "Strings"};
    // A target called from several places is one entry with the number of sites behind it, as in
    // "(2 calls)". Targets in the program stand by their bare name here, whereas lists of callers
    // put the module in front.
    QTest::newRow("its calls, each target once")
        << QStringList{"Clicker", "frmMain", "Procedures", load, "Calls"}
        << QStringList{"MSVBVM60!rtcMsgBox (1 call)",
                       "MSVBVM60!__vbaFreeStr (2 calls)",
                       "user32!mouse_event (1 call)",
                       "sub_00402260 (1 call)",
                       "Total (1 call)",
                       "MSVBVM60!__vbaHresultCheckObj (1 call)",
                       "MSVBVM60!__vbaOnError (1 call)"};
    QTest::newRow("its strings") << QStringList{"Clicker", "frmMain", "Procedures", load, "Strings"}
                                 << QStringList{"\"Hello\""};
    // The path shows each backslash doubled, and the C++ source doubles it once more, so four in
    // the code stand for one in the literal. Letters outside ASCII are shown as they are.
    QTest::newRow("strings escaped")
        << QStringList{"Clicker", "frmMain", "Procedures", "cmdGo_Click at 00402160", "Strings"}
        << QStringList{"\"C:\\\\temp\\\\log.txt\"", "\"Über ✓\"", "\"zero\""};
    QTest::newRow("called by") << QStringList{"Clicker", "frmMain", "Procedures",
                                              "Total at 004021E0", "Called by"}
                               << QStringList{"frmMain.Form_Load at 004020E0"};
    QTest::newRow("found in a standard module")
        << QStringList{"Clicker", "modMain", "Procedures"}
        << QStringList{"Main at 00402230", "sub_00402260 at 00402260", "sub_00402290 at 00402290",
                       "sub_004022C0 at 004022C0"};
    // A procedure that may belong to either of two modules goes under neither of them. It gets a
    // group of its own that names both.
    QTest::newRow("found in a group of modules")
        << QStringList{"Clicker", "Procedures of modA or modB"}
        << QStringList{"sub_00402320 at 00402320"};
    QTest::newRow("an import's callers")
        << QStringList{"Clicker", "Imports", "MSVBVM60!rtcMsgBox"}
        << QStringList{"frmMain.Form_Load at 004020E0 (1 call)",
                       "modMain.sub_00402260 at 00402260 (1 call)"};
  }

  void codeNodesOnGeneratedSample() {
    QFETCH(QStringList, path);
    QFETCH(QStringList, children);
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Code.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    WaitForCode(*form);
    // ExpandedNode and not NodeAt, because nodes below a procedure or a group are made only when
    // their parent is expanded.
    const QModelIndex node = ExpandedNode(View(*form), path);
    QVERIFY(node.isValid());
    // The node's own children are made by this expansion, so reading the captions before it could
    // give an empty list.
    View(*form)->expand(node);
    QCOMPARE(Captions(View(*form), node), children);
  }

  void codeArrivingKeepsWhatIsOpenAndChosen() {
    auto form = OpenWindow(SamplesDir());
    // The code is read once the test lets it.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    // Let go however the test ends, or closing the window would wait for ever.
    struct Release {
      // A shared pointer, because the reader below holds the flag as well and may still be polling
      // it. The struct is declared after form, so it is destroyed first and lets the reading go
      // before the window closes.
      std::shared_ptr<std::atomic<bool>> hold;
      ~Release() { hold->store(false); }
    } release{hold};
    form->ProgramPane1->SetCodeReader([hold](std::string_view path,
                                             const kovrel::AnalyzeOptions& options,
                                             const kovrel::ProgramDescription& program) {
      while (hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return kovrel::ReadCode(path, options, program);
    });
    RunOn(*form, "Code.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = View(*form);
    // The description is there at once, the code not yet.
    QVERIFY(!form->ProgramPane1->CodeRead());
    // The view already works from the description while the code is held back, so nodes can be
    // opened and chosen before the reading is done.
    const QModelIndex procedures = ExpandedNode(view, {"Clicker", "frmMain", "Procedures"});
    view->expand(procedures);
    ClickProgramNode(view,
                     ExpandedNode(view, {"Clicker", "frmMain", "Procedures", "Total at 004021E0"}));
    // The short list a located procedure has without its code: name, index, address, offset and
    // kind. End, size, calls and callers are still to come.
    QCOMPARE(form->vl1->Strings(), (QStringList{"Name=Total", "Index=2", "Address=004021E0",
                                                "Offset=21E0", "Code=native"}));
    QVERIFY(!Captions(view, NodeAt(view, {"Clicker"})).contains("Strings"));
    hold->store(false);
    WaitForCode(*form);
    // The same nodes open and chosen, now with the code's lines and nodes.
    QVERIFY(view->isExpanded(NodeAt(view, {"Clicker", "frmMain", "Procedures"})));
    // The path is looked up anew, as the arrival of the code may have changed the rows. The
    // current node has to be the one now found there.
    QCOMPARE(view->currentIndex(),
             NodeAt(view, {"Clicker", "frmMain", "Procedures", "Total at 004021E0"}));
    // The grid is refreshed without another click: the one caller is Form_Load.
    QVERIFY(form->vl1->Strings().contains("Called by=1"));
    QVERIFY(Captions(view, NodeAt(view, {"Clicker"})).contains("Strings"));
    // A run meanwhile drops a reading under way.
    hold->store(true);
    RunOn(*form, "Code.exe");
    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    // Switching away and back must neither wait for the held reading nor count it as done.
    QVERIFY(!form->ProgramPane1->CodeRead());
    // Another thread has to let go, because this one is inside RunOn by then. If the run waits for
    // the reading under way to end, nothing else could release it and the test would hang.
    std::thread letGo([hold] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hold->store(false);
    });
    RunOn(*form, "Inventory.exe");
    // A std::thread that is still joinable when destroyed ends the process, so it is joined before
    // any check that could leave the test.
    letGo.join();
    WaitForCode(*form);
    // The reading that was dropped must not put the tree of Code.exe back after the new run.
    QCOMPARE(Captions(view, {}), QStringList{"Inventory"});
  }

  void codeNodesOfHandBuiltProgram_data() {
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QStringList>("children");
    const QString ok = "cmdOK_Click at 00401000";
    // The caption is 60 characters long, counting both quotes and the ellipsis: 28 characters of
    // the literal before the cut and 29 after it. The tab counts as two there, since it is shown
    // as a backslash and a t.
    const QString cut = "\"The quick brown fox jumps ov…en again over the lazy cat\\t!\"";
    QTest::newRow("top") << QStringList{"Clicker"}
                         << QStringList{"frmMain",
                                        "modMain",
                                        "modA",
                                        "modB",
                                        "clsPcode",
                                        "Procedures of modA or modB",
                                        "Procedures not placed in a module",
                                        "Strings",
                                        "Imports"};
    QTest::newRow("procedure") << QStringList{"Clicker", "frmMain", "Procedures", ok}
                               << QStringList{"Calls", "Strings"};
    // Four call sites make three entries: the two calls of mouse_event are joined, and the order
    // is the one in which the targets are listed for the procedure.
    QTest::newRow("calls, each target once")
        << QStringList{"Clicker", "frmMain", "Procedures", ok, "Calls"}
        << QStringList{"user32!mouse_event (2 calls)", "MSVBVM60!rtcShell (1 call)",
                       "Helper (1 call)"};
    QTest::newRow("strings, escaped and cut")
        << QStringList{"Clicker", "frmMain", "Procedures", ok, "Strings"}
        << QStringList{"\"notepad.exe\"", cut};
    QTest::newRow("called by") << QStringList{"Clicker", "frmMain", "Procedures",
                                              "Helper at 00401100", "Called by"}
                               << QStringList{"frmMain.cmdOK_Click at 00401000"};
    QTest::newRow("discovered, in its module") << QStringList{"Clicker", "modMain", "Procedures"}
                                               << QStringList{"sub_00401200 at 00401200"};
    QTest::newRow("group of modules") << QStringList{"Clicker", "Procedures of modA or modB"}
                                      << QStringList{"sub_00401300 at 00401300"};
    QTest::newRow("no module") << QStringList{"Clicker", "Procedures not placed in a module"}
                               << QStringList{"sub_00401400 at 00401400"};
    // A procedure that calls itself is listed among its own callers.
    QTest::newRow("calling itself") << QStringList{"Clicker", "Procedures not placed in a module",
                                                   "sub_00401400 at 00401400", "Called by"}
                                    << QStringList{"sub_00401400 at 00401400"};
    // Two procedures use "notepad.exe", yet the program's list has it once. The next row finds
    // both users below it.
    QTest::newRow("program's strings")
        << QStringList{"Clicker", "Strings"} << QStringList{"\"notepad.exe\"", cut};
    QTest::newRow("a literal's users")
        << QStringList{"Clicker", "Strings", "\"notepad.exe\""}
        << QStringList{"frmMain.cmdOK_Click at 00401000", "frmMain.Helper at 00401100"};
    QTest::newRow("imports") << QStringList{"Clicker", "Imports"}
                             << QStringList{"user32!mouse_event", "MSVBVM60!rtcShell"};
    QTest::newRow("an import's callers")
        << QStringList{"Clicker", "Imports", "user32!mouse_event"}
        << QStringList{"frmMain.cmdOK_Click at 00401000 (2 calls)"};
    // P-code procedures get the same kind of caption as native ones.
    QTest::newRow("P-code procedure")
        << QStringList{"Clicker", "clsPcode", "Procedures"} << QStringList{"Run at 00402000"};
  }

  void codeNodesOfHandBuiltProgram() {
    QFETCH(QStringList, path);
    QFETCH(QStringList, children);
    const HandBuiltProgram built = HandBuilt();
    ProgramView view;
    view.Model()->Build(built.program, {}, built.index);
    const QModelIndex node = ExpandedNode(&view, path);
    QVERIFY(node.isValid());
    // Made only when first expanded.
    if (view.Model()->canFetchMore(node)) {
      // Until it is fetched, a node has no rows but still says that it has children. Without that
      // the tree would draw no expand button and the rows could never be asked for.
      QCOMPARE(view.model()->rowCount(node), 0);
      QVERIFY(view.model()->hasChildren(node));
    }
    view.expand(node);
    QCOMPARE(Captions(&view, node), children);
    // Nothing more comes of a second expansion.
    view.collapse(node);
    view.expand(node);
    // The rows are fetched once. A second fetch that added them again would double this count.
    QCOMPARE(view.model()->rowCount(node), children.size());
  }

  void codeNodeLines_data() {
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<QStringList>("lines");
    const QString ok = "cmdOK_Click at 00401000";
    // 004010A0 less 00401000 is A0 hex, hence Size=160. The four sites are two calls of
    // mouse_event and one each of rtcShell and Helper. The Touches line is missing altogether from
    // the next row, whose procedure calls nothing.
    QTest::newRow("procedure with code")
        << QStringList{"Clicker", "frmMain", "Procedures", ok}
        << QStringList{"Name=cmdOK_Click", "Address=00401000",
                       "Offset=1000",      "Code=native",
                       "End=004010A0",     "Size=160",
                       "Instructions=40",  "Calls=3 targets, 4 sites",
                       "Strings=2",        "Called by=0",
                       "Touches=processes"};
    // The "Found" line marks a procedure that comes from the code reading and has no name of its
    // own, only one made from its address.
    QTest::newRow("discovered")
        << QStringList{"Clicker", "modMain", "Procedures", "sub_00401200 at 00401200"}
        << QStringList{
               "Name=sub_00401200",         "Address=00401200", "Offset=1200", "Code=native",
               "Found=by the code reading", "End=00401220",     "Size=32",     "Instructions=8",
               "Calls=0 targets, 0 sites",  "Strings=0",        "Called by=0"};
    // "At" lists the call sites in one line with a space between them, as many as "Calls" says.
    // For a call of a procedure, its address takes the place of the library and function lines.
    QTest::newRow("call")
        << QStringList{"Clicker", "frmMain", "Procedures",
                       ok,        "Calls",   "user32!mouse_event (2 calls)"}
        << QStringList{"Target=user32!mouse_event", "Kind=declare", "Library=user32",
                       "Function=mouse_event",      "Calls=2",      "At=00401010 00401020"};
    QTest::newRow("call of a procedure")
        << QStringList{"Clicker", "frmMain", "Procedures", ok, "Calls", "Helper (1 call)"}
        << QStringList{"Target=Helper", "Kind=procedure", "Address=00401100", "Calls=1",
                       "At=00401040"};
    QTest::newRow("cut string, whole in the grid")
        << QStringList{"Clicker",
                       "frmMain",
                       "Procedures",
                       ok,
                       "Strings",
                       "\"The quick brown fox jumps ov…en again over the lazy cat\\t!\""}
        << QStringList{
               "Text=\"The quick brown fox jumps over the lazy dog, and then again over "
               "the lazy cat\\t!\"",
               "Address=00403100"};
    // "Used by" counts the procedures that hold the literal: cmdOK_Click and Helper.
    QTest::newRow("program's literal")
        << QStringList{"Clicker", "Strings", "\"notepad.exe\""}
        << QStringList{"Text=\"notepad.exe\"", "Address=00403000", "Used by=2"};
    QTest::newRow("import") << QStringList{"Clicker", "Imports", "MSVBVM60!rtcShell"}
                            << QStringList{"Function=MSVBVM60!rtcShell", "Kind=import",
                                           "Called by=1", "Calls=1"};
    QTest::newRow("group") << QStringList{"Clicker", "Imports"} << QStringList{"Count=2"};
  }

  void codeNodeLines() {
    QFETCH(QStringList, path);
    QFETCH(QStringList, lines);
    const HandBuiltProgram built = HandBuilt();
    ProgramView view;
    view.Model()->Build(built.program, {}, built.index);
    QSignalSpy chosen(&view, &ProgramView::nodeChosen);
    const QModelIndex node = ExpandedNode(&view, path);
    QVERIFY(node.isValid());
    // Set from code, with no click and with the view never shown: the change of the current node
    // alone has to emit the signal, and exactly once.
    view.setCurrentIndex(node);
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.front().front().toStringList(), lines);
    // A cut caption shows whole on hover; a whole one needs no tip.
    const QString tip = node.data(Qt::ToolTipRole).toString();
    // 0x2026 is the ellipsis that marks a cut caption. mid(5) drops the five characters of
    // "Text=", so the tip is the quoted literal in full. Other nodes must give an empty tip.
    if (lines.front().startsWith("Text=") && node.data().toString().contains(QChar(0x2026)))
      QCOMPARE(tip, lines.front().mid(5));
    else
      QVERIFY(tip.isEmpty());
  }

  void enterOpensTheCodeANodeLeadsTo_data() {
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<int>("address");  // 0: opens nothing
    const QString ok = "cmdOK_Click at 00401000";
    QTest::newRow("procedure") << QStringList{"Clicker", "frmMain", "Procedures", ok} << 0x401000;
    QTest::newRow("handler") << QStringList{"Clicker", "frmMain", "cmdOK (CommandButton)",
                                            "Click at 00401000"}
                             << 0x401000;
    QTest::newRow("call of a procedure")
        << QStringList{"Clicker", "frmMain", "Procedures", ok, "Calls", "Helper (1 call)"}
        << 0x401100;
    // A node under "Called by" leads to the caller: below Helper at 00401100 it opens 00401000.
    QTest::newRow("caller") << QStringList{"Clicker",    "frmMain",
                                           "Procedures", "Helper at 00401100",
                                           "Called by",  "frmMain.cmdOK_Click at 00401000"}
                            << 0x401000;
    QTest::newRow("literal's user")
        << QStringList{"Clicker", "Strings", "\"notepad.exe\"", "frmMain.Helper at 00401100"}
        << 0x401100;
    QTest::newRow("discovered") << QStringList{"Clicker", "Procedures not placed in a module",
                                               "sub_00401400 at 00401400"}
                                << 0x401400;
    // An API has no code in this program, so neither its call nor its import can open a listing.
    // The same goes for a module, which is not a procedure.
    QTest::newRow("API call") << QStringList{"Clicker", "frmMain", "Procedures",
                                             ok,        "Calls",   "user32!mouse_event (2 calls)"}
                              << 0;
    QTest::newRow("import") << QStringList{"Clicker", "Imports", "user32!mouse_event"} << 0;
    QTest::newRow("module") << QStringList{"Clicker", "frmMain"} << 0;
  }

  void enterOpensTheCodeANodeLeadsTo() {
    QFETCH(QStringList, path);
    QFETCH(int, address);
    const HandBuiltProgram built = HandBuilt();
    ProgramView view;
    view.Model()->Build(built.program, {}, built.index);
    view.resize(640, 480);
    view.show();
    // The view has to be shown and laid out, since the double-click further down needs the node's
    // real place on the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy opened(&view, &ProgramView::codeOpened);
    const QModelIndex node = ExpandedNode(&view, path);
    QVERIFY(node.isValid());
    // Return acts on the current node, so the node has to be made current and brought into sight
    // first.
    view.Reveal(node);
    QTest::keyClick(&view, Qt::Key_Return);
    if (address == 0) {
      QCOMPARE(opened.count(), 0);
    } else {
      QCOMPARE(opened.count(), 1);
      // The signal carries the procedure's number in the code index and not its address, so the
      // table's address is turned into that number for the comparison.
      QCOMPARE(opened.front().front().toInt(), built.index->At(std::uint32_t(address)));
    }
    // A double-click does the same.
    opened.clear();
    DoubleClick(view.viewport(), view.visualRect(node).center());
    // The spy was cleared, so this counts the double-click alone. It has to open the code once,
    // not once for each press of the button.
    QCOMPARE(opened.count(), address == 0 ? 0 : 1);
  }

  void fileThatIsNotVbShowsWhy() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "NotVb.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = View(*form);
    // A top node is there even without a project, with a caption in brackets in place of a name.
    // It gives the Problems group a place in the tree, so the user sees a reason and not an empty
    // view.
    QCOMPARE(Captions(view, {}), QStringList{"(no project)"});
    const QModelIndex problems = NodeAt(view, {"(no project)", "Problems"});
    QVERIFY(problems.isValid());
    QCOMPARE(view->model()->rowCount(problems), 1);
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_ProgramView)
#include "tst_programview.moc"
