// Renders the window after a run on the realistic sample, with a node's
// lines in the grid: kovrel_screenshot OUTPUT.png [NODE] (run in the samples
// folder; NODE is a caption, txtName unless given).
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "Application.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kovrel_screenshot OUTPUT.png [NODE]\n");
    return 2;
  }
  QApplication app(argc, argv);
  kovrel::ui::InitApplication(app);
  TForm1 form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;

  const auto files =
      form.FileListBox1->findItems(QStringLiteral("Realistic.exe"), Qt::MatchExactly);
  if (files.isEmpty()) {
    std::fprintf(stderr, "kovrel_screenshot: no Realistic.exe in the working directory\n");
    return 1;
  }
  QTest::mouseClick(form.FileListBox1->viewport(), Qt::LeftButton, {},
                    form.FileListBox1->visualItemRect(files.first()).center());
  QTest::mouseClick(form.Button1, Qt::LeftButton);

  // The node whose lines the grid shows: a control of frmMain unless named.
  const QString caption = argc == 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("txtName");
  kovrel::vcl::TTreeNode* node = nullptr;
  const kovrel::vcl::TTreeModel* model = form.tv1->Model();
  for (std::size_t id = 0; id < model->NodeCount() && node == nullptr; ++id) {
    if (model->NodeAt(id)->text(0) == caption) node = model->NodeAt(id);
  }
  if (node == nullptr) {
    std::fprintf(stderr, "kovrel_screenshot: the run found no node %s\n", qPrintable(caption));
    return 1;
  }
  // Its parent's expand button, clicked as a user would.
  if (kovrel::vcl::TTreeNode* parent = node->parent(); parent != nullptr && !parent->isExpanded()) {
    const QRect parentRect = form.tv1->visualItemRect(parent);
    QTest::mouseClick(
        form.tv1->viewport(), Qt::LeftButton, {},
        QPoint(parentRect.left() - form.tv1->indentation() / 2, parentRect.center().y()));
  }
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {},
                    form.tv1->visualItemRect(node).center());
  QApplication::processEvents();

  if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "kovrel_screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
