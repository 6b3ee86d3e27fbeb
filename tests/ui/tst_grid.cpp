// The property view: the rows a click shows, editing, and the key column.
// Drives the real window with mouse and key events, offscreen.
#include <QDir>
#include <QFontInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QSet>
#include <string>
#include <string_view>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

namespace {

// Every key the engine writes into a property line. A key the engine gains
// goes here; everyEngineKeyIsListed fails until it does.
const QStringList kEngineKeys = {
    "Name", "Type", "startOfCode", "endOfCode", "startOfData", "OnClickEvent", "OnOverEvent",
};

/// Keeps the key of every property line a run writes.
class KeySink final : public kovrel::ResultSink {
 public:
  // A set, so a key that many lines or several samples write counts once. That lets its size be
  // compared with the length of kEngineKeys.
  QSet<QString> keys;

  void LogLine(std::string_view) override {}
  void ClearResults() override {}
  void ClearPropertyView() override {}
  // The sink builds no tree, so roots and children alike get the fixed handle 1. The overrides
  // that receive it ignore the node.
  kovrel::ResultNode AddRootNode(std::string_view) override { return kovrel::ResultNode{1}; }
  kovrel::ResultNode AddChildNode(kovrel::ResultNode, std::string_view) override {
    return kovrel::ResultNode{1};
  }
  void SetNodeImage(kovrel::ResultNode, int) override {}
  void AttachPropertyList(kovrel::ResultNode) override {}
  void AddProperty(kovrel::ResultNode, std::string_view line) override {
    // Cuts at the first equals sign, so "A=b=c" gives "A". Without one, find returns npos and the
    // whole line becomes the key, which the list check then reports.
    const std::string_view key = line.substr(0, line.find('='));
    // The size is passed along because a string_view is not null-terminated; the key ends in the
    // middle of the engine's line.
    keys.insert(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
  }
  void ExpandNode(kovrel::ResultNode) override {}
};

// The point is in viewport coordinates, as visualItemRect returns them. The cell must already hold
// an item, and its row must be in view.
QPoint CellCentre(const QTableWidget* grid, int row, int column) {
  return grid->visualItemRect(grid->item(row, column)).center();
}

}  // namespace

class tst_Grid : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before the other slots and skips them if it fails, so absent samples give
  // one clear message.
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  void clickShowsFormAndControlRows() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    TTreeNode* root = form->tv1->topLevelItem(0);
    ClickNode(*form, Child(root, "frmAbout"));
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmAbout"}, {"Type", "Form"}}));

