// A run on a large form must not repaint, re-lay-out or notify the view per
// node: the tree and the log catch up once, after the run has returned.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>

#include "ImageBuilder.h"
#include "Unit1.h"

namespace fx = kovrel::fixture;

namespace {

// Counts the events of one type that reach a widget while armed.
class EventCounter final : public QObject {
 public:
  EventCounter(QWidget* widget, QEvent::Type type) : type_(type) {
    widget->installEventFilter(this);
  }
  int during = 0;  // while a run was on
  int after = 0;   // once it had returned
  bool running = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == type_) ++(running ? during : after);
    return false;
  }

 private:
  QEvent::Type type_;
};

void CatchUp() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::sendPostedEvents();
    QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
  }
}

constexpr int kControls = 2000;

}  // namespace

class RunRepaintTest : public QObject {
  Q_OBJECT

 private slots:
  void largeRunPaintsOnceAfterwards() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    fx::ProjectDesc project;
    fx::ModuleDesc form{fx::kKindForm, "frmGrid", {}, {}};
    for (int i = 0; i < kControls; ++i)
      form.controls.push_back({fx::kTextBox, "txt" + std::to_string(i), fx::Addr(0x1A2C), 0});
    project.modules = {form, {fx::kKindModule, "modMain", {}, {}}};
    fx::BuildVbImage(project).WriteTo(dir.filePath("Grid.exe").toStdString());

    QVERIFY(QDir::setCurrent(dir.path()));
    TForm1 window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto found = window.FileListBox1->findItems("Grid.exe", Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    QTest::mouseClick(window.FileListBox1->viewport(), Qt::LeftButton, {},
                      window.FileListBox1->visualItemRect(found.first()).center());
    CatchUp();

    EventCounter treePaints(window.tv1->viewport(), QEvent::Paint);
    EventCounter logPaints(window.Memo1->viewport(), QEvent::Paint);
    EventCounter treeLayouts(window.tv1, QEvent::LayoutRequest);
    QSignalSpy changed(window.tv1->model(), &QAbstractItemModel::dataChanged);

    treePaints.running = logPaints.running = treeLayouts.running = true;
    QTest::mouseClick(window.Button1, Qt::LeftButton);
    treePaints.running = logPaints.running = treeLayouts.running = false;
    QCOMPARE(changed.count(), 0);
    QCOMPARE(treePaints.during, 0);
    QCOMPARE(logPaints.during, 0);
    QCOMPARE(treeLayouts.during, 0);

    CatchUp();
    kovrel::vcl::TTreeNode* root = window.tv1->topLevelItem(0);
    QVERIFY(root != nullptr);
    QVERIFY(root->isExpanded());
    QCOMPARE(root->child(0)->childCount(), kControls);
    // The screen caught up: painted, but not once per node.
    QVERIFY(treePaints.after >= 1);
    QVERIFY(treePaints.after <= 3);
    QVERIFY(window.tv1->visualItemRect(root->child(1)).isValid());
  }
};

QTEST_MAIN(RunRepaintTest)
#include "RunRepaintTest.moc"
