// The window as a whole: start-up, the log pane and the life of a run.
// Drives the real window with mouse and key events, offscreen.
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

namespace {

/// A window one of whose run operations fails while armed.
class FailingForm final : public TForm1 {
 public:
  // Names the one operation that fails. With None the window behaves like a plain TForm1, which
  // lets a test complete a normal run before arming it.
  enum class Where { None, LogLine, ClearPropertyView, ClearResults };
  Where where = Where::None;
  bool standard = true;  // a std::exception, or something else

 protected:
  // The failure comes before the call to the base class, so an armed operation leaves the log,
  // grid or tree as it was.
  void LogLine(std::string_view text) override {
    Fail(Where::LogLine);
    TForm1::LogLine(text);
  }
  void ClearPropertyView() override {
    Fail(Where::ClearPropertyView);
    TForm1::ClearPropertyView();
  }
  void ClearResults() override {
    Fail(Where::ClearResults);
    TForm1::ClearResults();
  }

 private:
  // Throws only when the operation asking is the armed one. The int is not derived from
  // std::exception, so it gets past a handler for that type and needs a catch-all.
  void Fail(Where here) const {
    if (here != where) return;
    if (standard) throw std::runtime_error("the disk caught fire");
    throw 7;
  }
};

// OpenPath takes the native bytes of a path, not its text.
QByteArray Bytes(const QString& path) {
  return QFile::encodeName(path);
}

// The caller takes ownership. DropOn deletes the data on both of its ways out, so a FileDrag
// result serves one drop only.
QMimeData* FileDrag(const QList<QUrl>& urls) {
  auto* data = new QMimeData;
  data->setUrls(urls);
  return data;
}

/// Drags data over widget and drops it there, as a file manager does;
/// returns whether the window took the drop.
bool DropOn(QWidget* widget, QMimeData* data) {
  const QPoint pos = widget->rect().center();
  QDragEnterEvent enter(pos, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &enter);
  // A refused enter event ends the drag: no drop follows, and the result is false.
  if (!enter.isAccepted()) {
    delete data;
    return false;
  }
  QDropEvent drop(QPointF(pos), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(widget, &drop);
  // The events hold only a pointer to the data, and it is gone once this returns. A window that
  // starts its run later must have copied the paths by then.
  delete data;
  return drop.isAccepted();
}

}  // namespace

// Tests build their own windows, so the log, tree and grid start afresh. Some drive a run through
// RunOn, OpenPath or a drop; others call the form through its ResultSink interface to put single
// lines or nodes into it.
class tst_Form : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  void startUpShowsBannerAndWorkingDirectory() {
    auto form = OpenWindow(SamplesDir());
    QCOMPARE(form->windowTitle(), QStringLiteral("Kovrel"));
    QCOMPARE(form->size(), QSize(575, 430));
    QCOMPARE(LogLines(*form),
             QStringList({"VB5/6 applications binary viewer", kCreditsLine, kWebLine}));
    // The caret stands behind the last character with nothing selected, the same state that
    // LogLine leaves after appending.
    QCOMPARE(form->Memo1->textCursor().position(), form->Memo1->toPlainText().size());
    QVERIFY(!form->Memo1->textCursor().hasSelection());
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
    // An empty grid still shows one blank row, so a cleared grid is compared with kBlankRow and
    // not with an empty list.
    QCOMPARE(GridRows(*form), kBlankRow);
    QCOMPARE(form->vl1->horizontalHeaderItem(0)->text(), QStringLiteral("Key"));
    QCOMPARE(form->vl1->horizontalHeaderItem(1)->text(), QStringLiteral("Value"));
    // Cleaned and made absolute, because the lists report such a path even when SamplesDir is
    // written differently.
    const QString cwd = QDir::cleanPath(QDir(SamplesDir()).absolutePath());
    QCOMPARE(form->DirectoryListBox1->Directory(), cwd);
    QCOMPARE(form->FileListBox1->Directory(), cwd);
    QVERIFY(form->FileListBox1->selectedItems().isEmpty());
    QCOMPARE(form->FileListBox1->FileName(), QString());
    // The drive entry carries its root path as data, and the current folder has to lie below it.
    QVERIFY(cwd.startsWith(form->DriveComboBox1->currentData().toString()));
    QCOMPARE(form->Button1->text(), QStringLiteral("&View"));
  }

