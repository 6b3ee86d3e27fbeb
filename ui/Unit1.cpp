#include "Unit1.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QScreen>
#include <QStyle>
#include <QTextCursor>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <memory>
#include <stdexcept>

#include "Application.h"
#include "BackgroundRun.h"
#include "VclText.h"
#include "kovrel/Engine.h"

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// Text as one line: a POSIX file name may hold a line break, which would
/// forge a line of the log.
QString OneLine(std::string_view text) {
  return kovrel::vcl::VisibleLine(FromUtf8(text));
}

/// The real bytes of the one local file a drag carries; empty otherwise.
QByteArray DroppedFile(const QMimeData* data) {
  if (data == nullptr || !data->hasUrls()) return {};
  const QList<QUrl> urls = data->urls();
  if (urls.size() != 1 || !urls.first().isLocalFile()) return {};
  // Percent-decoded by hand: toLocalFile() would decode the name as UTF-8
  // and lose the bytes of a name that is not.
  return QByteArray::fromPercentEncoding(urls.first().path(QUrl::FullyEncoded).toLatin1());
}

QByteArrayView Bytes(std::string_view text) {
  return {text.data(), static_cast<qsizetype>(text.size())};
}

// Every handle this window hands out is one of its own tree nodes.
kovrel::vcl::TTreeNode* Node(kovrel::ResultNode node) {
  return reinterpret_cast<kovrel::vcl::TTreeNode*>(static_cast<std::uintptr_t>(node));
}

kovrel::ResultNode Handle(kovrel::vcl::TTreeNode* item) {
  return static_cast<kovrel::ResultNode>(reinterpret_cast<std::uintptr_t>(item));
}

/// Holds off painting of a widget for a scope; it repaints once at the end.
class NoUpdates {
 public:
  explicit NoUpdates(QWidget* widget) : widget_(widget), was_(widget->updatesEnabled()) {
    widget_->setUpdatesEnabled(false);
  }
  ~NoUpdates() { widget_->setUpdatesEnabled(was_); }
  NoUpdates(const NoUpdates&) = delete;
  NoUpdates& operator=(const NoUpdates&) = delete;

 private:
  QWidget* widget_;
  bool was_;
};

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setupUi(this);
  tv1->SetImages(&ImageList1);
  actStop = new QAction(QStringLiteral("Stop"), this);
  actStop->setObjectName(QStringLiteral("actStop"));
  actStop->setShortcut(QKeySequence(Qt::Key_Escape));
  actStop->setEnabled(false);
  addAction(actStop);
  replayTimer_ = new QTimer(this);
  replayTimer_->setInterval(5);
  connect(replayTimer_, &QTimer::timeout, this, &TForm1::TakeBatches);
  connect(actStop, &QAction::triggered, this,
          [this] { kovrel::ui::Guarded(this, [this] { StopRun(); }); });
  setWindowIcon(QIcon(QStringLiteral(":/icons/kovrel.svg")));
  DirectoryListBox1->SetFileList(FileListBox1);
  DriveComboBox1->SetDirList(DirectoryListBox1);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(tv1, &kovrel::vcl::TTreeView::leftClick, this, &TForm1::tv1Click);
  ProgramPane1 = new kovrel::ui::ProgramPane(this, tv1, vl1);
  // A file dropped anywhere on the window opens as if chosen.
  setAcceptDrops(true);

  kovrel::vcl::AlignControls(this);
  kovrel::ui::Guarded(this, [this] { FormCreate(); });
}

TForm1::~TForm1() {
  // The run's thread ends before the window it reports to.
  run_.reset();
  // Closing frees the lists; a window destroyed without closing must too.
  ClearResults();
}

void TForm1::closeEvent(QCloseEvent* event) {
  kovrel::ui::Guarded(this, [this] { FormClose(); });
  QWidget::closeEvent(event);
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  // Centred as a whole, frame included; move() places the frame.
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QMargins frame = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
  const QSize outer = size().grownBy(frame);
  move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, outer, screen->availableGeometry())
           .topLeft());
}

