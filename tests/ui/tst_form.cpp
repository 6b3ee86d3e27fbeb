// The window as a whole: start-up, the log pane and the life of a run.
// Drives the real window with mouse and key events, offscreen.
#include <QScrollBar>
#include <string>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

class tst_Form : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  // Every window frees its lists, whatever the test did.
  void init() { liveLists_ = vcl::PropertyList::LiveCount(); }
  void cleanup() { QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_); }

  void startUpShowsBannerAndWorkingDirectory() {
    auto form = OpenWindow(SamplesDir());
    QCOMPARE(form->windowTitle(), QStringLiteral("Kovrel"));
    QCOMPARE(form->size(), QSize(575, 430));
    QCOMPARE(LogLines(*form),
             QStringList({"VB5/6 applications binary viewer", kCreditsLine, kWebLine}));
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
    QVERIFY(cwd.startsWith(form->DriveComboBox1->currentData().toString()));
    QCOMPARE(form->Button1->text(), QStringLiteral("&View"));
  }

  void logLineAppendsAndEmpties() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    for (int i = 0; i < 100; ++i) sink.LogLine("line " + std::to_string(i));
    sink.LogLine("");
    QCOMPARE(form->Memo1->toPlainText(), QString());
    sink.LogLine("x");
    QCOMPARE(form->Memo1->toPlainText(), QStringLiteral("x\n"));
    QCOMPARE(form->Memo1->textCursor().position(), 2);
    QVERIFY(!form->Memo1->textCursor().hasSelection());
  }

  void controlCharactersCannotForgeLines() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    sink.LogLine("");
    sink.LogLine("Analyzing x\nERROR: internal error.\r\x1b[2Jb.exe ...");
    QCOMPARE(
        form->Memo1->toPlainText(),
        QString::fromUtf8("Analyzing x\u240AERROR: internal error.\u240D\u241B[2Jb.exe ...\n"));
    const kovrel::ResultNode root = sink.AddRootNode("a\nb\x7F");
    sink.AttachPropertyList(root);
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), QString::fromUtf8("a\u240Ab\u2421"));
  }

  void logLineScrollsBackToNewLine() {
    auto form = OpenWindow(SamplesDir());
    kovrel::ResultSink& sink = *form;
    for (int i = 0; i < 100; ++i) sink.LogLine("line " + std::to_string(i));
    QScrollBar* bar = form->Memo1->verticalScrollBar();
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // The user goes to the top and selects something.
    form->Memo1->setFocus();
    QTest::keyClick(form->Memo1, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(form->Memo1, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(bar->value(), 0);
    QVERIFY(form->Memo1->textCursor().hasSelection());
    sink.LogLine("last");
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(!form->Memo1->textCursor().hasSelection());
    QCOMPARE(form->Memo1->textCursor().position(), form->Memo1->toPlainText().size());
    QVERIFY(form->Memo1->toPlainText().endsWith("line 99\nlast\n"));
  }

  void secondRunReplacesFirstAndFreesLists() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QVERIFY(NodeCount(form->tv1) > 10);
    QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_ + NodeCount(form->tv1));
    ClickNode(*form, Child(form->tv1->topLevelItem(0), "frmAbout"));

    RunOn(*form, "InvalidTreeStruct.exe");
    QCOMPARE(NodeCount(form->tv1), 1);
    QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_ + 1);
    QCOMPARE(form->tv1->topLevelItem(0)->text(0), QStringLiteral("InvalidTreeStruct.exe"));
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing InvalidTreeStruct.exe ..."));
    QVERIFY(!form->Memo1->toPlainText().contains("Realistic"));
    QCOMPARE(GridRows(*form), kBlankRow);

    form->close();
    QCOMPARE(vcl::PropertyList::LiveCount(), liveLists_);
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
  }

 private:
  int liveLists_ = 0;
};

KOVREL_WINDOW_TEST_MAIN(tst_Form)
#include "tst_form.moc"
