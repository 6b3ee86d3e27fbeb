// The main window: the file chooser, the View button, the result tree, the
// property view and the log, and the window's side of an analysis run.
#pragma once

#include <QAction>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "Application.h"
#include "BackgroundRun.h"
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

  /// Esc: stops a run that is still going, keeping what it built, with the
  /// log line "Stopped.". Enabled only while a run goes on.
  QAction* actStop;

  /// A run that has not ended within this time, with this many nodes built,
  /// goes on while the window paints; a shorter one shows its tree before
  /// View returns, as a run on the window's thread would.
  std::chrono::milliseconds waitedRun{100};
  std::size_t waitedNodes = 10'000;

  /// Whether a run is still going.
  bool Running() const { return run_ != nullptr; }
  /// Stops the run, if one goes on, and waits for its end.
  void StopRun();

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
  enum class Replayed { kEnded, kMore, kNone };

  void Run(const QByteArray& path);
  /// Plays the batches that are ready, for at most `most`.
  Replayed ReplayFor(std::chrono::milliseconds most);
  /// Plays the batches that came while the window was painting; on
  /// replayTimer_ while a run goes on.
  void TakeBatches();
  /// After the last batch: the tree shown whole, "Stopped." if it was.
  void EndRun();
  /// Drops a run whose replay failed; nothing more of it is shown.
  void AbandonRun();

  std::unique_ptr<kovrel::ui::BackgroundRun> run_;
  std::unique_ptr<kovrel::ui::Replayer> replayer_;
  std::optional<kovrel::ui::BusyCursor> busy_;
  QByteArray runPath_;
  QTimer* replayTimer_;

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
