// Runs that take long: they go on while the window paints, Esc stops them
// with what they built kept, and a short run still ends before View returns.
#include <QAbstractEventDispatcher>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "Application.h"
#include "ImageSurgery.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

using namespace kovrel::uitest;

namespace {

// Counts the paints a widget gets.
class PaintCounter final : public QObject {
 public:
  explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    paints += event->type() == QEvent::Paint;
    return false;
  }
};

Qt::CursorShape Cursor() {
  const QCursor* cursor = QGuiApplication::overrideCursor();
  return cursor != nullptr ? cursor->shape() : Qt::ArrowCursor;
}

// About a million control nodes from a 96 KB file: seconds of work.
constexpr std::size_t kSide = 1000;

}  // namespace

class tst_Run : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    WriteImage(kovrel::hostile::FormsSharingOneArray(kSide, kSide), dir_.path() + "/Long.exe");
    WriteImage(kovrel::hostile::ControlsToTheEnd(30'000), dir_.path() + "/Thirty.exe");
  }

  void aShortRunEndsBeforeViewReturns() {
    auto form = OpenWindow(SamplesDir());
    RunOn(*form, "Realistic.exe");
    QVERIFY(!form->Running());
    QVERIFY(form->tv1->topLevelItem(0)->isExpanded());
    QVERIFY(!form->actStop->isEnabled());
    QCOMPARE(Cursor(), Qt::ArrowCursor);
  }

  void aLongRunGoesOnWhileTheWindowPaints() {
    auto form = OpenWindow(dir_.path());
    form->waitedRun = std::chrono::milliseconds(0);
    form->waitedNodes = 0;
    PaintCounter treePaints(form->tv1->viewport());
    RunOn(*form, "Thirty.exe");
    // View has returned; the run goes on, and so does the window.
    QVERIFY(form->Running());
    QCOMPARE(Cursor(), Qt::WaitCursor);
    QVERIFY(form->actStop->isEnabled());
    const int paintsBefore = treePaints.paints;
    QTRY_VERIFY_WITH_TIMEOUT(!form->Running(), 60000);
    QVERIFY(treePaints.paints > paintsBefore);
    // It ends as it would have on the window's thread.
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: internal error."));
    QCOMPARE(NodeCount(form->tv1), 2 + 30'000);
    QCOMPARE(ListCount(form->tv1), NodeCount(form->tv1));
    QCOMPARE(form->tv1->topLevelItem(0)->child(0)->childCount(), 30'000);
    QCOMPARE(Cursor(), Qt::ArrowCursor);
    QVERIFY(!form->actStop->isEnabled());
    // Its last control shows once its form is expanded and scrolled to the end.
    kovrel::vcl::TTreeNode* formNode = form->tv1->topLevelItem(0)->child(0);
    ClickExpandButton(*form, form->tv1->topLevelItem(0));
    ClickExpandButton(*form, formNode);
    for (int i = 0; i < 10 && !form->tv1->visualItemRect(formNode->child(29'999)).isValid(); ++i) {
      form->tv1->scrollToBottom();
      QApplication::processEvents();
    }
    QVERIFY(form->tv1->visualItemRect(formNode->child(29'999)).isValid());
  }

  void escStopsARunAndKeepsWhatItBuilt() {
    auto form = OpenWindow(dir_.path());
    form->waitedRun = std::chrono::milliseconds(0);
    form->waitedNodes = 0;
    RunOn(*form, "Long.exe");
    QVERIFY(form->Running());
    QTRY_VERIFY(NodeCount(form->tv1) > 1000);
    QTest::keyClick(form->Memo1, Qt::Key_Escape);
    QVERIFY(!form->Running());
    QCOMPARE(LogLines(*form).last(), QStringLiteral("Stopped."));
    QCOMPARE(LogLines(*form).filter("ERROR").size(), 0);
    const int built = NodeCount(form->tv1);
    QVERIFY(built > 1000);
    QVERIFY(built < static_cast<int>(1 + kSide + kSide * kSide));
    QCOMPARE(ListCount(form->tv1), built);
    QVERIFY(!form->tv1->topLevelItem(0)->isExpanded());
    QCOMPARE(Cursor(), Qt::ArrowCursor);
    QVERIFY(!form->actStop->isEnabled());
    // Nothing more arrives, and the nodes are there to click.
    QTest::qWait(50);
    QCOMPARE(NodeCount(form->tv1), built);
    ClickNode(*form, form->tv1->topLevelItem(0));
    QCOMPARE(GridRows(*form).front().first, QStringLiteral("Name"));
    // Esc with no run going does nothing.
    QTest::keyClick(form->Memo1, Qt::Key_Escape);
    QCOMPARE(LogLines(*form).last(), QStringLiteral("Stopped."));
  }

  void viewDuringARunStartsTheNextOneAfterIt() {
    auto form = OpenWindow(dir_.path());
    form->waitedRun = std::chrono::milliseconds(0);
    form->waitedNodes = 0;
    RunOn(*form, "Long.exe");
    QVERIFY(form->Running());
    form->waitedRun = std::chrono::hours(1);
    form->OpenPath(QFile::encodeName(SamplesDir() + "/Realistic.exe"));
    QVERIFY(!form->Running());
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing Realistic.exe ..."));
    QVERIFY(!LogLines(*form).contains(QStringLiteral("Stopped.")));
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
    QVERIFY(form->tv1->topLevelItem(0)->isExpanded());
  }

  void closingDuringARunStopsItAndFreesTheTree() {
    auto form = OpenWindow(dir_.path());
    form->waitedRun = std::chrono::milliseconds(0);
    form->waitedNodes = 0;
    RunOn(*form, "Long.exe");
    QVERIFY(form->Running());
    form->close();
    QVERIFY(!form->Running());
    QCOMPARE(NodeCount(form->tv1), 0);
    QCOMPARE(Cursor(), Qt::ArrowCursor);
  }

 private:
  QTemporaryDir dir_;
};

KOVREL_WINDOW_TEST_MAIN(tst_Run)
#include "tst_run.moc"
