// The listing window: its rows, links followed with back and forward, find,
// copy, a procedure of 100,000 instructions, and a window that answers while
// its listing is decoded. Driven with mouse and key events, offscreen, on
// listings made to order.
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTableView>
#include <QTest>

#include "Application.h"
#include "CodeFixture.h"
#include "CodeWindow.h"
#include "ProgramView.h"
#include "WindowSupport.h"
#include "kovrel/formats/ListingOutput.h"

using namespace kovrel::uitest;
using kovrel::ui::CodeListings;
using kovrel::ui::CodeWindow;
using kovrel::ui::ListingModel;

namespace {

// Ties a window to the listings it reads. Its destructor rules out an implicit move and the
// unique_ptr member rules out a copy, so Open hands it out through a unique_ptr.
struct Opened {
  std::unique_ptr<CodeListings> listings;
  CodeWindow* window = nullptr;  // deletes itself when closed
  // The body of a destructor runs before the members go, so the window is deleted while the
  // listings it was given still exist. Reversed, the window would be left with a dangling pointer.
  ~Opened() { delete window; }
};

/// A window on the procedure starting at address, shown, its listing in.
std::unique_ptr<Opened> Open(
    std::uint32_t address, std::map<std::uint32_t, kovrel::Listing> listings = HandBuiltListings(),
    std::shared_ptr<std::atomic<bool>> hold = nullptr) {
  const HandBuiltProgram built = HandBuilt();
  // Nothing in this function waits for the listing. A test that reads rows first waits with
  // QTRY_VERIFY(w->Listed()), and windowAnswersWhileDecoding uses the time before that.
  auto opened = std::make_unique<Opened>();
  // The map is taken by value and moved on, so the test with 100,000 instructions does not copy
  // its listing here. A null hold is the ordinary case; a set one keeps the listing back until the
  // test clears it.
  opened->listings = std::make_unique<CodeListings>(
      built.index, std::make_unique<MadeListings>(std::move(listings), std::move(hold)));
  opened->window = new CodeWindow(opened->listings.get(), built.index->At(address));
  // Turned off so that closing the window does not delete it as well. The delete in ~Opened would
  // otherwise be a second one.
  opened->window->setAttribute(Qt::WA_DeleteOnClose, false);
  opened->window->show();
  return opened;
}

QString Cell(const CodeWindow* w, int row, int column) {
  return w->Model()->index(row, column).data().toString();
}

// Gives -1 while the table has no current cell, because that is the row of an invalid index.
int CurrentRow(const CodeWindow* w) {
  return w->Table()->currentIndex().row();
}

/// Clicks the cell as a user would.
void ClickCell(CodeWindow* w, int row, int column) {
  // Scrolling comes first because visualRect answers in viewport coordinates, and a row scrolled
  // out of sight has no point there to click. Row 1000 of the long listing depends on this. The
  // click goes to the viewport since that is the widget of an item view that takes mouse events.
  const QModelIndex index = w->Model()->index(row, column);
  w->Table()->scrollTo(index);
  QTest::mouseClick(w->Table()->viewport(), Qt::LeftButton, {},
                    w->Table()->visualRect(index).center());
}

/// The Program view of the window after a run on the sample, shown by Ctrl+2.
kovrel::ui::ProgramView* ProgramViewAfterRun(TForm1& form, const QString& sample) {
  // The run must be done before Ctrl+2 shows the view, and the code must be read before nodes that
  // name procedures can be looked up, hence the wait before the view is returned.
  RunOn(form, sample);
  QTest::keyClick(&form, Qt::Key_2, Qt::ControlModifier);
  WaitForCode(form);
  return form.ProgramPane1->View();
}

/// Enter on the node of the Program view.
void EnterOn(kovrel::ui::ProgramView* view, const QModelIndex& node) {
  // A QVERIFY that fails here marks the test as failed but leaves just this function, so the
  // caller goes on to its next line.
  QVERIFY(node.isValid());
  view->Reveal(node);
  view->setFocus();
  QTest::keyClick(view, Qt::Key_Return);
}

// Keeps the order of the list, which the tests compare too: the window opened first comes first.
QStringList Titles(const QList<CodeWindow*>& windows) {
  QStringList titles;
  for (const CodeWindow* w : windows) titles.append(w->windowTitle());
  return titles;
}

}  // namespace

