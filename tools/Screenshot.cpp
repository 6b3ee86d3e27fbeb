// Renders the window after a run on the realistic sample, with a node's
// lines in the grid: kovrel_screenshot OUTPUT.png [NODE] (run in the samples
// folder; NODE is a caption, txtName unless given).
//   kovrel_screenshot --program OUTPUT.png FILE [FORM CONTROL]: the Program
//     view after a run on FILE, with the control's lines in the grid;
//   kovrel_screenshot --preview OUTPUT.png FILE FORM: FORM's preview window;
//   kovrel_screenshot --code OUTPUT.png FILE PROCEDURE: the listing window
//     that Enter on PROCEDURE (Module.Procedure) in the Program view opens,
//     on its event handler's node where it handles an event; with FIND, that
//     text found in it by Ctrl+F.
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Application.h"
#include "CodeWindow.h"
#include "FormPreview.h"
#include "ProgramView.h"
#include "Unit1.h"

namespace {

// The listing window of a procedure, opened by Enter on its node.
int CodeShot(TForm1& form, const char* output, const QString& procedure, const QString& find) {
  kovrel::ui::ProgramView* view = form.ProgramPane1->View();
  const auto& code = view->Model()->Code();
  std::int32_t wanted = -1;
  for (std::size_t k = 0; code != nullptr && k < code->Procedures().size() && wanted < 0; ++k) {
    if (code->Procedures()[k].title == procedure) wanted = static_cast<std::int32_t>(k);
  }
  // The event handler that leads to it where a control has one, as the
  // user finds it under the control; else the procedure itself.
  QModelIndex node = view->Model()->NodeOfProcedure(wanted);
  std::vector<QModelIndex> open{QModelIndex()};
  while (!open.empty() && wanted >= 0) {
    const QModelIndex parent = open.back();
    open.pop_back();
    for (int row = 0; row < view->model()->rowCount(parent); ++row) {
      const QModelIndex child = view->model()->index(row, 0, parent);
      if (view->Model()->Kind(child) == kovrel::ui::ProgramNodeKind::kHandler &&
          view->Model()->ProcedureOf(child) == wanted) {
        node = child;
        open.clear();
        break;
      }
      open.push_back(child);
    }
  }
  if (!node.isValid()) {
    std::fprintf(stderr, "kovrel_screenshot: the Program view has no procedure %s\n",
                 qPrintable(procedure));
    return 1;
  }
  view->Reveal(node);
  QTest::keyClick(view, Qt::Key_Return);
  const auto windows = form.ProgramPane1->CodeWindows();
  if (windows.isEmpty()) {
    std::fprintf(stderr, "kovrel_screenshot: Enter opened no listing of %s\n",
                 qPrintable(procedure));
    return 1;
  }
  kovrel::ui::CodeWindow* shown = windows.first();
  if (!QTest::qWaitForWindowExposed(shown) ||
      !QTest::qWaitFor([shown] { return shown->Listed(); }, 60000))
    return 1;
  shown->resize(860, 620);
  // The first call that leads to another procedure selected, seen from the top.
  for (int row = 0; row < shown->Model()->rowCount(); ++row) {
    if (shown->Model()->Target(row)) {
      shown->Table()->selectRow(row);
      break;
    }
  }
  shown->Table()->scrollToTop();
  // Found as a user finds it: the find bar and the text typed.
  if (!find.isEmpty()) {
    // What Ctrl+F does; a window manager may not make the window active.
    shown->OpenFind();
    // Typed where it can be (the test library types ASCII only), else put in.
    if (find.toLatin1() == find.toUtf8()) {
      QTest::keyClicks(shown->FindBox(), find);
    } else {
      shown->FindBox()->setText(find);
      shown->FindNext(true);
    }
  }
  // The find bar's place is laid out on a posted event.
  QTest::qWait(50);
  return shown->grab().save(QString::fromLocal8Bit(output)) ? 0 : 1;
}

// The Program view, the preview and the listing, from FILE given as a path.
int ProgramShot(int argc, char* argv[]) {
  const bool preview = std::strcmp(argv[1], "--preview") == 0;
  const bool listing = std::strcmp(argv[1], "--code") == 0;
  if (argc != (preview || listing ? 5 : 4) && !(argc == 6 && !preview)) {
    std::fprintf(stderr,
                 "usage: kovrel_screenshot --program OUTPUT.png FILE [FORM CONTROL]\n"
                 "       kovrel_screenshot --preview OUTPUT.png FILE FORM\n"
                 "       kovrel_screenshot --code OUTPUT.png FILE PROCEDURE [FIND]\n");
    return 2;
  }
  TForm1 form;
  form.show();
  if (!QTest::qWaitForWindowExposed(&form)) return 1;
  form.OpenPath(QByteArray(argv[3]));
  // A long run goes on in the background; the view shows what it ended with.
  (void)QTest::qWaitFor([&form] { return !form.Running(); }, 600000);
  form.activateWindow();
  (void)QTest::qWaitForWindowActive(&form);
  QTest::keyClick(&form, Qt::Key_2, Qt::ControlModifier);
  // The view as it is once the code reading has come in.
  form.ProgramPane1->WaitForCode();
  kovrel::ui::ProgramView* view = form.ProgramPane1->View();
  if (!view->isVisible()) {
    std::fprintf(stderr, "kovrel_screenshot: Ctrl+2 did not show the Program view\n");
    return 1;
  }
  const QString output = QString::fromLocal8Bit(argv[2]);
  if (listing)
    return CodeShot(form, argv[2], QString::fromLocal8Bit(argv[4]),
                    argc == 6 ? QString::fromLocal8Bit(argv[5]) : QString());
  if (preview) {
    const QModelIndex node = view->Model()->FindControl(QString::fromLocal8Bit(argv[4]), {});
    view->Reveal(node);
    QTest::keyClick(view, Qt::Key_Return);
    const auto previews = form.ProgramPane1->Previews();
    if (previews.isEmpty()) {
      std::fprintf(stderr, "kovrel_screenshot: Enter opened no preview of %s\n", argv[4]);
      return 1;
    }
    kovrel::ui::FormPreview* shown = previews.first();
    if (!QTest::qWaitForWindowExposed(shown)) return 1;
    QApplication::processEvents();
    // The title, the client size and where each control is drawn (pixels
    // from the client area's top left), for checking against a .frm.
    const kovrel::ui::FormCanvas* canvas = shown->Canvas();
    std::printf("%s\nclient %d x %d at %d dpi\n", qPrintable(shown->windowTitle()),
                canvas->ClientRect().width(), canvas->ClientRect().height(), canvas->logicalDpiX());
    const auto& controls = canvas->Layout().controls;
    for (std::size_t i = 0; i < controls.size(); ++i) {
      const QRect drawn = canvas->ControlRect(static_cast<int>(i));
      const std::string name =
          controls[i].name +
          (controls[i].index ? "(" + std::to_string(*controls[i].index) + ")" : std::string());
      if (drawn.isEmpty()) {
        std::printf("%s %s not drawn\n", name.c_str(), controls[i].type.c_str());
        continue;
      }
      const QRect at = drawn.translated(-canvas->ClientRect().topLeft());
      std::printf("%s %s %d %d %d %d\n", name.c_str(), controls[i].type.c_str(), at.x(), at.y(),
                  at.width(), at.height());
    }
    return shown->grab().save(output) ? 0 : 1;
  }
  if (argc == 6) {
    const QModelIndex node = view->Model()->FindControl(QString::fromLocal8Bit(argv[4]),
                                                        QString::fromLocal8Bit(argv[5]));
    view->Reveal(node);
    view->scrollTo(node);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(node).center());
  }
  QApplication::processEvents();
  return form.grab().save(output) ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool program =
      argc >= 2 && (std::strcmp(argv[1], "--program") == 0 ||
                    std::strcmp(argv[1], "--preview") == 0 || std::strcmp(argv[1], "--code") == 0);
  if (!program && argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kovrel_screenshot OUTPUT.png [NODE]\n");
    return 2;
  }
  QApplication app(argc, argv);
  kovrel::ui::InitApplication(app);
  if (program) return ProgramShot(argc, argv);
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