void TForm1::dragEnterEvent(QDragEnterEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* event) {
  if (!DroppedFile(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* event) {
  const QByteArray path = DroppedFile(event->mimeData());
  if (path.isEmpty()) return;
  event->acceptProposedAction();
  // After the drop has completed, so that the file manager is not held
  // waiting for it while the run works.
  QMetaObject::invokeMethod(
      this, [this, path] { OpenPath(path); }, Qt::QueuedConnection);
}

void TForm1::OpenPath(const QByteArray& path) {
  kovrel::ui::Guarded(this, [&] {
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArrayLiteral(".") : path.left(slash + 1);
    const QByteArray name = path.mid(slash + 1);
    // Quietly: a folder that cannot be entered is the run's to report.
    if (!name.isEmpty() && DirectoryListBox1->TrySetNativeDirectory(folder) &&
        FileListBox1->SelectNative(name)) {
      Run(FileListBox1->NativeFileName());
    } else {
      Run(path);
    }
  });
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  kovrel::vcl::AlignControls(this);
}

void TForm1::FormCreate() {
  LogLine("");
  LogLine("VB5/6 applications binary viewer");
  LogLine(kCreditsLine);
  LogLine(kWebLine);
}

void TForm1::FormClose() {
  StopRun();
  ClearResults();
}

void TForm1::Button1Click() {
  kovrel::ui::Guarded(this, [this] { Run(FileListBox1->NativeFileName()); });
}

void TForm1::Run(const QByteArray& path) {
  // Runs never overlap: one still going ends first.
  StopRun();
  busy_.emplace();
  ProgramPane1->RunStarting();
  runPath_ = path;
  tv1->Model()->BeginBatch();
  replayer_ = std::make_unique<kovrel::ui::Replayer>(*this);
  run_ = std::make_unique<kovrel::ui::BackgroundRun>(
      std::string(path.constData(), static_cast<std::size_t>(path.size())));
  {
    // Until the run proves long, nothing is painted per batch and no input is
    // taken: a short run ends before View returns.
    const NoUpdates frozen(this);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const Replayed replayed = ReplayFor(std::chrono::milliseconds(10));
      if (!Running()) return;  // the replay failed and dropped the run
      if (replayed == Replayed::kEnded) {
        EndRun();
        return;
      }
      if (std::chrono::steady_clock::now() - start >= waitedRun &&
          replayer_->Nodes() >= waitedNodes)
        break;
      if (replayed == Replayed::kNone) run_->Wait(std::chrono::milliseconds(5));
    }
    tv1->Model()->Publish();
  }
  actStop->setEnabled(true);
  replayTimer_->start();
}

TForm1::Replayed TForm1::ReplayFor(std::chrono::milliseconds most) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::vector<char>> batch = run_->Take();
    if (!batch) return run_->Ended() ? Replayed::kEnded : Replayed::kNone;
    try {
      replayer_->Replay(*batch);
    } catch (...) {
      // As in a run on this thread: a failure while the run clears the panes
      // or announces the file leaves it; one after that ends it in the log.
      const bool announced = replayer_->Announced();
      AbandonRun();
      if (!announced) throw;
      LogLine(kovrel::kReadFailureLine);
      ProgramPane1->RunEnded(runPath_);
      return Replayed::kEnded;
    }
    if (std::chrono::steady_clock::now() - start >= most) return Replayed::kMore;
  }
}

void TForm1::TakeBatches() {
  if (!Running()) return;
  kovrel::ui::Guarded(this, [this] {
    // A slice at a time on a timer, so that the window's other timers, its
    // paints and its input (Esc) get their turns between slices.
    const Replayed replayed = ReplayFor(std::chrono::milliseconds(30));
    if (!Running()) return;
    if (replayed == Replayed::kEnded) {
      EndRun();
      return;
    }
    tv1->Model()->Publish();
  });
}

void TForm1::EndRun() {
  replayTimer_->stop();
  const bool stopped = run_->Stopped();
  run_.reset();
  replayer_.reset();
  actStop->setEnabled(false);
  tv1->Model()->EndBatch();
  if (stopped) LogLine("Stopped.");
  // A stopped run is not described: that would take as long again.
  ProgramPane1->RunEnded(stopped ? QByteArray() : runPath_);
  busy_.reset();
}

void TForm1::AbandonRun() {
  replayTimer_->stop();
  run_.reset();
  replayer_.reset();
  actStop->setEnabled(false);
  tv1->Model()->EndBatch();
  busy_.reset();
}

void TForm1::StopRun() {
  if (!Running()) return;
  run_->Stop();
  // What it built before it saw the stop is shown.
  while (Running()) {
    if (ReplayFor(std::chrono::hours(1)) == Replayed::kEnded) {
      if (Running()) EndRun();
      return;
    }
    run_->Wait(std::chrono::milliseconds(5));
  }
}

void TForm1::tv1Click() {
  kovrel::ui::Guarded(this, [this] {
    ClearPropertyView();
    if (const kovrel::vcl::TTreeNode* node = tv1->Selected(); node != nullptr && node->HasList())
      vl1->SetStrings(node->Lines());
  });
}

void TForm1::LogLine(std::string_view text) {
  if (text.empty()) {
    Memo1->clear();
    return;
  }
  QTextCursor end(Memo1->document());
  end.movePosition(QTextCursor::End);
  end.insertText(OneLine(text) + QLatin1Char('\n'));
  Memo1->moveCursor(QTextCursor::End);
  Memo1->ensureCursorVisible();
}

void TForm1::ClearResults() {
  // The lists live in the tree's store and go with its nodes.
  tv1->Model()->Clear();
}

void TForm1::ClearPropertyView() {
  vl1->Clear();
}

kovrel::ResultNode TForm1::AddRootNode(std::string_view caption) {
  return Handle(tv1->Model()->AddRoot(Bytes(caption)));
}

kovrel::ResultNode TForm1::AddChildNode(kovrel::ResultNode parent, std::string_view caption) {
  return Handle(tv1->Model()->AddChild(Node(parent), Bytes(caption)));
}

void TForm1::SetNodeImage(kovrel::ResultNode node, int index) {
  // One picture serves as image and selected image.
  tv1->Model()->SetImage(Node(node), index);
}

void TForm1::AttachPropertyList(kovrel::ResultNode node) {
  tv1->Model()->AttachList(Node(node));
}

void TForm1::AddProperty(kovrel::ResultNode node, std::string_view line) {
  if (!tv1->Model()->AddLine(Node(node), Bytes(line)))
    throw std::logic_error("property line for a node without a list");
}

void TForm1::ExpandNode(kovrel::ResultNode node) {
  tv1->Model()->Expand(Node(node));
}
