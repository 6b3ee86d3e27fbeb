// kovrel_bench_window IMAGE: selects IMAGE in the real window (offscreen),
// presses View and times until the expanded tree is laid out and painted;
// reports the peak memory this cost and the engine's time alone on the same
// file, measured in this process. kovrel_bench runs it as a child so that the
// peak memory is the window's only.
#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>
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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) Fail("usage: kovrel_bench_window IMAGE");
  const QFileInfo image(QString::fromLocal8Bit(argv[1]));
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