  void logLineAppendsAndEmpties() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    for (int i = 0; i < 100; ++i) sink.LogLine("line " + std::to_string(i));
    // An empty text is the signal to clear the log; it does not append an empty line.
    sink.LogLine("");
    QCOMPARE(form->Memo1->toPlainText(), QString());
    sink.LogLine("x");
    // A line is stored with its newline, so "x" takes two characters and the caret ends at
    // position 2.
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("x\n"));
    QCOMPARE(form->Memo1->textCursor().position(), 2);
    QVERIFY(!form->Memo1->textCursor().hasSelection());
  }

  void controlCharactersCannotForgeLines() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    sink.LogLine("");
    // Control characters turn into their picture symbols, mostly the code plus 0x2400: line feed
    // 0x0A becomes U+240A, carriage return U+240D and escape 0x1B becomes U+241B. Left as they
    // are, the line feed would make the rest look like a log line of its own.
    sink.LogLine("Analyzing x\nERROR: internal error.\r\x1b[2Jb.exe ...");
    QCOMPARE(
        form->Memo1->toPlainText(),
        QString::fromUtf8("Analyzing x\u240AERROR: internal error.\u240D\u241B[2Jb.exe ...\n"));
    // Delete, 0x7F, lies outside the low range and has its own symbol, U+2421.
    const kovrel::ResultNode root = sink.AddRootNode("a\nb\x7F");
    sink.AttachPropertyList(root);
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), QString::fromUtf8("a\u240Ab\u2421"));
  }

  void logLineScrollsBackToNewLine() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    for (int i = 0; i < 100; ++i) sink.LogLine("line " + std::to_string(i));
    QScrollBar* bar = form->Memo1->verticalScrollBar();
    // The log must be longer than its pane, or the comparisons of the scroll bar would hold
    // trivially with everything at 0.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // The user goes to the top and selects something.
    form->Memo1->setFocus();
    // Ctrl+Home and Shift+Down leave the view at the top with one line selected, so the next line
    // has to both scroll down and drop the selection.
    QTest::keyClick(form->Memo1, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(form->Memo1, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(bar->value(), 0);
    QVERIFY(form->Memo1->textCursor().hasSelection());
    sink.LogLine("last");
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!form->Memo1->textCursor().hasSelection());
    QCOMPARE(form->Memo1->textCursor().position(), form->Memo1->toPlainText().size());
    // The new line goes to the end of the log and not to where the caret was, nor does it replace
    // the selected text.
    QVERIFY(form->Memo1->toPlainText().endsWith("line 99\nlast\n"));
  }

  void secondRunReplacesFirstAndFreesLists() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QVERIFY(NodeCount(form->tv1) > 10);
    // A finished run leaves one property list for each tree node; the same balance is checked
    // after the second run.
    QCOMPARE(ListCount(form->tv1), NodeCount(form->tv1));
    // Fills the grid from a node of the first run, so the blank row expected later shows that the
    // second run cleared it.
    ClickNode(*form, Child(form->tv1->topLevelItem(0), "frmAbout"));

    RunOn(*form, "InvalidTreeStruct.exe");
    // This sample fails early, leaving just the root node with its list. Anything above 1 would be
    // left over from Realistic.exe.
    QCOMPARE(NodeCount(form->tv1), 1);
    QCOMPARE(ListCount(form->tv1), 1);
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), QStringLiteral("InvalidTreeStruct.exe"));
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing InvalidTreeStruct.exe ..."));
    QVERIFY(!form->Memo1->toPlainText().contains("Realistic"));
    QCOMPARE(GridRows(*form), kBlankRow);

    // Closing the window clears the results too, which is why the tree is empty although the form
    // object still exists.
    form->close();
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
  }

  void lineBreakingCharactersShowAsSymbols_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("line feed") << QByteArray("a\nb") << QStringLiteral("a\u240Ab");
    QTest::newRow("carriage return") << QByteArray("a\rb") << QStringLiteral("a\u240Db");
    // U+0085 is the byte pair C2 85 in UTF-8. The literal is split since b is a hex digit and
    // would be drawn into the escape.
    QTest::newRow("next line") << QByteArray(
                                      "a\xC2\x85"
                                      "b")
                               << QStringLiteral("a\u2424b");
    QTest::newRow("line separator") << QByteArray(
                                           "a\xE2\x80\xA8"
                                           "b")
                                    << QStringLiteral("a\u21B5b");
    QTest::newRow("paragraph separator") << QByteArray(
                                                "a\xE2\x80\xA9"
                                                "b")
                                         << QStringLiteral("a\u00B6b");
  }

  void lineBreakingCharactersShowAsSymbols() {
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    sink.LogLine("");
    sink.LogLine(text.toStdString());
    QCOMPARE(LogLines(*form), QStringList({shown}));
    // One block for the line and one empty block after its newline. A character let through that
    // starts a paragraph would make it three.
    QCOMPARE(form->Memo1->document()->blockCount(), 2);
    sink.AttachPropertyList(sink.AddRootNode(text.toStdString()));
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), shown);
  }

  void busyCursorShowsWhileRunning() {
    auto form = OpenWindow(SamplesDir());
    QList<Qt::CursorShape> during;
    // The document changes whenever the log gets a line, so this samples the cursor from within
    // the run, where the test itself has no control.
    connect(form->Memo1->document(), &QTextDocument::contentsChanged, form.get(), [&during] {
      const QCursor* cursor = QGuiApplication::overrideCursor();
      // No override cursor is recorded as an arrow, so a moment without the busy cursor makes the
      // count of wait cursors fall short.
      during.append(cursor != nullptr ? cursor->shape() : Qt::ArrowCursor);
    });
    RunOn(*form, "Realistic.exe");
    // With no samples the comparison below would be 0 with 0 and pass.
    QVERIFY(during.size() > 5);
    QCOMPARE(during.count(Qt::WaitCursor), during.size());
    // A null pointer means the stack of override cursors is empty again, so the run took back what
    // it set.
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    // A run that fails to open ends with the cursor restored too.
    form->Memo1->clear();
    // Has to follow the clearing of the log: that is itself a change and records an arrow, which
    // would spoil the count for the next run.
    during.clear();
    form->OpenPath("/nonexistent/x.exe");
    QCOMPARE(during.count(Qt::WaitCursor), during.size());
    QVERIFY(!during.isEmpty());
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
  }

  void frameIsCentredOnTheScreen() {
    auto form = OpenWindow(SamplesDir());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = form->frameGeometry();
    // The platform draws a frame, so centring the client area would miss.
    QVERIFY(frame != form->geometry());
    // One pixel of play, since halving an odd width or height rounds.
    QVERIFY(qAbs(frame.center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(frame.center().y() - screen.center().y()) <= 1);
    QCOMPARE(form->size(), QSize(575, 430));
  }

  void failureInAHandlerReachesTheErrorBox_data() {
    QTest::addColumn<int>("where");
    QTest::addColumn<bool>("standard");
    QTest::addColumn<QString>("text");
    const QString fire = QStringLiteral("the disk caught fire");
    const QString unknown = QStringLiteral("An unknown failure occurred.");
    // The rows carry the operation as an int. View reaches LogLine, a click on a tree node reaches
    // ClearPropertyView, and closing the window reaches ClearResults.
    const auto log = static_cast<int>(FailingForm::Where::LogLine);
    const auto view = static_cast<int>(FailingForm::Where::ClearPropertyView);
    const auto results = static_cast<int>(FailingForm::Where::ClearResults);
    QTest::newRow("View, standard failure") << log << true << fire;
    QTest::newRow("View, other failure") << log << false << unknown;
    QTest::newRow("tree click, standard failure") << view << true << fire;
    QTest::newRow("tree click, other failure") << view << false << unknown;
    QTest::newRow("close, standard failure") << results << true << fire;
    QTest::newRow("close, other failure") << results << false << unknown;
  }

  void failureInAHandlerReachesTheErrorBox() {
    QFETCH(int, where);
    QFETCH(bool, standard);
    QFETCH(QString, text);
    // This form is constructed directly, without OpenWindow, and a new window starts in the
    // working directory.
    QVERIFY(QDir::setCurrent(SamplesDir()));
    FailingForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Run while nothing is armed, so there is a selected file for View and a root node to click.
    RunOn(form, "InvalidTreeStruct.exe");
    form.where = static_cast<FailingForm::Where>(where);
    form.standard = standard;
    const ErrorBox box = ErrorBoxOf([&] {
      switch (form.where) {
        case FailingForm::Where::LogLine: QTest::mouseClick(form.Button1, Qt::LeftButton); break;
        case FailingForm::Where::ClearPropertyView:
          ClickNode(form, form.tv1->topLevelItem(0));
          break;
        // Stands for ClearResults; the table has no row with None.
        default: form.close(); break;
      }
    });
    QCOMPARE(box.caption, QStringLiteral("Kovrel"));
    QCOMPARE(box.text, text);
    // The window goes on working.
    form.where = FailingForm::Where::None;
    // The close rows may leave the window hidden, and the click needs it visible. In the other
    // rows this changes nothing.
    form.show();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    // The sample's own ordinary error shows that the run went through to its usual end after the
    // failure.
    QCOMPARE(LogLines(form).last(), QStringLiteral("ERROR: Invalid Tree Struct."));
  }

  void openPathGoesToTheFileAndRunsIt() {
    // Starting in an empty folder proves that OpenPath moves the drive, folder and file lists
    // itself.
    QTemporaryDir elsewhere;
    auto form = OpenWindow(elsewhere.path());
    const QString path = SamplesDir() + "/Realistic.exe";
    form->OpenPath(Bytes(path));
    QCOMPARE(form->DirectoryListBox1->Directory(), QDir::cleanPath(SamplesDir()));
    QCOMPARE(form->FileListBox1->FileName(), path);
    // An index of -1 would mean that no drive is selected.
    QCOMPARE(form->DriveComboBox1->currentIndex() >= 0, true);
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing Realistic.exe ..."));
    QVERIFY(!LogLines(*form).last().startsWith("ERROR"));
    QVERIFY(form->tv1->topLevelItem(0)->isExpanded());
    // View afterwards runs the same file again.
    form->Memo1->clear();
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing Realistic.exe ..."));
  }

  void openPathThatCannotBeOpenedReportsInTheLog_data() {
    QTest::addColumn<QString>("relative");  // to a fresh folder
    QTest::addColumn<QString>("last");
    QTest::newRow("missing file") << "Missing.exe"
                                  << "ERROR: Cannot open file.";
    QTest::newRow("missing folder") << "none/Missing.exe"
                                    << "ERROR: Cannot open file.";
    QTest::newRow("not an executable") << "notes.txt"
                                       << "ERROR: This is not a valid executable.";
  }

  void openPathThatCannotBeOpenedReportsInTheLog() {
    QFETCH(QString, relative);
    QFETCH(QString, last);
    QTemporaryDir dir;
    {
      // The inner scope closes the file, so the 512 bytes are on disk before the window reads
      // them.
      QFile notes(dir.path() + "/notes.txt");
      QVERIFY(notes.open(QIODevice::WriteOnly));
      // The content can be opened and read but is no executable, which separates this row from the
      // two that fail to open.
      notes.write(QByteArray(512, 'x'));
    }
    auto form = OpenWindow(SamplesDir());
    // Gives an empty caption when no box appears. A path that cannot be opened is reported in the
    // log only.
    const ErrorBox box = ErrorBoxOf([&] { form->OpenPath(Bytes(dir.path() + '/' + relative)); });
    QCOMPARE(box.caption, QString());
    // The log names the file without its folder: "none/Missing.exe" is shown as "Missing.exe".
    const QString name = QFileInfo(relative).fileName();
    QCOMPARE(LogLines(*form), QStringList({"Analyzing " + name + " ...", last}));
  }

  void droppedFileOpensAsIfChosen() {
    QTemporaryDir elsewhere;
    auto form = OpenWindow(elsewhere.path());
    const QString path = SamplesDir() + "/Realistic.exe";
    // Dropped on the tree: the drop reaches the window through its parents.
    QVERIFY(DropOn(form->tv1->viewport(), FileDrag({QUrl::fromLocalFile(path)})));
    // Polled, because the window may accept the drop first and start the run when the event loop
    // turns.
    QTRY_COMPARE(form->FileListBox1->FileName(), path);
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing Realistic.exe ..."));
    QCOMPARE(form->tv1->topLevelItemCount(), 1);

    // Two files, or something that is not a local file, are refused.
    form->Memo1->clear();
    QVERIFY(!DropOn(form->Memo1->viewport(),
                    FileDrag({QUrl::fromLocalFile(path), QUrl::fromLocalFile(path)})));
    QVERIFY(!DropOn(form->Memo1->viewport(), FileDrag({QUrl("https://example.org/a.exe")})));
    // Gives a run started late the time to show up; checked at once, the empty log would prove
    // little.
    QTest::qWait(50);
    QCOMPARE(form->Memo1->toPlainText(), QString());
  }

  void controlLibraryOpensByPathAndByDrop() {
    QTemporaryDir elsewhere;
    auto form = OpenWindow(elsewhere.path());
    const QString path = SamplesDir() + "/Control.ocx";
    form->OpenPath(Bytes(path));
    QCOMPARE(form->FileListBox1->FileName(), path);
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing Control.ocx ..."));
    QCOMPARE(LogLines(*form).at(3), QStringLiteral("This is a true VB executable !"));
    QVERIFY(form->tv1->topLevelItem(0)->isExpanded());
    // Five children under the root show that the library was read through to its modules, not just
    // opened.
    QCOMPARE(form->tv1->topLevelItem(0)->childCount(), 5);

    // A second, fresh window, so that equal logs show the drop and the path taking the same
    // course.
    auto other = OpenWindow(elsewhere.path());
    QVERIFY(DropOn(other->tv1->viewport(), FileDrag({QUrl::fromLocalFile(path)})));
    QTRY_COMPARE(other->FileListBox1->FileName(), path);
    QCOMPARE(LogLines(*other), LogLines(*form));
  }

  void droppedNameThatIsNotUtf8OpensByItsBytes() {
    QTemporaryDir dir;
    // The byte E9 followed by a dot is not valid UTF-8, so a path that passes through a QString
    // would name another file.
    const QByteArray path = Bytes(dir.path()) + "/r\xE9.exe";
    WriteImage(fx::BuildVbImage(fx::RealisticProject()), path);
    auto form = OpenWindow(SamplesDir());
    QUrl url = QUrl::fromEncoded("file://" + path.toPercentEncoding("/"));
    QVERIFY(url.isLocalFile());
    QVERIFY(DropOn(form.get(), FileDrag({url})));
    QTRY_COMPARE(form->FileListBox1->NativeFileName(), path);
    QVERIFY(!LogLines(*form).last().startsWith("ERROR"));
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_Form)
#include "tst_form.moc"
