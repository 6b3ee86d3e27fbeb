// Find in the program: the hits for names, strings and imports, and the
// node a chosen hit selects. Driven with key and mouse events, offscreen,
// on a program's code built by hand.
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>

#include "CodeFixture.h"
#include "ProgramFind.h"
#include "ProgramView.h"
#include "WindowSupport.h"

using namespace kovrel::uitest;
using kovrel::ui::ProgramFind;
using kovrel::ui::ProgramView;

namespace {

/// The captions from the top down to the node.
QStringList PathOf(QModelIndex index) {
  QStringList path;
  // Walking up from the node meets its captions in reverse, so each goes to the front. An invalid
  // index gives an empty list.
  for (; index.isValid(); index = index.parent()) path.prepend(index.data().toString());
  return path;
}

/// Find over a Program view of the hand-built program.
struct Finding {
  // Declared in the order they depend on each other: find takes view's model, so view has to exist
  // first and, as members go in reverse, is destroyed after find.
  HandBuiltProgram built = HandBuilt();
  ProgramView view;
  ProgramFind find{view.Model()};
  explicit Finding(const std::shared_ptr<const kovrel::ui::CodeIndex>& index = nullptr) {
    // Build runs after find has taken the model, so the search has to work on what the model holds
    // later. A null index stands for the fixture's own.
    view.Model()->Build(built.program, {}, index != nullptr ? index : built.index);
    find.show();
  }
};

}  // namespace

class tst_ProgramFind : public QObject {
  Q_OBJECT

