// The Program view: switching to it and back with the keys and the mouse,
// the tree it builds from the program's description, and the lines it puts
// in the grid. Drives the real window with mouse and key events, offscreen.
#include <QBuffer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "Application.h"
#include "ExportDialogs.h"
#include "ProgramIcons.h"
#include "ProgramView.h"
#include "WindowSupport.h"
#include "kovrel/formats/SymbolOutput.h"

using namespace kovrel::uitest;
using kovrel::ui::Pictogram;
using kovrel::ui::ProgramView;

namespace {

ProgramView* View(const TForm1& form) {
  return form.ProgramPane1->View();
}

/// The node reached from the top by captions; invalid when a step is missing.
QModelIndex NodeAt(const ProgramView* view, const QStringList& path) {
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
  QStringList captions;
  for (int row = 0; row < view->model()->rowCount(parent); ++row)
    captions.append(view->model()->index(row, 0, parent).data().toString());
  return captions;
}

/// Opens the node's parents with their expand buttons and clicks its caption.
void ClickProgramNode(ProgramView* view, const QModelIndex& index) {
  QVERIFY(index.isValid());
  for (QModelIndex up = index.parent(); up.isValid(); up = up.parent()) view->expand(up);
  view->scrollTo(index);
  const QRect rect = view->visualRect(index);
  QVERIFY(rect.isValid());
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, rect.center());
}

QImage Picture(const QIcon& icon) {
  return icon.pixmap(16, 16).toImage();
}

struct Places {
  QRect tree, splitter, grid, log;
  QSize window;
  bool operator==(const Places&) const = default;
};

Places PlacesOf(const TForm1& form) {
  return {form.tv1->geometry(), form.Splitter2->geometry(), form.vl1->geometry(),
          form.Memo1->geometry(), form.size()};
}

/// Answers the export dialogs as a user would, and keeps what it was told.
struct StubDialogs final : kovrel::ui::ExportDialogs {
  QString file, folder, asked, suggested;
  QStringList failures;
  QString SymbolsFile(QWidget*, const QString& format, const QString& suggestion) override {
    asked = format;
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
  QMenu* menu = RightClickMenu(tree->viewport(), root.center());
  QVERIFY(menu != nullptr);
  if (sub.isEmpty()) {
    ClickMenuAction(menu, entry);
    return;
  }
  QAction* open = MenuAction(menu, entry);
  QVERIFY(open != nullptr && open->menu() != nullptr);
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(open).center());
  QVERIFY(QTest::qWaitFor([open] { return open->menu()->isVisible(); }, 2000));
  ClickMenuAction(open->menu(), sub);
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

}  // namespace

