// Runs the analysis through the real window, offscreen, on each file given,
// several times over, then closes the window:
//   kovrel_window_run [--runs N] [--log] FILE...
// Prints the tree size, last log line and time of each run, and with --log
// the whole log pane as the window shows it. Fails when the
// closed window still holds a property list; under LeakSanitizer any list
// or node a run lost fails it too.
#include <QApplication>
#include <QElapsedTimer>
#include <QTreeWidgetItemIterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "Unit1.h"
#include "VclTreeView.h"
#include "kovrel/Engine.h"

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  kovrel::ui::InitApplication(app);

  int runs = 1;
  bool printLog = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--log") == 0) {
      printLog = true;
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty() || runs < 1) {
    std::fprintf(stderr, "usage: kovrel_window_run [--runs N] [--log] FILE...\n");
    return 2;
  }

  const int liveBefore = vcl::PropertyList::LiveCount();
  {
    TForm1 form;
    form.show();
    for (int r = 0; r < runs; ++r) {
      for (const std::string& file : files) {
        QElapsedTimer timer;
        timer.start();
        kovrel::AnalyzeFile(file, static_cast<kovrel::ResultSink&>(form));
        QCoreApplication::processEvents();
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        long nodes = 0;
        for (QTreeWidgetItemIterator it(form.tv1); *it != nullptr; ++it) ++nodes;
        const QString log = form.Memo1->toPlainText().trimmed();
        const QString last = log.mid(log.lastIndexOf(QLatin1Char('\n')) + 1);
        std::printf("%s: %ld nodes, %d lists, last line \"%s\", %.3f s\n", file.c_str(), nodes,
                    vcl::PropertyList::LiveCount() - liveBefore, last.toUtf8().constData(),
                    seconds);
        if (printLog) std::printf("%s\n", log.toUtf8().constData());
        if (vcl::PropertyList::LiveCount() - liveBefore != nodes) {
          std::fprintf(stderr, "kovrel_window_run: lists and nodes differ after a run\n");
          return 1;
        }
      }
    }
    form.close();
    if (vcl::PropertyList::LiveCount() != liveBefore) {
      std::fprintf(stderr, "kovrel_window_run: %d property lists left after closing\n",
                   vcl::PropertyList::LiveCount() - liveBefore);
      return 1;
    }
  }
  return 0;
}