 private slots:
  void hitsAndTheirNodes_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("hits");
    QTest::addColumn<QStringList>("first");  // the node the first hit selects
    // The handler's hit text would also hold "cmdOK", yet it is not expected here: a handler is
    // matched by its own caption, "Click at 00401000", not by the control put in front of it.
    QTest::newRow("control and procedure, any case")
        << "CMDok"
        << QStringList{"cmdOK (CommandButton)    control", "cmdOK_Click at 00401000    procedure"}
        << QStringList{"Clicker", "frmMain", "cmdOK (CommandButton)"};
    QTest::newRow("handler by its event")
        << "click at"
        << QStringList{"cmdOK (CommandButton), Click at 00401000    handler",
                       "cmdOK_Click at 00401000    procedure"}
        << QStringList{"Clicker", "frmMain", "cmdOK (CommandButton)", "Click at 00401000"};
    QTest::newRow("module") << "modMain" << QStringList{"modMain    module"}
                            << QStringList{"Clicker", "modMain"};
    QTest::newRow("string") << "notepad" << QStringList{"\"notepad.exe\"    string"}
                            << QStringList{"Clicker", "Strings", "\"notepad.exe\""};
    // The text sought lies in the tail that the cut keeps. The row pins how a cut literal is
    // listed, not whether its removed middle is searched.
    QTest::newRow("string cut in the middle")
        << "lazy cat"
        << QStringList{"\"The quick brown fox jumps ov…en again over the lazy cat\\t!\"    string"}
        << QStringList{"Clicker", "Strings",
                       "\"The quick brown fox jumps ov…en again over the lazy cat\\t!\""};
    QTest::newRow("imports") << "!rtc" << QStringList{"MSVBVM60!rtcShell    import"}
                             << QStringList{"Clicker", "Imports", "MSVBVM60!rtcShell"};
    QTest::newRow("declared API") << "mouse" << QStringList{"user32!mouse_event    import"}
                                  << QStringList{"Clicker", "Imports", "user32!mouse_event"};
    QTest::newRow("nothing") << "zzz" << QStringList{} << QStringList{};
  }

  void hitsAndTheirNodes() {
    QFETCH(QString, text);
    QFETCH(QStringList, hits);
    QFETCH(QStringList, first);
    Finding finding;
    ProgramFind& find = finding.find;
    QVERIFY(QTest::qWaitForWindowActive(&find));
    QSignalSpy chosen(&find, &ProgramFind::nodeChosen);
    QTest::keyClicks(find.Box(), text);
    // Compared straight after the last key with no waiting, so the search has to finish within the
    // key event.
    QCOMPARE(Texts(find.Hits()), hits);
    QCOMPARE(find.Status()->text(), hits.isEmpty() ? QStringLiteral("Nothing holds this text.")
                                    : hits.size() == 1
                                        ? QStringLiteral("1 hit.")
                                        : QStringLiteral("%1 hits.").arg(hits.size()));
    // No arrow key comes before Return: the first hit has to be current as soon as there are hits.
    QTest::keyClick(find.Box(), Qt::Key_Return);
    if (first.isEmpty()) {
      QCOMPARE(chosen.count(), 0);
      return;
    }
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(PathOf(chosen.front().front().value<QModelIndex>()), first);
  }

  void keysMoveThroughHitsAndClickChooses() {
    Finding finding;
    ProgramFind& find = finding.find;
    QVERIFY(QTest::qWaitForWindowActive(&find));
    QSignalSpy chosen(&find, &ProgramFind::nodeChosen);
    QTest::keyClicks(find.Box(), "e");
    // Two steps down from row 0 have to land on row 2, so at least three hits are needed.
    QVERIFY(find.Hits()->count() > 2);
    QCOMPARE(find.Hits()->currentRow(), 0);
    QTest::keyClick(find.Box(), Qt::Key_Down);
    QTest::keyClick(find.Box(), Qt::Key_Down);
    QCOMPARE(find.Hits()->currentRow(), 2);
    // The arrow keys go to the box and move the list's current row, while the focus stays where
    // the user types.
    QVERIFY(find.Box()->hasFocus());
    QTest::keyClick(find.Box(), Qt::Key_Return);
    QCOMPARE(chosen.count(), 1);
    const QString third = find.Hits()->item(2)->text();
    // A hit's text starts with its node's caption, except for a handler, whose text starts with
    // its control. The comparison holds while the hits checked here are not handlers.
    QVERIFY(third.startsWith(chosen.front().front().value<QModelIndex>().data().toString()));
    // A click on a hit chooses it.
    QListWidgetItem* item = find.Hits()->item(0);
    QTest::mouseClick(find.Hits()->viewport(), Qt::LeftButton, {},
                      find.Hits()->visualItemRect(item).center());
    // More than one report of a click is allowed, so the last one is examined.
    QVERIFY(chosen.count() >= 2);
    QVERIFY(item->text().startsWith(chosen.back().front().value<QModelIndex>().data().toString()));
  }

  void ctrlShiftFInTheProgramViewSelectsTheHit() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Inventory.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    ProgramView* view = form->ProgramPane1->View();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QVERIFY(view->hasFocus());
    QTest::keyClick(view, Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
    ProgramFind* find = form->ProgramPane1->FindWindow();
    QVERIFY(find != nullptr);
    QVERIFY(find->isVisible());
    QVERIFY(QTest::qWaitForWindowActive(find));
    // The focus can reach the box a little after the window becomes active, hence the retry.
    QTRY_VERIFY(find->Box()->hasFocus());
    // The "_G" tells txtName_GotFocus from txtName_Change, which leaves a single hit.
    QTest::keyClicks(find->Box(), "txtName_G");
    QCOMPARE(find->Hits()->count(), 1);
    QTest::keyClick(find->Box(), Qt::Key_Return);
    QCOMPARE(PathOf(view->currentIndex()),
             (QStringList{"Inventory", "frmMain", "Procedures", "txtName_GotFocus at 00402C70"}));
    // Choosing a hit has to fill the grid too, just as selecting the node in the tree does.
    QCOMPARE(form->vl1->Strings().front(), QStringLiteral("Name=txtName_GotFocus"));
    // A new run searches the new tree.
    RunOn(*form, "Control.ocx");
    QCOMPARE(find->Hits()->count(), 0);
  }

  void hitsAreBounded() {
    // More literals than are listed: the first ones, and the box says so.
    HandBuiltProgram built = HandBuilt();
    auto code = std::make_shared<kovrel::ProgramCode>(*built.code);
    // With a limit of 1000 this adds "item 0" to "item 1004", so the last five do not fit. They
    // share one address but differ in text, and each counts as its own hit.
    for (std::size_t k = 0; k < ProgramFind::kMostHits + 5; ++k)
      code->modules[0].code[1].strings.push_back({"item " + std::to_string(k), 0x406000});
    // Finding calls HandBuilt() again for its tree, so this index fits it only while both calls
    // give the same program.
    Finding finding(std::make_shared<kovrel::ui::CodeIndex>(built.program, code));
    ProgramFind& find = finding.find;
    // setText emits textChanged but not textEdited, so the box has to search on the former.
    find.Box()->setText("item ");
    QCOMPARE(std::size_t(find.Hits()->count()), ProgramFind::kMostHits);
    QCOMPARE(find.Status()->text(), QStringLiteral("The first 1000 hits."));
    QVERIFY(find.Hits()->item(999)->text().startsWith("\"item 999\""));
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_ProgramFind)
#include "tst_programfind.moc"
