#include "WindowSupport.h"

#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QMessageBox>
#include <QTimer>
#include <QToolTip>

namespace kovrel::uitest {

QString SamplesDir() {
  return qEnvironmentVariable("KOVREL_SAMPLES");
}

std::unique_ptr<TForm1> OpenWindow(const QString& dir) {
  // The directory is set before the form is built and stays set for the whole process. Failures
  // here end the program through qFatal, because QVERIFY returns no value and cannot be used in
  // this function.
  if (!QDir::setCurrent(dir)) qFatal("cannot enter %s", qPrintable(dir));
  auto form = std::make_unique<TForm1>();
  form->show();
  if (!QTest::qWaitForWindowExposed(form.get())) qFatal("window not exposed");
  return form;
}

QStringList LogLines(const TForm1& form) {
  QStringList lines = form.Memo1->toPlainText().split(QLatin1Char('\n'));
  // Text ending in a newline splits into one empty piece too many: "a\n" gives "a" and "". An
  // empty log gives a single empty piece and so comes back as no lines.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

QStringList Texts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts.append(list->item(i)->text());
  return texts;
}

Rows GridRows(const TForm1& form) {
  Rows rows;
  for (int r = 0; r < form.vl1->rowCount(); ++r)
    rows.emplace_back(form.vl1->item(r, 0)->text(), form.vl1->item(r, 1)->text());
  return rows;
}

void ClickItem(QListWidget* list, const QString& text) {
  const auto found = list->findItems(text, Qt::MatchExactly);
  QVERIFY2(!found.isEmpty(), qPrintable(text));
  // Scrolled first, because visualItemRect is relative to the viewport and a click outside it
  // would miss the entry.
  list->scrollToItem(found.first());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(found.first()).center());
}

void DoubleClick(QWidget* widget, QPoint pos) {
  QWidget* window = widget->window();
  // Sent to the top-level window and not to the widget, so pos has to be mapped to window
  // coordinates. The window handle exists only once the window has been created.
  QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, widget->mapTo(window, pos));
}

void DoubleClickItem(QListWidget* list, const QString& text) {
  const auto found = list->findItems(text, Qt::MatchExactly);
  QVERIFY2(!found.isEmpty(), qPrintable(text));
  list->scrollToItem(found.first());
  DoubleClick(list->viewport(), list->visualItemRect(found.first()).center());
}

void ClickNode(TForm1& form, TTreeNode* node) {
  QVERIFY(node != nullptr);
  const QRect rect = form.tv1->visualItemRect(node);
  // The rectangle is invalid when the node is not laid out, for example under a collapsed parent.
  QVERIFY2(rect.isValid(), qPrintable(node->text(0)));
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {}, rect.center());
}

void ClickExpandButton(TForm1& form, TTreeNode* node) {
  const QRect rect = form.tv1->visualItemRect(node);
  // The button sits in the indentation step left of the item: with an indentation of 20 and a left
  // edge at 40, the click lands at x = 30.
  QTest::mouseClick(form.tv1->viewport(), Qt::LeftButton, {},
                    QPoint(rect.left() - form.tv1->indentation() / 2, rect.center().y()));
}

TTreeNode* Child(TTreeNode* parent, const QString& caption) {
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->text(0) == caption) return parent->child(i);
  }
  return nullptr;
}

int NodeCount(const kovrel::vcl::TTreeView* tree) {
  // Counts the nodes in the store, including those whose rows the view has not been shown yet.
  return static_cast<int>(tree->Model()->NodeCount());
}

int ListCount(const kovrel::vcl::TTreeView* tree) {
  const kovrel::vcl::TTreeModel* model = tree->Model();
  int count = 0;
  for (std::size_t id = 0; id < model->NodeCount(); ++id) count += model->NodeAt(id)->HasList();
  return count;
}

void RunOn(TForm1& form, const QString& fileName) {
  ClickItem(form.FileListBox1, fileName);
  QTest::mouseClick(form.Button1, Qt::LeftButton);
}

QString ErrorBoxCaption(const std::function<void()>& action) {
  return ErrorBoxOf(action).caption;
}

ErrorBox ErrorBoxOf(const std::function<void()>& action) {
  // Shared, since the timer outlives this call when no box comes up.
  const auto seen = std::make_shared<ErrorBox>();
  // Queued before action runs, because a modal box blocks action in its own event loop. The timer
  // fires inside that loop, reads the box and closes it, which lets action return.
  QTimer::singleShot(0, [seen] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      *seen = {box->windowTitle(), box->text()};
      box->close();
    }
  });
  action();
  return *seen;
}

void WriteImage(const kovrel::fixture::Image& image, const QString& path) {
  image.WriteTo(QFile::encodeName(path).toStdString());
}

void WriteImage(const kovrel::fixture::Image& image, const QByteArray& path) {
  image.WriteTo(path.toStdString());
}

QMenu* RightClickMenu(QWidget* widget, QPoint pos) {
  QWidget* window = widget->window();
  const QPoint at = widget->mapTo(window, pos);
  QTest::mousePress(window->windowHandle(), Qt::RightButton, {}, at);
  QTest::mouseRelease(window->windowHandle(), Qt::RightButton, {}, at);
  QMenu* menu = nullptr;
  // Null when none came up, which the caller's test tells.
  (void)QTest::qWaitFor(
      [&menu] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        return menu != nullptr && menu->isVisible();
      },
      2000);
  return menu;
}

QAction* MenuAction(const QMenu* menu, const QString& text) {
  // A null menu is passed through, so the result of RightClickMenu can be handed over unchecked.
  if (menu == nullptr) return nullptr;
  for (QAction* action : menu->actions()) {
    if (QString(action->text()).remove(QLatin1Char('&')) == text) return action;
  }
  return nullptr;
}

void ClickMenuAction(QMenu* menu, const QString& text) {
  QAction* action = MenuAction(menu, text);
  QVERIFY2(action != nullptr, qPrintable(text));
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

void WaitForCode(TForm1& form) {
  QTRY_VERIFY_WITH_TIMEOUT(form.ProgramPane1->CodeRead(), 20000);
}

QModelIndex ExpandedNode(QTreeView* view, const QStringList& path) {
  QModelIndex at;
  for (const QString& caption : path) {
    if (at.isValid()) view->expand(at);
    QModelIndex next;
    for (int row = 0; row < view->model()->rowCount(at) && !next.isValid(); ++row) {
      const QModelIndex child = view->model()->index(row, 0, at);
      if (child.data().toString() == caption) next = child;
    }
    if (!next.isValid()) return {};
    at = next;
  }
  return at;
}

QString ToolTipAt(QAbstractItemView* view, QPoint pos) {
  // A tip that is up fades out on a timer; gone first, so that only the
  // answer to this hover counts.
  QToolTip::hideText();
  if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000)) return QStringLiteral("?");
  QHelpEvent event(QEvent::ToolTip, pos, view->viewport()->mapToGlobal(pos));
  // sendEvent delivers at once, so the tip can be read on the next line without waiting.
  QApplication::sendEvent(view->viewport(), &event);
  return QToolTip::isVisible() ? QToolTip::text() : QString();
}

}  // namespace kovrel::uitest
