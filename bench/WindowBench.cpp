// kovrel_bench_window IMAGE: selects IMAGE in the real window (offscreen),
// presses View and times until the expanded tree is laid out and painted;
// reports the peak memory this cost and the engine's time alone on the same
// file, measured in this process. kovrel_bench runs it as a child so that the
// peak memory is the window's only.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Unit1.h"
#include "kovrel/Engine.h"

namespace {

using kovrel::bench::Elapsed;
using kovrel::bench::Measure;

// A field of /proc/self/status in bytes (the kernel writes kB).
double StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// Starts a new peak-memory window; false when the kernel does not offer it.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// Lets the window do everything the run left for later: the delayed item
// layout, the update requests and their paints.
void CatchUp() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  int idleRounds = 0;
  while (idleRounds < 2) {
    QCoreApplication::sendPostedEvents();
    idleRounds = dispatcher->processEvents(QEventLoop::AllEvents) ? 0 : idleRounds + 1;
  }
}

int NodeCount(const kovrel::vcl::TTreeView* tree) {
  return static_cast<int>(tree->Model()->NodeCount());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "kovrel_bench_window: %s\n", what);
  std::exit(1);
}

// Counts the paints of a widget, and the longest the event loop went without
// handling a timer of 10 ms: how long a key such as Esc could wait.
class PaintWatch final : public QObject {
 public:
  explicit PaintWatch(QWidget* widget) {
    widget->installEventFilter(this);
    timer_.setInterval(10);
    connect(&timer_, &QTimer::timeout, this, [this] {
      longestGap = std::max(longestGap, static_cast<double>(sinceTick_.nsecsElapsed()) / 1e9);
      sinceTick_.start();
    });
  }
  void Start() {
    sinceTick_.start();
    timer_.start();
  }
  void Stop() { timer_.stop(); }
  int paints = 0;
  double longestGap = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }

 private:
  QTimer timer_;
  QElapsedTimer sinceTick_;
};

// --until-painted IMAGE: presses View once and times until the run has
// ended and the window has laid out and painted what it built; any ending
// counts (a hostile file ends on an error line). Also the memory this cost
// and the longest the window went without painting while the run went on.
int UntilPainted(TForm1& form) {
  const double baseline = StatusBytes("VmRSS");
  const bool peakReset = ResetPeak();
  PaintWatch watch(form.tv1->viewport());
  bool wentOn = false;
  const Elapsed shown = Measure([&] {
    // The wait inside the press counts too.
    watch.Start();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    wentOn = form.Running();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    while (form.Running()) dispatcher->processEvents(QEventLoop::WaitForMoreEvents);
    watch.Stop();
    // The last rows laid out and painted.
    CatchUp();
  });
  const double peak = (peakReset ? StatusBytes("VmHWM") : StatusBytes("VmRSS")) - baseline;
  const auto nodes = static_cast<double>(form.tv1->Model()->NodeCount());
  std::printf(
      "went on after View returned: %s, %d paints of the tree, events waited at most %.0f ms\n",
      wentOn ? "yes" : "no", watch.paints, watch.longestGap * 1e3);
  std::printf("painted wall_ms=%.1f cpu_ms=%.1f nodes=%.0f peak_bytes=%.0f gap_ms=%.1f\n",
              shown.wall * 1e3, shown.cpu * 1e3, nodes, peak, watch.longestGap * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const bool untilPainted = argc == 3 && std::string(argv[1]) == "--until-painted";
  if (argc != 2 && !untilPainted) Fail("usage: kovrel_bench_window [--until-painted] IMAGE");
  const QFileInfo image(QString::fromLocal8Bit(argv[argc - 1]));
  if (!QDir::setCurrent(image.absolutePath())) Fail("cannot enter the image's folder");

  TForm1 form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) Fail("window not exposed");
  const auto found = form.FileListBox1->findItems(image.fileName(), Qt::MatchExactly);
  if (found.isEmpty()) Fail("image not listed in the chooser");
  form.FileListBox1->scrollToItem(found.first());
  QTest::mouseClick(form.FileListBox1->viewport(), Qt::LeftButton, {},
                    form.FileListBox1->visualItemRect(found.first()).center());
  if (form.FileListBox1->FileName() != image.absoluteFilePath()) Fail("image not selected");
  CatchUp();
  if (untilPainted) {
    kovrel::bench::NullSink sink;
    kovrel::AnalyzeFile(image.absoluteFilePath().toStdString(), sink);  // warms the page cache
    return UntilPainted(form);
  }

  const std::string path = image.absoluteFilePath().toStdString();
  // The engine alone on the same file, through a sink that keeps nothing.
  const auto engineAlone = [&] {
    kovrel::bench::NullSink sink;
    kovrel::AnalyzeFile(path, sink);
  };
  const auto pressView = [&] {
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    CatchUp();
  };
  engineAlone();  // warms the page cache

  const double baseline = StatusBytes("VmRSS");
  const bool peakReset = ResetPeak();
  Elapsed clickReturned;
  const Elapsed first = Measure([&] {
    clickReturned = Measure([&] { QTest::mouseClick(form.Button1, Qt::LeftButton); });
    CatchUp();
  });
  const double peak = (peakReset ? StatusBytes("VmHWM") : StatusBytes("VmRSS")) - baseline;

  kovrel::vcl::TTreeNode* root = form.tv1->topLevelItem(0);
  if (root == nullptr || !root->isExpanded()) Fail("the run did not expand the root");
  const int nodes = NodeCount(form.tv1);
  if (!form.tv1->visualItemRect(root->child(0)).isValid()) Fail("the modules are not laid out");

  // Pairs of the engine alone and a press of View, in alternating order.
  // Later presses also free the previous run's tree, as a user's would.
  std::vector<double> ratios, wallRatios, viewCpu, engineCpu;
  for (int i = 0; i < 5; ++i) {
    Elapsed engine, view;
    if (i % 2 == 0) {
      engine = Measure(engineAlone);
      view = Measure(pressView);
    } else {
      view = Measure(pressView);
      engine = Measure(engineAlone);
    }
    ratios.push_back(view.cpu / engine.cpu);
    wallRatios.push_back(view.wall / engine.wall);
    viewCpu.push_back(view.cpu);
    engineCpu.push_back(engine.cpu);
  }
  if (NodeCount(form.tv1) != nodes) Fail("a later run built a different tree");

  std::printf(
      "first press: %.1f ms CPU (%.1f ms wall), of which the run %.1f ms CPU and the "
      "screen catching up %.1f ms CPU\n",
      first.cpu * 1e3, first.wall * 1e3, clickReturned.cpu * 1e3,
      (first.cpu - clickReturned.cpu) * 1e3);
  std::printf("peak memory %s\n", peakReset ? "since View was pressed (VmHWM)"
                                            : "as resident after the run (no peak reset)");
  std::printf(
      "result ratio=%.3f wall_ratio=%.3f view_cpu_ms=%.3f engine_cpu_ms=%.3f nodes=%d "
      "peak_bytes=%.0f\n",
      Median(ratios), Median(wallRatios), Median(viewCpu) * 1e3, Median(engineCpu) * 1e3, nodes,
      peak);
  return 0;
}
