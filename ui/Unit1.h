// The main window: the file chooser, the View button, the result tree, the
// property view and the log, and the window's side of an analysis run.
#pragma once

#include <QWidget>
#include <string_view>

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

  vcl::TImageList ImageList1;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private slots:
  void FormCreate();
  void FormClose();
  void Button1Click();
  void tv1Click();

 private:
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
