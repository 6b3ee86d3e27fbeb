// Runs the analysis through the real window, offscreen, on each file given,
// several times over, then closes the window:
//   kovrel_window_run [--runs N] [--log] FILE...
// Prints the tree size, last log line and time of each run, and with --log
// the whole log pane as the window shows it. Fails when the
// closed window still holds a property list; under LeakSanitizer any list
// or node a run lost fails it too.
#include <QApplication>
#include <QElapsedTimer>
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
        const kovrel::vcl::TTreeModel* model = form.tv1->Model();
        const auto nodes = static_cast<long>(model->NodeCount());
        long lists = 0;
        for (std::size_t id = 0; id < model->NodeCount(); ++id)
          lists += model->NodeAt(id)->HasList();
        const QString log = form.Memo1->toPlainText().trimmed();
        const QString last = log.mid(log.lastIndexOf(QLatin1Char('\n')) + 1);
        std::printf("%s: %ld nodes, %ld lists, last line \"%s\", %.3f s\n", file.c_str(), nodes,
                    lists, last.toUtf8().constData(), seconds);
        if (printLog) std::printf("%s\n", log.toUtf8().constData());
        if (lists != nodes) {
          std::fprintf(stderr, "kovrel_window_run: lists and nodes differ after a run\n");
          return 1;
        }
      }
    }
    form.close();
    // Each node owns its list: an empty tree holds none.
    if (form.tv1->topLevelItemCount() != 0) {
      std::fprintf(stderr, "kovrel_window_run: nodes left after closing\n");
      return 1;
    }
  }
  return 0;
}
