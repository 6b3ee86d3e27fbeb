#include "Unit1.h"

#include <QCloseEvent>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QStyle>
#include <QTextCursor>
#include <QTreeWidgetItemIterator>
#include <exception>
#include <stdexcept>

#include "Application.h"
#include "kovrel/Engine.h"

namespace {

QString FromUtf8(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

/// Text as one line: control characters (a POSIX file name may hold a line
/// break, which would forge a line of the log) show as their Unicode
/// pictures, U+2400 and on.
QString OneLine(std::string_view text) {
  QString line = FromUtf8(text);
  for (QChar& ch : line) {
    const char16_t c = ch.unicode();
    if (c < 0x20)
      ch = QChar(static_cast<char16_t>(0x2400 + c));
    else if (c == 0x7F)
      ch = QChar(char16_t{0x2421});
  }
  return line;
}

// Every handle this window hands out is one of its own tree nodes.
vcl::TTreeNode* Node(kovrel::ResultNode node) {
  return reinterpret_cast<vcl::TTreeNode*>(static_cast<std::uintptr_t>(node));
}

kovrel::ResultNode Handle(vcl::TTreeNode* item) {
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
  setWindowIcon(QIcon(QStringLiteral(":/icons/kovrel.svg")));
  DirectoryListBox1->SetFileList(FileListBox1);
  DriveComboBox1->SetDirList(DirectoryListBox1);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(tv1, &vcl::TTreeView::leftClick, this, &TForm1::tv1Click);

  vcl::AlignControls(this);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    setGeometry(
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()));
  }
  FormCreate();
}

TForm1::~TForm1() {
  // Closing frees the lists; a window destroyed without closing must too.
  ClearResults();
}

void TForm1::closeEvent(QCloseEvent* event) {
  FormClose();
  QWidget::closeEvent(event);
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  vcl::AlignControls(this);
}

void TForm1::FormCreate() {
  LogLine("");
  LogLine("VB5/6 applications binary viewer");
  LogLine(kCreditsLine);
  LogLine(kWebLine);
}

void TForm1::FormClose() {
  ClearResults();
}

void TForm1::Button1Click() {
  const QByteArray path = QFile::encodeName(FileListBox1->FileName());
  try {
    // Nothing is painted per node; the window catches up when the run returns.
    const NoUpdates frozen(this);
    kovrel::AnalyzeFile(std::string_view(path.constData(), static_cast<std::size_t>(path.size())),
                        *this);
  } catch (const std::exception& e) {
    kovrel::ui::ShowErrorBox(this, QString::fromLocal8Bit(e.what()));
  }
}

void TForm1::tv1Click() {
  vl1->Clear();
  if (const QTreeWidgetItem* node = tv1->Selected()) {
    if (const vcl::PropertyList* list = vcl::TTreeView::Data(node)) vl1->SetStrings(list->Lines());
  }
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
  // The tree does not own what a data slot points to.
  for (QTreeWidgetItemIterator it(tv1); *it != nullptr; ++it) delete vcl::TTreeView::Data(*it);
  tv1->clear();
}

void TForm1::ClearPropertyView() {
  vl1->Clear();
}

kovrel::ResultNode TForm1::AddRootNode(std::string_view caption) {
  auto* node = new vcl::TTreeNode(OneLine(caption));
  tv1->insertTopLevelItem(0, node);
  return Handle(node);
}

kovrel::ResultNode TForm1::AddChildNode(kovrel::ResultNode parent, std::string_view caption) {
  auto* node = new vcl::TTreeNode(OneLine(caption));
  Node(parent)->addChild(node);
  return Handle(node);
}

void TForm1::SetNodeImage(kovrel::ResultNode node, int index) {
  // One icon serves as image and selected image.
  Node(node)->SetIcon(ImageList1.Icon(index));
}

void TForm1::AttachPropertyList(kovrel::ResultNode node) {
  vcl::TTreeNode* item = Node(node);
  delete item->List();
  item->SetList(new vcl::PropertyList);
}

void TForm1::AddProperty(kovrel::ResultNode node, std::string_view line) {
  vcl::PropertyList* list = Node(node)->List();
  if (list == nullptr) throw std::logic_error("property line for a node without a list");
  list->Add(QByteArrayView(line.data(), static_cast<qsizetype>(line.size())));
}

void TForm1::ExpandNode(kovrel::ResultNode node) {
  Node(node)->setExpanded(true);
}