// The class has no data members, so its tests share nothing through it: each opens its own window
// or main form. What outlives a test is the clipboard, which the copy test clears for itself.
class tst_CodeWindow : public QObject {
  Q_OBJECT

 private slots:
  // Each row pairs a table row with its four cells. The API call, the string and the procedure
  // call check that an operand in the instruction column is given its name in the annotation
  // column.
  void rowsOfTheListing_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<QStringList>("cells");
    QTest::newRow("start note") << 0 << QStringList{"00401000", "", "start of cmdOK_Click", ""};
    QTest::newRow("one byte") << 1 << QStringList{"00401000", "55", "push ebp", ""};
    // The operand bytes are stored lowest first: 00 50 40 00 reads as 0x00405000. The instruction
    // keeps that address, and the annotation names the import reached through it.
    QTest::newRow("API call") << 3
                              << QStringList{"00401010", "FF 15 00 50 40 00", "call [0x00405000]",
                                             "user32!mouse_event"};
    QTest::newRow("string operand")
        << 5 << QStringList{"00401028", "68 00 30 40 00", "push 0x00403000", "\"notepad.exe\""};
    // A relative call counts from the instruction after it: 00401040 + 5 bytes = 00401045, and
    // 00401045 + BB = 00401100, where Helper starts. Changing the address or the bytes alone would
    // make the row contradict itself.
    QTest::newRow("procedure call")
        << 7 << QStringList{"00401040", "E8 BB 00 00 00", "call 0x00401100", "Helper"};
    QTest::newRow("end note") << 9 << QStringList{"00401046", "", "end of cmdOK_Click", ""};
  }

  void rowsOfTheListing() {
    QFETCH(int, row);
    QFETCH(QStringList, cells);
    auto opened = Open(0x401000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    // The two notes are rows of the model too, so the start note is row 0 and the end note row 9.
    // Row numbers throughout these tests count them.
    QCOMPARE(w->Model()->rowCount(), 10);
    QCOMPARE(w->Model()->columnCount(), 4);
    // Reads cells[0] to cells[3], so each data row has to supply four strings, with an empty one
    // for an empty cell.
    for (int column = 0; column < 4; ++column) QCOMPARE(Cell(w, row, column), cells[column]);
  }

  void windowNamesItsProcedureInAFixedFace() {
    auto opened = Open(0x401000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.cmdOK_Click - code"));
    // The heading's figures are not counted from the rows: it tells of 40 instructions and an end
    // at 004010A0, while this listing has ten rows and its end note stands at 00401046.
    QVERIFY(w->Heading()->text().contains("frmMain.cmdOK_Click"));
    // Under it the line the listing text heads it with, less the name.
    QVERIFY(w->Heading()->text().contains(
        "<br>module frmMain, start 00401000, end 004010A0, 40 instructions"));
    // QFontInfo describes the font really in use, where QFont would merely repeat what was asked
    // for.
    QVERIFY(QFontInfo(w->Table()->font()).fixedPitch());
    const QStringList headers{"Address", "Bytes", "Instruction", "Annotation"};
    for (int column = 0; column < 4; ++column)
      QCOMPARE(w->Model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(),
               headers[column]);
    // A link looks like one; a note is set apart; a plain row is neither.
    const auto font = [w](int row, int column) {
      // A cell that gives no font yields a default QFont here, neither underlined nor italic. That
      // is enough to show a style is absent, but not that the model left the font alone, so the
      // check on row 3 asks isValid() instead.
      return w->Model()->index(row, column).data(Qt::FontRole).value<QFont>();
    };
    QVERIFY(font(7, ListingModel::kAnnotation).underline());
    QVERIFY(font(7, ListingModel::kInstruction).underline());
    QVERIFY(!font(7, ListingModel::kAddress).underline());
    QVERIFY(font(0, ListingModel::kInstruction).italic());
    QVERIFY(!w->Model()->index(3, ListingModel::kAnnotation).data(Qt::FontRole).isValid());
    // A cell's own font must keep the table's family, or linked rows would fall out of the fixed
    // face and out of line with the rest.
    QCOMPARE(font(7, ListingModel::kAnnotation).family(), w->Table()->font().family());
    // A note reads across instruction and annotation; other rows keep their cells.
    QCOMPARE(w->Table()->columnSpan(0, ListingModel::kInstruction), 2);
    QCOMPARE(w->Table()->columnSpan(9, ListingModel::kInstruction), 2);
    // Row 3 has both an instruction and an annotation. A span of 2 here would cover the API's
    // name.
    QCOMPARE(w->Table()->columnSpan(3, ListingModel::kInstruction), 1);
  }

  // Fifteen bytes is the longest an x86 instruction can be, while ListingLine has room for at
  // least sixteen. The last row sets a length beyond the limit, which must be cut and not refused.
  void bytesShownAtMostFifteen_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("shown");
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("fifteen") << 15 << 15;
    QTest::newRow("sixteen") << 16 << 15;
  }

  void bytesShownAtMostFifteen() {
    QFETCH(int, length);
    QFETCH(int, shown);
    kovrel::ListingLine line;
    line.length = static_cast<std::uint8_t>(length);
    // All sixteen bytes are filled, A0 to AF, whatever the length says. Text that ignored the
    // length would show too many, and one that began at the wrong byte would not start with A0.
    for (int k = 0; k < 16; ++k)
      line.bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(0xA0 + k);
    const QString text = kovrel::ui::BytesText(line);
    // Splitting an empty string gives a list of one empty part, so without the first branch a
    // length of 0 would count as one byte shown.
    QCOMPARE(text.isEmpty() ? 0 : int(text.split(' ').size()), shown);
    if (shown > 0) QVERIFY(text.startsWith("A0"));
  }

  // The walk is cmdOK_Click to Helper by mouse, back, forward, back, to Helper by Enter, then back
  // twice. Each step relies on the history left by the one before, so steps cannot be moved or
  // dropped singly.
  void linksFollowWithBackAndForward() {
    auto opened = Open(0x401000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    // Not a link: an API's name is no procedure of the program.
    ClickCell(w, 3, ListingModel::kAnnotation);
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.cmdOK_Click - code"));
    QVERIFY(!w->CanGoBack());

    ClickCell(w, 7, ListingModel::kAnnotation);
    // A followed link brings a new listing into the same window, and that too is waited for before
    // its rows are read.
    QTRY_VERIFY(w->Listed());
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Helper - code"));
    QCOMPARE(Cell(w, 0, ListingModel::kInstruction), QStringLiteral("start of Helper"));
    QVERIFY(w->CanGoBack());
    QVERIFY(!w->CanGoForward());

    QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier);
    QTRY_VERIFY(w->Listed());
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.cmdOK_Click - code"));
    QCOMPARE(CurrentRow(w), 7);  // back where it was left
    QVERIFY(w->CanGoForward());

    QTest::keyClick(w, Qt::Key_Right, Qt::AltModifier);
    // No wait is needed for the title: it goes with the procedure and is set even while the
    // listing is still being decoded.
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Helper - code"));
    QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier);

    // Enter on a link follows it too, and a new way drops the way forward.
    w->Table()->setCurrentIndex(w->Model()->index(7, 0));
    // The current cell is in the address column, which is not underlined. Enter goes by the row,
    // so any of its cells will do.
    QTest::keyClick(w->Table(), Qt::Key_Return);
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Helper - code"));
    // The last Alt+Left had left Helper ahead in the history. Following a link discards that entry
    // even though the link leads to the same procedure.
    QVERIFY(!w->CanGoForward());
    // Enter on a row without a link stays.
    QTest::keyClick(w->Table(), Qt::Key_Return);
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Helper - code"));
    // Back at the start of the way, Alt+Left does nothing.
    QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier);
    // The first Alt+Left returns to cmdOK_Click, where the window was opened. This second one
    // finds nothing earlier and must leave the procedure in place.
    QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.cmdOK_Click - code"));
  }

  // The target is the procedure already shown, so the title cannot tell whether the link was
  // followed. The current row does: from the call in row 1 to the start in row 0, and back to row
  // 1. The history therefore has to keep rows as well as procedures.
  void procedureCallingItselfIsFollowedInPlace() {
    auto opened = Open(0x401400);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    QCOMPARE(w->windowTitle(), QStringLiteral("sub_00401400 - code"));
    ClickCell(w, 1, ListingModel::kInstruction);
    QCOMPARE(w->windowTitle(), QStringLiteral("sub_00401400 - code"));
    QCOMPARE(CurrentRow(w), 0);
    QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(CurrentRow(w), 1);
  }

  // The first number is the row found while typing, the others one press of F3 each. "push" stands
  // in rows 1 and 5, so the third find goes round to 1; "notepad" stands in row 5 alone and is
  // found there again. A list of one row presses no F3.
  void findInTheListing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("rows");  // F3, F3, ... from the top
    QTest::newRow("instruction") << "push" << QList<int>{1, 5, 1};
    QTest::newRow("name, any case") << "MOUSE_event" << QList<int>{3, 4, 3};
    QTest::newRow("string") << "notepad" << QList<int>{5, 5};
    QTest::newRow("note") << "end of" << QList<int>{9};
    QTest::newRow("procedure") << "helper" << QList<int>{7};
  }

  void findInTheListing() {
    QFETCH(QString, text);
    QFETCH(QList<int>, rows);
    auto opened = Open(0x401000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    // Focus is given to widgets of the active window, so the hasFocus() checks below would fail if
    // this wait were left out.
    QVERIFY(QTest::qWaitForWindowActive(w));
    QVERIFY(!w->FindBox()->isVisible());
    QTest::keyClick(w, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(w->FindBox()->isVisible());
    QVERIFY(w->FindBox()->hasFocus());
    // Characters arrive one at a time, and a short beginning may match an earlier row: the "h" of
    // "helper" is already in "push" in row 1. What counts is the row once the whole text is in.
    QTest::keyClicks(w->FindBox(), text);
    // Found as typed, from the current row on.
    QCOMPARE(CurrentRow(w), rows.front());
    for (int k = 1; k < rows.size(); ++k) {
      QTest::keyClick(w, Qt::Key_F3);
      QCOMPARE(CurrentRow(w), rows[k]);
    }
    // The search went round if its last row is not below the one before: for 1, 5, 1 the last step
    // is 5 to 1, and for 5, 5 it stays on the single match. Just then must the status say so.
    if (rows.size() > 1 && rows.back() <= rows[rows.size() - 2])
      QCOMPARE(w->FindStatus()->text(), QStringLiteral("From the top"));
    // Shift+F3 goes the other way.
    if (rows.size() > 2) {
      // From the last row found, one step back is the last row but one. In 1, 5, 1 that means
      // going from row 1 backwards over the top to row 5.
      QTest::keyClick(w, Qt::Key_F3, Qt::ShiftModifier);
      QCOMPARE(CurrentRow(w), rows[rows.size() - 2]);
    }
    QTest::keyClick(w->FindBox(), Qt::Key_Escape);
    QVERIFY(!w->FindBox()->isVisible());
    // Focus must return to the table, or arrow keys, Enter and Ctrl+C would have no row to work on
    // after the bar closes.
    QVERIFY(w->Table()->hasFocus());
  }

  void findTellsWhatIsNotThere() {
    auto opened = Open(0x401000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    QVERIFY(QTest::qWaitForWindowActive(w));
    // Starts below the top, so that row 6 is reached going down and the status stays empty instead
    // of telling of a search that went round.
    w->Table()->setCurrentIndex(w->Model()->index(2, 0));
    QTest::keyClick(w, Qt::Key_F, Qt::ControlModifier);
    QTest::keyClicks(w->FindBox(), "rtc");
    QCOMPARE(CurrentRow(w), 6);
    QCOMPARE(w->FindStatus()->text(), QString());
    // A text no row holds leaves the last row found.
    QTest::keyClicks(w->FindBox(), "MsgBox");
    // Typed keys add to what the box holds, so the text looked for by now is "rtcMsgBox", not
    // "MsgBox" alone.
    QCOMPARE(w->FindStatus()->text(), QStringLiteral("Not found"));
    QCOMPARE(CurrentRow(w), 6);
    // F3 with the bar closed and no text opens it.
    QTest::keyClick(w->FindBox(), Qt::Key_Escape);
    // The text is cleared by hand so that F3 has nothing to look for, which is the case under
    // test.
    w->FindBox()->clear();
    QTest::keyClick(w, Qt::Key_F3);
    QVERIFY(w->FindBox()->isVisible());
  }

  // The last row selects 5 before 1. The copied text must still run 1, 5: listing order wins over
  // the order of selection.
  void copyGivesTheListingText_data() {
    QTest::addColumn<QList<int>>("rows");
    QTest::newRow("one") << QList<int>{3};
    QTest::newRow("a range with a note") << QList<int>{7, 8, 9};
    QTest::newRow("apart, in listing order") << QList<int>{5, 1};
  }

  void copyGivesTheListingText() {
    QFETCH(QList<int>, rows);
    auto opened = Open(0x401000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    QVERIFY(QTest::qWaitForWindowActive(w));
    // Rows are added to the selection below, not set in its place, so a row already selected on
    // opening would end up in the copy.
    w->Table()->clearSelection();
    for (const int row : rows)
      w->Table()->selectionModel()->select(w->Model()->index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Cleared so that text left by the data row before cannot pass for this one's copy.
    QApplication::clipboard()->clear();
    QTest::keyClick(w->Table(), Qt::Key_C, Qt::ControlModifier);
    // What kovrel-dump writes for the same lines, in listing order.
    QList<int> ordered = rows;
    // Each table row is then turned into text by itself, a count of 1 starting at its own number.
    // This works because row n of the table is line n of the listing, notes included.
    std::sort(ordered.begin(), ordered.end());
    std::string expected;
    for (const int row : ordered)
      expected += kovrel::formats::ListingLinesText(*w->Model()->Shown(), std::size_t(row), 1);
    QCOMPARE(QApplication::clipboard()->text(), QString::fromStdString(expected));
    // Ties the copy to a known text: of the selections used, just the one with row 3 names this
    // API. Comparing with the computed text alone would also pass if both sides were empty.
    QVERIFY(QApplication::clipboard()->text().contains("user32!mouse_event") == rows.contains(3));
  }

  void pcodeShowsItsRangeAndPool() {
    auto opened = Open(0x402000);
    CodeWindow* w = opened->window;
    QTRY_VERIFY(w->Listed());
    QCOMPARE(w->windowTitle(), QStringLiteral("clsPcode.Run - code"));
    QVERIFY(w->Heading()->text().contains("P-code"));
    // Each row becomes instruction, bar, annotation, so one list checks both columns. A note has
    // no annotation and ends in the bar. The pool's note counts 3 entries and three rows follow
    // it.
    QStringList rows;
    for (int row = 0; row < w->Model()->rowCount(); ++row)
      rows.append(Cell(w, row, ListingModel::kInstruction) + "|" +
                  Cell(w, row, ListingModel::kAnnotation));
    QCOMPARE(rows, (QStringList{
                       "P-code from 00401FD0 to 00402000, descriptor at 00402000|",
                       "P-code is not decoded|",
                       "constant pool of the module, 3 entries (which procedure uses an entry is "
                       "not known)|",
                       "string|\"Hello\"",
                       "declare|kernel32!Sleep",
                       "import|MSVBVM60!rtcMsgBox",
                   }));
  }

  void longProcedureOpensAtOnce() {
    std::map<std::uint32_t, kovrel::Listing> listings = HandBuiltListings();
    // Added to the hand-built listings, not put in their place, because its calls lead to Helper
    // at 0x401100, whose window content comes from the same map.
    listings[0x410000] = LongListing(0x410000, 100'000, 0x401100);
    QElapsedTimer clock;
    clock.start();
    auto opened = Open(0x410000, std::move(listings));
    CodeWindow* w = opened->window;
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QTRY_VERIFY(w->Listed());
    // Pending events, painting among them, are handled before the clock is read, so the time
    // covers the rows being drawn as well as the listing's arrival.
    QApplication::processEvents();
    const qint64 open = clock.elapsed();
    QVERIFY2(open < 1500, qPrintable(QString::number(open)));
    // 100,000 instructions and the two notes, which makes 100,001 the last row and 100,000 the
    // last instruction.
    QCOMPARE(w->Model()->rowCount(), 100'002);
    // The end is as near as the start; its rows are made when shown.
    clock.restart();
    w->Table()->scrollToBottom();
    QApplication::processEvents();
    // Asks which row lies four pixels above the bottom edge of the viewport. This shows what was
    // really scrolled to, where the model would give its last row wherever the table stood.
    const QModelIndex last = w->Table()->indexAt(QPoint(4, w->Table()->viewport()->height() - 4));
    QCOMPARE(last.row(), 100'001);
    QCOMPARE(Cell(w, 100'001, ListingModel::kInstruction),
             QStringLiteral("end of a long procedure"));
    // Find goes through all of it, round the end.
    w->Table()->setCurrentIndex(w->Model()->index(100'000, 0));
    // Row 100,000 holds this text as well. The next find therefore has to pass the end note and
    // the start note before it reaches the first call in row 1000, and the find backwards crosses
    // them again.
    w->FindBox()->setText("call target");
    w->FindNext(true);
    QCOMPARE(CurrentRow(w), 1000);
    w->FindNext(false);
    QCOMPARE(CurrentRow(w), 100'000);
    // One limit covers the scroll, the drawing and both searches, since the clock has run on from
    // the restart above.
    const qint64 scrolled = clock.elapsed();
    QVERIFY2(scrolled < 1500, qPrintable(QString::number(scrolled)));
    // And its links go where they say.
    ClickCell(w, 1000, ListingModel::kAnnotation);
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Helper - code"));
  }

  void enterInTheProgramViewOpensOneWindowPerProcedure() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ui::ProgramView* view = ProgramViewAfterRun(*form, "Inventory.exe");
    const QModelIndex handler =
        ExpandedNode(view, {"Inventory", "frmMain", "cmdOK (CommandButton)", "Click at 00402C10"});
    EnterOn(view, handler);
    // Compared without a wait, so the window has to be in the list, with its title, as soon as
    // Enter returns.
    QCOMPARE(Titles(form->ProgramPane1->CodeWindows()), QStringList{"frmMain.cmdOK_Click - code"});
    CodeWindow* first = form->ProgramPane1->CodeWindows().front();
    QVERIFY(QTest::qWaitForWindowExposed(first));
    QTRY_VERIFY(first->Listed());
    // The same procedure again, from its procedure node: the same window, in front.
    EnterOn(view,
            ExpandedNode(view, {"Inventory", "frmMain", "Procedures", "cmdOK_Click at 00402C10"}));
    QCOMPARE(form->ProgramPane1->CodeWindows().size(), 1);
    // One window in the list is not enough: it must also have come to the front, since the main
    // form had the focus when Enter was pressed.
    QVERIFY(QTest::qWaitForWindowActive(first));
    // Another procedure, by a double-click: a window of its own.
    const QModelIndex other =
        ExpandedNode(view, {"Inventory", "frmAbout", "Form (Form)", "Load at 00402D50"});
    view->Reveal(other);
    DoubleClick(view->viewport(), view->visualRect(other).center());
    QCOMPARE(Titles(form->ProgramPane1->CodeWindows()),
             (QStringList{"frmMain.cmdOK_Click - code", "frmAbout.Form_Load - code"}));
    // A new run closes them, as it closes previews.
    RunOn(*form, "Inventory.exe");
    // The run closes the windows, so the pointer first must not be used from here on.
    QCOMPARE(form->ProgramPane1->CodeWindows().size(), 0);
    // Closed by the user, a window is gone from the list.
    view = form->ProgramPane1->View();
    WaitForCode(*form);
    EnterOn(view, ExpandedNode(view, {"Inventory", "frmMain", "cmdOK (CommandButton)",
                                      "Click at 00402C10"}));
    QCOMPARE(form->ProgramPane1->CodeWindows().size(), 1);
    form->ProgramPane1->CodeWindows().front()->close();
    // Waited for, because the window may leave the list a turn of the event loop after close().
    QTRY_COMPARE(form->ProgramPane1->CodeWindows().size(), 0);
  }

  void listingOfGeneratedSample() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ui::ProgramView* view = ProgramViewAfterRun(*form, "Code.exe");
    EnterOn(view, ExpandedNode(view, {"Clicker", "frmMain", "Form (Form)", "Load at 004020E0"}));
    QCOMPARE(form->ProgramPane1->CodeWindows().size(), 1);
    CodeWindow* w = form->ProgramPane1->CodeWindows().front();
    QTRY_VERIFY(w->Listed());
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Form_Load - code"));
    // Where it starts and ends, the APIs, the runtime and the literal it uses.
    const int rows = w->Model()->rowCount();
    QVERIFY(Cell(w, 0, ListingModel::kInstruction).contains("start 004020E0"));
    QVERIFY(Cell(w, rows - 1, ListingModel::kInstruction).startsWith("end of Form_Load"));
    QStringList annotations;
    // -1 stands for none found. The first matching row is kept, and the check that link is above 0
    // rejects both -1 and the start note in row 0.
    int link = -1;
    for (int row = 0; row < rows; ++row) {
      annotations.append(Cell(w, row, ListingModel::kAnnotation));
      if (link < 0 && Cell(w, row, ListingModel::kAnnotation) == "sub_00402260") link = row;
    }
    for (const char* named : {"\"Hello\"", "user32!mouse_event", "Total"})
      QVERIFY2(annotations.contains(named), named);
    // filter() takes any annotation containing the name, whatever library stands before it, while
    // contains() above wants the whole cell.
    QVERIFY(annotations.filter("rtcMsgBox").size() == 1);
    QVERIFY(link > 0);
    QVERIFY(w->Model()->Target(link).has_value());
    // Its call to a procedure the code reading found leads there, and back.
    ClickCell(w, link, ListingModel::kInstruction);
    // The annotation gives the bare name, and the title puts modMain before it: the link left the
    // module it was clicked in.
    QCOMPARE(w->windowTitle(), QStringLiteral("modMain.sub_00402260 - code"));
    QTRY_VERIFY(w->Listed());
    QVERIFY(Cell(w, 0, ListingModel::kInstruction).contains("start 00402260"));
    QTest::keyClick(w, Qt::Key_Left, Qt::AltModifier);
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.Form_Load - code"));
    QCOMPARE(CurrentRow(w), link);
  }

  void pcodeListingOfGeneratedSample() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ui::ProgramView* view = ProgramViewAfterRun(*form, "CodePCode.exe");
    EnterOn(view,
            ExpandedNode(view, {"Ledger", "frmLedger", "Procedures", "Form_Load at 00401F9C"}));
    QCOMPARE(form->ProgramPane1->CodeWindows().size(), 1);
    CodeWindow* w = form->ProgramPane1->CodeWindows().front();
    QTRY_VERIFY(w->Listed());
    QStringList texts;
    for (int row = 0; row < w->Model()->rowCount(); ++row)
      texts.append(Cell(w, row, ListingModel::kInstruction));
    QVERIFY(texts.filter("P-code is not decoded").size() == 1);
    // The pattern is anchored at both ends, so a note that merely mentions a string or an import
    // is not counted. The four rows must agree with the "4 entries" of the pool's note.
    QCOMPARE(texts.filter(QRegularExpression("^(string|declare|import)$")).size(), 4);
    QVERIFY(texts.filter("constant pool of the module, 4 entries").size() == 1);
  }

  void realProgramsHandlerNamesItsApisAndStrings_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("handler");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("annotations");
    QTest::newRow("mouse-clicker")
        << "mouse-clicker/Mouse clicker.exe"
        << QStringList{"Mouse_clicker", "Form1", "Timer1 (Timer)", "Timer at 00403140"}
        << "Form1.Timer1_Timer - code" << QStringList{"user32!mouse_event", "user32!GetKeyState"};
    QTest::newRow("disk-hider") << "disk-hider/DiskHider.exe"
                                << QStringList{"DiskHider", "Main", "Command1 (CommandButton)",
                                               "Click at 0040C7F0"}
                                << "Main.Command1_Click - code"
                                << QStringList{"MSVBVM60.DLL!rtcShell", "MSVBVM60.DLL!rtcMsgBox",
                                               "\"cmd.exe /c start \"", "\"\\\\About.bat\"",
                                               "\"完成！\""};
  }

  void realProgramsHandlerNamesItsApisAndStrings() {
    QFETCH(QString, file);
    QFETCH(QStringList, handler);
    QFETCH(QString, title);
    QFETCH(QStringList, annotations);
    // The environment variable replaces the default folder when it is set and not empty.
    const QByteArray samples = qgetenv("KOVREL_REAL_SAMPLES");
    const QString path =
        (samples.isEmpty() ? QStringLiteral(KOVREL_SOURCE_DIR "/../shared/real-samples")
                           : QString::fromLocal8Bit(samples)) +
        '/' + file;
    // The programs need not be present on every machine; without the file the data row is skipped
    // and not failed.
    if (!QFileInfo(path).isFile()) QSKIP("no real samples here");
    auto form = OpenWindow(SamplesDir());
    // OpenPath is given the name in the file system's own encoding, hence encodeName. The run is
    // then waited for here, as RunOn is not used.
    form->OpenPath(QFile::encodeName(path));
    QTRY_VERIFY(!form->Running());
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    WaitForCode(*form);
    kovrel::ui::ProgramView* view = form->ProgramPane1->View();
    EnterOn(view, ExpandedNode(view, handler));
    QCOMPARE(Titles(form->ProgramPane1->CodeWindows()), QStringList{title});
    CodeWindow* w = form->ProgramPane1->CodeWindows().front();
    QTRY_VERIFY(w->Listed());
    QStringList shown;
    for (int row = 0; row < w->Model()->rowCount(); ++row)
      shown.append(Cell(w, row, ListingModel::kAnnotation));
    // The listed annotations must be among those shown; others may stand beside them, and their
    // order is not checked.
    for (const QString& a : annotations) QVERIFY2(shown.contains(a), qPrintable(a));
  }

  void windowAnswersWhileDecoding() {
    // Shared with the source of the listings, so that the test can release it after the window is
    // open. While it is true the listing does not arrive.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    auto opened = Open(0x401000, HandBuiltListings(), hold);
    CodeWindow* w = opened->window;
    QVERIFY(QTest::qWaitForWindowActive(w));
    QVERIFY(!w->Listed());
    QVERIFY(w->Heading()->text().contains("Decoding"));
    QCOMPARE(w->windowTitle(), QStringLiteral("frmMain.cmdOK_Click - code"));
    // Keys go on working meanwhile.
    QTest::keyClick(w, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(w->FindBox()->isVisible());
    // Lets the event loop run for 50 ms, so a listing that was merely late would show up here and
    // fail the next check.
    QTest::qWait(50);
    QVERIFY(!w->Listed());
    hold->store(false);
    QTRY_VERIFY(w->Listed());
    QVERIFY(!w->Heading()->text().contains("Decoding"));
    QCOMPARE(w->Model()->rowCount(), 10);
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_CodeWindow)
#include "tst_codewindow.moc"
