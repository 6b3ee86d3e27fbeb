// The main window: the file chooser, the View button, the result tree, the
// property view and the log, and the window's side of an analysis run.
#pragma once

#include <QWidget>
#include <string_view>

#include "ProgramPane.h"
#include "VclTreeView.h"
#include "kovrel/ResultSink.h"
#include "ui_Unit1.h"

/// The one window of the program. Its components come from Unit1.ui and are
/// public fields, as the form designer makes them; the window keeps no other
/// state. An analysis run reaches it only through the ResultSink operations.
class TForm1 : public QWidget, public Ui::TForm1, public kovrel::ResultSink {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  kovrel::vcl::TImageList ImageList1;
  /// The Program view beside tv1 (Ctrl+2), and what it opens.
  kovrel::ui::ProgramPane* ProgramPane1 = nullptr;

  /// Opens a file given from outside the window (the command line, a drop):
  /// the chooser goes to its folder and selects it, and it is analysed as if
  /// View were pressed. A path the chooser cannot show is analysed as given,
  /// so that the run reports why it cannot be opened.
  void OpenPath(const QByteArray& path);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private slots:
  void FormCreate();
  void FormClose();
  void Button1Click();
  void tv1Click();

 private:
  void Run(const QByteArray& path);

 protected:
  // The window's side of a run. Protected only so that a test can make one
  // of them fail and see where the failure goes.
  void LogLine(std::string_view text) override;
  void ClearResults() override;
  void ClearPropertyView() override;
  kovrel::ResultNode AddRootNode(std::string_view caption) override;
  kovrel::ResultNode AddChildNode(kovrel::ResultNode parent, std::string_view caption) override;
  void SetNodeImage(kovrel::ResultNode node, int index) override;
  void AttachPropertyList(kovrel::ResultNode node) override;
  void AddProperty(kovrel::ResultNode node, std::string_view line) override;
  void ExpandNode(kovrel::ResultNode node) override;
};

/// The banner's second and third lines, after "VB5/6 applications binary viewer".
inline constexpr char kCreditsLine[] = "Kovrel, written by the Kovrel developers; free software";
inline constexpr char kWebLine[] = "Home page: https://kovrel.example/";