    // txtName has no row on screen until its parent is open, so the test opens frmMain with the
    // mouse first.
    TTreeNode* main = Child(root, "frmMain");
    ClickExpandButton(*form, main);
    QVERIFY(main->isExpanded());
    ClickNode(*form, Child(main, "txtName"));
    // The expected addresses come from the fixture's project description, not from literals. The
    // index 3 depends on the order of controls there, so the name is checked before the addresses
    // are used.
    const fx::ControlDesc control = fx::RealisticProject().modules[0].controls[3];
    QCOMPARE(control.name, std::string("txtName"));
    // The grid shows a handler as its distance from the image base. The subtraction is unsigned,
    // so the address must not lie below the base.
    const auto hex = [](std::uint32_t address) {
      return QString::fromStdString(kovrel::HexText(address - kovrel::FixedImageBase));
    };
    QCOMPARE(GridRows(*form), Rows({{"Name", "txtName"},
                                    {"Type", "TextBox"},
                                    {"OnClickEvent", hex(control.onClick)},
                                    {"OnOverEvent", hex(control.onOver)}}));
    QCOMPARE(form->vl1->rowHeight(0), 18);
  }

  // Editing changes the view's own list, while the tree node keeps the lines it was given. The
  // second click on the node shows this, because it loads the original value again.
  void editedValueIsNotWrittenBack() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    // QApplication::focusWidget returns null while no window of the application is active, and the
    // editor is found through it below.
    QApplication::setActiveWindow(form.get());
    TTreeNode* about = Child(form->tv1->topLevelItem(0), "frmAbout");
    ClickNode(*form, about);

    QTableWidgetItem* value = form->vl1->item(0, 1);
    // One click on a value must open its editor and give it the focus; there is no double click or
    // F2 here.
    QTest::mouseClick(form->vl1->viewport(), Qt::LeftButton, {},
                      form->vl1->visualItemRect(value).center());
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor != nullptr);
    // Selects the old text, so that typing replaces "frmAbout" instead of adding to it.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "Changed");
    QTest::keyClick(editor, Qt::Key_Return);
    // Polls instead of comparing once, since the delegate may commit the text only after control
    // returns to the event loop.
    QTRY_COMPARE(form->vl1->Strings(), QStringList({"Name=Changed", "Type=Form"}));
    QCOMPARE(about->Lines(), QStringList({"Name=frmAbout", "Type=Form"}));

    ClickNode(*form, about);
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmAbout"}, {"Type", "Form"}}));
  }

  // Before any run the grid holds one blank row that can be edited. A value typed there is stored
  // as "=typed", with the separator kept, and no second row appears.
  void blankRowTakesValueWithEmptyKey() {
    auto form = OpenWindow(SamplesDir());
    QApplication::setActiveWindow(form.get());
    QTest::mouseClick(form->vl1->viewport(), Qt::LeftButton, {},
                      form->vl1->visualItemRect(form->vl1->item(0, 1)).center());
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor != nullptr);
    QTest::keyClicks(editor, "typed");
    QTest::keyClick(editor, Qt::Key_Return);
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

    // A click on the key cell of the third row must not leave the cursor in column 0. The sample's
    // top node therefore has to supply at least three lines.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualItemRect(grid->item(2, 0)).center());
    QVERIFY(grid->currentColumn() != 0);
    // The cursor is put on the last row so that Down has no row to move to. Any row added in
    // answer to it would show in the count.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualItemRect(grid->item(rows - 1, 1)).center());
    QCOMPARE(grid->currentRow(), rows - 1);
    // Escape comes first to close the editor that the click opened, so the later keys reach the
    // grid itself. Insert, Down on the last row and Ctrl+Delete must neither add nor remove a row.
    for (const auto& [key, modifiers] : std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
             {Qt::Key_Escape, {}},
             {Qt::Key_Left, {}},
             {Qt::Key_Insert, {}},
             {Qt::Key_Down, {}},
             {Qt::Key_Delete, Qt::ControlModifier}}) {
      // The focus widget is looked up for each key because it changes when the editor closes.
      QTest::keyClick(QApplication::focusWidget(), key, modifiers);
      QCOMPARE(grid->rowCount(), rows);
      QVERIFY(grid->currentColumn() != 0);
    }
    QCOMPARE(grid->currentRow(), rows - 1);
  }

  void keyColumnDragRefitsValueColumn() {
    auto form = OpenWindow(SamplesDir());
    QHeaderView* header = form->vl1->horizontalHeader();
    // The key column starts 60 wide, so x = 59 is its last pixel, within reach of the header's
    // resize handle.
    const QPoint border(60 - 1, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, border);
    QTest::mouseMove(header->viewport(), border + QPoint(30, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, border + QPoint(30, 0));
    QCOMPARE(form->vl1->columnWidth(0), 90);
    // The value column takes what the viewport has left after the key column and 2 pixels. It has
    // to be fitted again after each drag as well as after each resize.
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 90 - 2);
    // A wider window must not undo the drag: the key column stays at 90 and the value column takes
    // the extra width.
    form->resize(700, 430);
    QApplication::processEvents();
    QCOMPARE(form->vl1->columnWidth(0), 90);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 90 - 2);
  }

  void lineSplitsAtFirstEquals_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("equals in value") << "A=b=c"
                                     << "A"
                                     << "b=c";
    // Without an equals sign the text goes to the value side and the key stays empty, so this line
    // and "=NoEquals" look the same in the grid.
    QTest::newRow("no equals") << "NoEquals"
                               << ""
                               << "NoEquals";
    QTest::newRow("empty key") << "=v"
                               << ""
                               << "v";
    QTest::newRow("empty value") << "k="
                                 << "k"
                                 << "";
  }

  void lineSplitsAtFirstEquals() {
    QFETCH(QString, line);
    QFETCH(QString, key);
    QFETCH(QString, value);
    auto form = OpenWindow(SamplesDir());
    // The lines go in through the sink interface, which is also what AnalyzeFile writes to, so no
    // sample has to contain these odd lines.
    kovrel::ResultSink& sink = *form;
    const kovrel::ResultNode root = sink.AddRootNode("root");
    sink.AttachPropertyList(root);
    sink.AddProperty(root, line.toStdString());
    ClickNode(*form, form->tv1->topLevelItem(0));
    QCOMPARE(GridRows(*form), Rows({{key, value}}));
  }

  // The lines form a list and not a map: both "Name" rows stay, in the order they were added, and
  // so do the two rows with an empty key.
  void linesKeepOrderAndDuplicates() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    const kovrel::ResultNode root = sink.AddRootNode("root");
    sink.AttachPropertyList(root);
    for (const char* line : {"A=b=c", "NoEquals", "=v", "Name=x", "Name=y", "k="})
      sink.AddProperty(root, line);
    ClickNode(*form, form->tv1->topLevelItem(0));
    QCOMPARE(
        GridRows(*form),
        Rows({{"A", "b=c"}, {"", "NoEquals"}, {"", "v"}, {"Name", "x"}, {"Name", "y"}, {"k", ""}}));
    // A node without a list shows an empty view.
    sink.AddChildNode(root, "bare");
    sink.ExpandNode(root);
    ClickNode(*form, form->tv1->topLevelItem(0)->child(0));
    QCOMPARE(GridRows(*form), kBlankRow);
  }

  void windowUsesTheFaceItAsksFor() {
    auto form = OpenWindow(SamplesDir());
    const QString face = QString::fromLatin1(kovrel::ui::kWindowFontFamily);
    // family() gives the name that was asked for, while QFontInfo gives the font actually matched.
    // A missing font would pass this line and fail the next two.
    QCOMPARE(form->font().family(), face);
    QCOMPARE(QFontInfo(form->vl1->font()).family(), face);
    QCOMPARE(QFontInfo(form->tv1->font()).family(), face);
  }

  void everyEngineKeyIsListed() {
    // One sink serves all samples. Its ClearResults does nothing, so the keys gathered from
    // earlier files survive each new run.
    KeySink sink;
    const QDir samples(SamplesDir());
    for (const QString& name : samples.entryList({"*.exe"}, QDir::Files))
      kovrel::AnalyzeFile(QFile::encodeName(samples.filePath(name)).toStdString(), sink);
    for (const QString& key : sink.keys) QVERIFY2(kEngineKeys.contains(key), qPrintable(key));
    // The samples reach every listed key, so the list holds nothing stale.
    QCOMPARE(sink.keys.size(), kEngineKeys.size());
  }

  void everyKeyIsReadableInTheKeyColumn() {
    auto form = OpenWindow(SamplesDir());
    const QFontMetrics metrics(form->vl1->font());
    const int column = form->vl1->columnWidth(0);
    QCOMPARE(column, 60);
    QStringList shown;
    for (const QString& key : kEngineKeys) {
      // Asks the grid's own shortening function, with the real font and column width, for the text
      // it would show.
      const QString text = kovrel::vcl::TValueListEditor::ShownKey(key, metrics, column);
      QVERIFY2(
          metrics.horizontalAdvance(text) <= column - kovrel::vcl::TValueListEditor::kKeyTextMargin,
          qPrintable(key));
      if (text != key) {
        // Cut in the middle, with a readable piece of either end left.
        const qsizetype cut = text.indexOf(QChar(0x2026));
        // A missing ellipsis gives -1 and fails here too. For a text of 7 characters cut at 3, the
        // tail is 7 - 3 - 1 = 3, which just passes.
        QVERIFY2(cut >= 3 && text.size() - cut - 1 >= 3, qPrintable(text));
        QVERIFY(key.startsWith(text.left(cut)));
        QVERIFY(key.endsWith(text.mid(cut + 1)));
      }
      shown.append(text);
    }
    // Every key is told from every other, "startOfCode" from "startOfData" too.
    QCOMPARE(shown.removeDuplicates(), 0);
  }

  void cutCellsShowTheirTextOnHover() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    const kovrel::ResultNode root = sink.AddRootNode("root");
    sink.AttachPropertyList(root);
    // The distinct ending proves that the tip carries the whole 83 characters and not a shortened
    // copy.
    const QString longValue = QString(80, QLatin1Char('v')) + QStringLiteral("end");
    sink.AddProperty(root, "OnClickEvent=" + longValue.toStdString());
    sink.AddProperty(root, "Name=x");
    ClickNode(*form, form->tv1->topLevelItem(0));
    kovrel::vcl::TValueListEditor* grid = form->vl1;
    QCOMPARE(ToolTipAt(grid, CellCentre(grid, 0, 0)), QStringLiteral("OnClickEvent"));
    QCOMPARE(ToolTipAt(grid, CellCentre(grid, 0, 1)), longValue);
    // Text that fits its cell gets no tip, so an empty string is expected for both cells of this
    // row.
    QCOMPARE(ToolTipAt(grid, CellCentre(grid, 1, 0)), QString());
    QCOMPARE(ToolTipAt(grid, CellCentre(grid, 1, 1)), QString());
  }

  void valuesAreReachedAndEditedByKeyboard() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "InvalidTreeStruct.exe");
    QApplication::setActiveWindow(form.get());
    ClickNode(*form, form->tv1->topLevelItem(0));
    kovrel::vcl::TValueListEditor* grid = form->vl1;
    // Taken before any key is pressed, so the later comparison also shows that the other rows kept
    // their values.
    const QStringList before = grid->Strings();

    // Tab from View into the grid: the cursor waits on the first value.
    form->Button1->setFocus(Qt::TabFocusReason);
    QTest::keyClick(form->Button1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), grid);
    QCOMPARE(grid->currentRow(), 0);
    QCOMPARE(grid->currentColumn(), 1);

    // Down twice to startOfCode; Left and Home never reach the key.
    for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Left, Qt::Key_Home}) {
      QTest::keyClick(QApplication::focusWidget(), key);
      QCOMPARE(grid->currentColumn(), 1);
    }
    QCOMPARE(grid->currentRow(), 2);
    // From row 2 this goes to row 1 and back, which shows that Up works and that Left and Home did
    // not upset the row.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QCOMPARE(grid->currentRow(), 2);

    // Typing replaces the value; Return keeps it in the view's list only.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(QApplication::focusWidget(), "77");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QStringList expected = before;
    expected[2] = QStringLiteral("startOfCode=77");
    QTRY_COMPARE(grid->Strings(), expected);
    // The cell and the list behind Strings() are checked separately, since both have to take the
    // new value.
    QCOMPARE(grid->item(2, 1)->text(), QStringLiteral("77"));
    QCOMPARE(grid->rowCount(), before.size());

    // Tab leaves the grid for the next component.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->tv1);
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_Grid)
#include "tst_grid.moc"
