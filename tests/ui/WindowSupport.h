// What the window tests share: opening the window as start-up does, reading
// its panes, and driving it with the mouse as a user would.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QListWidget>
#include <QMenu>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "ImageBuilder.h"
#include "Unit1.h"

namespace kovrel::uitest {

using Rows = std::vector<std::pair<QString, QString>>;
using kovrel::vcl::TTreeNode;

/// What the grid shows when it has no line.
inline const Rows kBlankRow = {{QString(), QString()}};

/// The generated samples (Realistic.exe, InvalidTreeStruct.exe, ...).
QString SamplesDir();

/// Opens the window the way start-up does, with dir as the working directory.
std::unique_ptr<TForm1> OpenWindow(const QString& dir);

QStringList LogLines(const TForm1& form);
QStringList Texts(const QListWidget* list);
Rows GridRows(const TForm1& form);

/// Scrolls to the entry and clicks it; fails the test when it is missing.
void ClickItem(QListWidget* list, const QString& text);
/// A double-click as the platform delivers it: press, release, a second
/// press that Qt turns into a double-click, release.
void DoubleClick(QWidget* widget, QPoint pos);
void DoubleClickItem(QListWidget* list, const QString& text);

/// A left click in the middle of the node's caption.
void ClickNode(TForm1& form, TTreeNode* node);
/// A click on the node's expand button, left of its icon.
void ClickExpandButton(TForm1& form, TTreeNode* node);
TTreeNode* Child(TTreeNode* parent, const QString& caption);
int NodeCount(const kovrel::vcl::TTreeView* tree);
/// Nodes whose data slot holds a property list. A node owns its list, so
/// a list outlives its node only if the node leaks, which the sanitizer
/// tree's leak checker reports.
int ListCount(const kovrel::vcl::TTreeView* tree);

/// Selects the file in the file list and presses View.
void RunOn(TForm1& form, const QString& fileName);

/// Runs action, which must raise the application's error box, and closes
/// the box; returns its caption (empty when no box came up).
QString ErrorBoxCaption(const std::function<void()>& action);

struct ErrorBox {
  QString caption;
  QString text;
};
/// The same, with the box's text too.
ErrorBox ErrorBoxOf(const std::function<void()>& action);

void WriteImage(const kovrel::fixture::Image& image, const QString& path);
/// The same at a path given by its bytes, which need not be valid UTF-8.
void WriteImage(const kovrel::fixture::Image& image, const QByteArray& path);

/// Right-clicks at pos of widget through its window, as the platform
/// delivers it, and returns the context menu that comes up (null if none).
QMenu* RightClickMenu(QWidget* widget, QPoint pos);
/// The menu's entry whose text, less its "&", is text; null if none.
QAction* MenuAction(const QMenu* menu, const QString& text);
/// Clicks the entry of an open menu; fails the test when it is missing.
void ClickMenuAction(QMenu* menu, const QString& text);

/// Waits until the Program view shows the code of the file it describes.
void WaitForCode(TForm1& form);

/// The node of a tree view reached from the top by captions, each step
/// expanded as a user would (so that children made on demand are made);
/// invalid when a step is missing.
QModelIndex ExpandedNode(QTreeView* view, const QStringList& path);

/// Hovers at pos of view's viewport as the platform does (a tool-tip
/// event); returns the tip that comes up, or empty text when none does.
QString ToolTipAt(QAbstractItemView* view, QPoint pos);

}  // namespace kovrel::uitest

/// main() of a window test: the application as start-up makes it, with
/// settings in a folder of the process's own, so neither the user's
/// settings nor another test's reach it.
#define KOVREL_WINDOW_TEST_MAIN(TestClass)                     \
  int main(int argc, char* argv[]) {                           \
    QTemporaryDir settings;                                    \
    qputenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit()); \
    QApplication app(argc, argv);                              \
    kovrel::ui::InitApplication(app);                          \
    TestClass test;                                            \
    return QTest::qExec(&test, argc, argv);                    \
  }
