// Renders the window after a run on the realistic sample, with a control's
// lines in the grid: kovrel_screenshot OUTPUT.png (run in the samples folder).
#include <QApplication>
#include <QPixmap>
#include <QTest>
#include <cstdio>

#include "Application.h"
#include "Unit1.h"

namespace {

QTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& caption) {
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->text(0) == caption) return parent->child(i);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovrel_screenshot OUTPUT.png\n");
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

  QTreeWidgetItem* root = form.tv1->topLevelItem(0);
  QTreeWidgetItem* formNode = root != nullptr ? Child(root, QStringLiteral("frmMain")) : nullptr;
  if (formNode == nullptr) {
    std::fprintf(stderr, "kovrel_screenshot: the run found no frmMain\n");
    return 1;
  }
  const QRect formRect = form.tv1->visualItemRect(formNode);
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {},
                    QPoint(formRect.left() - form.tv1->indentation() / 2, formRect.center().y()));
  QTreeWidgetItem* control = Child(formNode, QStringLiteral("txtName"));
  if (control == nullptr) return 1;
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {},
                    form.tv1->visualItemRect(control).center());
  QApplication::processEvents();

  if (!form.grab().save(QString::fromLocal8Bit(argv[1]))) {
    std::fprintf(stderr, "kovrel_screenshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