class tst_ProgramView : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Inventory.exe").isFile(), "samples not built");
  }

  void structureViewStaysUntilAskedAndNothingIsDescribed() {
    auto form = OpenWindow(SamplesDir());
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
    kovrel::vcl::AlignControls(form->Panel4);
    const Places before = PlacesOf(*form);

    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QVERIFY(View(*form)->isVisible());
    QVERIFY(form->tv1->isHidden());
    QCOMPARE(View(*form)->geometry(), before.tree);
    QCOMPARE(form->Splitter2->geometry(), before.splitter);
    QCOMPARE(form->vl1->geometry(), before.grid);
    QCOMPARE(form->Memo1->geometry(), before.log);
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
    QVERIFY(MenuAction(menu, "Structure")->isChecked());
    QVERIFY(!MenuAction(menu, "Program")->isChecked());
    QCOMPARE(MenuAction(menu, "Program")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_2));
    ClickMenuAction(menu, "Program");
    QVERIFY(View(*form)->isVisible());
    QCOMPARE(View(*form)->geometry(), before.tree);

    // On empty space of the Program view too.
    const QPoint empty(View(*form)->viewport()->width() / 2, View(*form)->viewport()->height() - 4);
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
    QVERIFY(view->isExpanded(root));
    QCOMPARE(Captions(view, root),
             (QStringList{"Declares", "frmMain", "frmAbout", "modMain", "clsItem"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "Declares"})),
             (QStringList{"GetTickCount (kernel32)", "MessageBeep (user32)"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "frmMain"})),
             (QStringList{"cmdOK (CommandButton)", "cmdCancel (CommandButton)", "lblTitle (Label)",
                          "txtName (TextBox)", "cboKind (ComboBox)", "lstItems (ListBox)",
                          "tmrRefresh (Timer)", "Form (Form)", "Procedures"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "frmMain", "txtName (TextBox)"})),
             (QStringList{"Change at 00402C50", "GotFocus at 00402C70"}));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "frmMain", "Form (Form)"})),
             (QStringList{"Load at 00402CF0", "Unload at 00402D10"}));
    // Located code in address order, then the kept names of what is not located.
    const QStringList mainProcedures =
        Captions(view, NodeAt(view, {"Inventory", "frmMain", "Procedures"}));
    QCOMPARE(mainProcedures.size(), 10);
    QCOMPARE(mainProcedures.front(), QStringLiteral("cmdOK_Click at 00402C10"));
    QCOMPARE(mainProcedures.back(), QStringLiteral("RefreshList"));
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "clsItem", "Procedures"})),
             (QStringList{"Class_Initialize at 00402D70", "Price", "Price", "Describe"}));
    // A standard module keeps no procedure names.
    QCOMPARE(Captions(view, NodeAt(view, {"Inventory", "modMain"})), QStringList());

    // Each control by its own class's picture.
    const auto pictureIs = [&](const QStringList& path, Pictogram pictogram) {
      const QModelIndex index = NodeAt(view, path);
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
    QTest::newRow("intrinsic") << "Frame" << int(Pictogram::kFrame);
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
    for (int p = 0; p < kovrel::ui::kPictogramCount; ++p) {
      const QImage image = Picture(kovrel::ui::PictogramIcon(Pictogram(p)));
      QVERIFY2(!image.isNull(), qPrintable(QString::number(p)));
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
    QTest::newRow("declare") << QStringList{"Inventory", "Declares", "MessageBeep (user32)"}
                             << QStringList{"Library=user32", "Function=MessageBeep"};
    QTest::newRow("form") << QStringList{"Inventory", "frmMain"}
                          << QStringList{"Name=frmMain", "Kind=form", "Procedures=9", "Controls=8"};
    QTest::newRow("control") << QStringList{"Inventory", "frmMain", "txtName (TextBox)"}
                             << QStringList{"Name=txtName", "Type=TextBox", "Change=00402C50",
                                            "GotFocus=00402C70"};
    QTest::newRow("handler") << QStringList{"Inventory", "frmAbout", "Form (Form)",
                                            "Load at 00402D50"}
                             << QStringList{"Event=Load",          "Control=Form",
                                            "Procedure=Form_Load", "Address=00402D50",
                                            "Offset=2D50",         "Thunk offset=1C1C"};
    QTest::newRow("located procedure")
        << QStringList{"Inventory", "frmAbout", "Procedures", "cmdClose_Click at 00402D30"}
        << QStringList{"Name=cmdClose_Click", "Address=00402D30", "Offset=2D30", "Code=native"};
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
    QCOMPARE(GridRows(*form), kBlankRow);
    ClickProgramNode(View(*form), NodeAt(View(*form), path));
    QCOMPARE(form->vl1->Strings(), lines);
    QCOMPARE(GridRows(*form).front().first, lines.front().section('=', 0, 0));
  }

  void gridFollowsKeyboardSelection() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = View(*form);
    ClickProgramNode(view, NodeAt(view, {"Inventory", "frmMain"}));
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=frmMain"));
    QTest::keyClick(view, Qt::Key_Down);
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=frmAbout"));
    // Back in the structure view, the grid keeps what it shows until a click there.
    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=frmAbout"));
  }

  void shownViewFollowsEachRun() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(Captions(View(*form), {}), QStringList{"Inventory"});
    RunOn(*form, "Control.ocx");
    QCOMPARE(Captions(View(*form), {}), QStringList{"GridKit"});
    QVERIFY(View(*form)->isVisible());
    // Hidden, it reads nothing until shown again.
    QTest::keyClick(form.get(), Qt::Key_1, Qt::ControlModifier);
    RunOn(*form, "Inventory.exe");
    QCOMPARE(View(*form)->model()->rowCount(), 0);
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(Captions(View(*form), {}), QStringList{"Inventory"});
  }

  void exportSymbolsThroughDialog_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("entry");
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
    RunOn(*form, "Ledger.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    QTemporaryDir dir;
    stub->file = dir.filePath("symbols");
    ExportFromRoot(View(*form), "Export symbols", entry);
    QCOMPARE(stub->asked, format);
    QVERIFY(stub->suggested.startsWith("Ledger."));
    QCOMPARE(stub->failures, QStringList());

    // The command line's own writer, on the same description.
    const std::string path = (SamplesDir() + "/Ledger.exe").toStdString();
    const kovrel::ProgramDescription program =
        kovrel::DescribeProgram(path, {}, kovrel::CodeReading::kLocate);
    std::ostringstream expected;
    const auto* writer = kovrel::formats::FindSymbolFormat(format.toStdString());
    writer->write(expected, kovrel::formats::ProgramSymbols(program),
                  {"Ledger.exe", program.imageBase});
    QVERIFY(!expected.str().empty());
    QCOMPARE(ReadAll(stub->file), QByteArray::fromStdString(expected.str()));
  }

  void exportFormsThroughDialog() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Stock.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    // Cancelled: nothing written, nothing told.
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    QCOMPARE(stub->failures, QStringList());

    QTemporaryDir dir;
    stub->folder = dir.path();
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    QCOMPARE(stub->failures, QStringList());
    QVERIFY(ReadAll(dir.filePath("frmMain.frm")).startsWith("VERSION 5.00"));
    QVERIFY(ReadAll(dir.filePath("frmAbout.frm")).contains("Begin VB.Form frmAbout"));
    // Again into the same folder: nothing is replaced, and the user is told.
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    QCOMPARE(stub->failures.size(), 1);
    QVERIFY(stub->failures.front().contains("frmMain.frm"));
    // Only the top node offers exports.
    const QRect other =
        form->tv1->visualRect(form->tv1->model()->index(0, 0, form->tv1->model()->index(0, 0)));
    QMenu* menu = RightClickMenu(form->tv1->viewport(), other.center());
    QVERIFY(menu != nullptr);
    QVERIFY(MenuAction(menu, "Export forms as .frm...") == nullptr);
    menu->close();
  }

  void exportProjectAndPicturesThroughDialog() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Stock.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    ExportFromRoot(form->tv1, "Export project...");
    QCOMPARE(stub->asked, QStringLiteral("Export project"));
    QCOMPARE(stub->failures, QStringList());  // cancelled: nothing written, nothing told

    QTemporaryDir dir;
    stub->folder = dir.path();
    ExportFromRoot(form->tv1, "Export project...");
    QCOMPARE(stub->failures, QStringList());
    QVERIFY(ReadAll(dir.filePath("Stock.vbp")).startsWith("Type=Exe\r\n"));
    QVERIFY(ReadAll(dir.filePath("frmMain.frm")).startsWith("VERSION 5.00"));
    QVERIFY(QFileInfo(dir.filePath("frmMain.frx")).isFile());
    QVERIFY(ReadAll(dir.filePath("export-report.txt")).contains("kovrel export of Stock.exe"));
    ExportFromRoot(form->tv1, "Export project...");
    QCOMPARE(stub->failures.size(), 1);
    QVERIFY(stub->failures.front().contains("Stock.vbp"));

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
    const QIcon pictogram = qvariant_cast<QIcon>(model->data(model->Root(), Qt::DecorationRole));
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray ico;
    QBuffer buffer(&ico);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(image.save(&buffer, "ICO"));
    kovrel::ProgramDescription program;
    program.project.name = "Iconic";
    model->Build(program, {}, std::vector<std::uint8_t>(ico.begin(), ico.end()));
    const QIcon shown = qvariant_cast<QIcon>(model->data(model->Root(), Qt::DecorationRole));
    QVERIFY(!model->ProgramIcon().isNull());
    QCOMPARE(shown.pixmap(16, 16).toImage().pixel(8, 8), QColor(Qt::red).rgb());
    model->Build(program, {}, std::vector<std::uint8_t>{1, 2, 3});
    QVERIFY2(model->ProgramIcon().isNull(), "an unreadable icon leaves the pictogram");
    QCOMPARE(qvariant_cast<QIcon>(model->data(model->Root(), Qt::DecorationRole)).cacheKey(),
             pictogram.cacheKey());
  }

  void exportWithoutLayoutsTellsWhy() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    stub->folder = QDir::tempPath();
    ExportFromRoot(form->tv1, "Export forms as .frm...");
    QCOMPARE(stub->failures, QStringList{"The file keeps no form layout to export."});
  }

  void fileThatIsNotVbShowsWhy() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "NotVb.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = View(*form);
    QCOMPARE(Captions(view, {}), QStringList{"(no project)"});
    const QModelIndex problems = NodeAt(view, {"(no project)", "Problems"});
    QVERIFY(problems.isValid());
    QCOMPARE(view->model()->rowCount(problems), 1);
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_ProgramView)
#include "tst_programview.moc"
