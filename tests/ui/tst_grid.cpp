// The property view: the rows a click shows, editing, and the key column.
// Drives the real window with mouse and key events, offscreen.
#include <QHeaderView>
#include <QLineEdit>
#include <string>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

class tst_Grid : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  // Every window frees its lists, whatever the test did.
  void init() { liveLists_ = vcl::PropertyList::LiveCount(); }
  void cleanup() { QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_); }

  void clickShowsFormAndControlRows() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QTreeWidgetItem* root = form->tv1->topLevelItem(0);
    ClickNode(*form, Child(root, "frmAbout"));
    QCOMPARE(GridRows(*form), Rows({{"Name", "frmAbout"}, {"Type", "Form"}}));

    QTreeWidgetItem* main = Child(root, "frmMain");
    ClickExpandButton(*form, main);
    QVERIFY(main->isExpanded());
    ClickNode(*form, Child(main, "txtName"));
    const fx::ControlDesc control = fx::RealisticProject().modules[0].controls[3];
    QCOMPARE(control.name, std::string("txtName"));
    const auto hex = [](std::uint32_t address) {
      return QString::fromStdString(kovrel::HexText(address - kovrel::FixedImageBase));
    };
    QCOMPARE(GridRows(*form), Rows({{"Name", "txtName"},
                                    {"Type", "TextBox"},
                                    {"OnClickEvent", hex(control.onClick)},
                                    {"OnOverEvent", hex(control.onOver)}}));
    QCOMPARE(form->vl1->rowHeight(0), 18);
  }

  void editedValueIsNotWrittenBack() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QApplication::setActiveWindow(form.get());
    QTreeWidgetItem* about = Child(form->tv1->topLevelItem(0), "frmAbout");
    ClickNode(*form, about);

    QTableWidgetItem* value = form->vl1->item(0, 1);
    QTest::mouseClick(form->vl1->viewport(), Qt::LeftButton, {},
                      form->vl1->visualItemRect(value).center());
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    QVERIFY(editor != nullptr);
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, "Changed");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(form->vl1->Strings(), QStringList({"Name=Changed", "Type=Form"}));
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
    QVERIFY(grid->currentColumn() != 0);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualItemRect(grid->item(rows - 1, 1)).center());
    QCOMPARE(grid->currentRow(), rows - 1);
    for (const auto& [key, modifiers] : std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>>{
             {Qt::Key_Escape, {}},
             {Qt::Key_Left, {}},
             {Qt::Key_Insert, {}},
             {Qt::Key_Down, {}},
             {Qt::Key_Delete, Qt::ControlModifier}}) {
      QTest::keyClick(QApplication::focusWidget(), key, modifiers);
      QCOMPARE(grid->rowCount(), rows);
      QVERIFY(grid->currentColumn() != 0);
    }
    QCOMPARE(grid->currentRow(), rows - 1);
  }

  void keyColumnDragRefitsValueColumn() {
    auto form = OpenWindow(SamplesDir());
    QHeaderView* header = form->vl1->horizontalHeader();
    const QPoint border(60 - 1, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, border);
    QTest::mouseMove(header->viewport(), border + QPoint(30, 0));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, border + QPoint(30, 0));
    QCOMPARE(form->vl1->columnWidth(0), 90);
    QCOMPARE(form->vl1->columnWidth(1), form->vl1->viewport()->width() - 90 - 2);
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
    kovrel::ResultSink& sink = *form;
    const kovrel::ResultNode root = sink.AddRootNode("root");
    sink.AttachPropertyList(root);
    sink.AddProperty(root, line.toStdString());
    ClickNode(*form, form->tv1->topLevelItem(0));
    QCOMPARE(GridRows(*form), Rows({{key, value}}));
  }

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

 private:
  int liveLists_ = 0;
};

KOVREL_WINDOW_TEST_MAIN(tst_Grid)
#include "tst_grid.moc"
