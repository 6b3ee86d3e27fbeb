#include "CodeWindow.h"

#include <QAction>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <sstream>

#include "Application.h"
#include "kovrel/formats/ListingOutput.h"

namespace kovrel::ui {
namespace {

// The name in bold over the line the listing text heads it with.
QString HeadingText(const CodeIndex::Procedure& p) {
  std::ostringstream line;
  formats::WriteListingHeading(line, p.named);
  QString text = QString::fromStdString(std::move(line).str()).trimmed();
  // The name is over it already.
  const QString named = QStringLiteral("Procedure ") + p.title + QStringLiteral(", ");
  if (text.startsWith(named)) text = text.mid(named.size());
  if (!p.code->procedure.pcode && p.code->end)
    text += QStringLiteral(", %1 instructions").arg(p.code->instructions);
  return QStringLiteral("<b>%1</b><br>%2").arg(p.title.toHtmlEscaped(), text.toHtmlEscaped());
}

constexpr int kSpannedNotes = 64;

}  // namespace

CodeWindow::CodeWindow(CodeListings* listings, std::int32_t procedure, QWidget* parent)
    : QWidget(parent, Qt::Window),
      listings_(listings),
      heading_(new QLabel(this)),
      table_(new QTableView(this)),
      model_(new ListingModel(this)),
      findBar_(new QWidget(this)),
      findBox_(new QLineEdit(findBar_)),
      findStatus_(new QLabel(findBar_)) {
  setAttribute(Qt::WA_DeleteOnClose);
  heading_->setTextFormat(Qt::RichText);
  heading_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  table_->setFont(fixed);
  model_->SetFont(fixed);
  table_->setModel(model_);
  table_->setObjectName(QStringLiteral("Listing"));
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  table_->setShowGrid(false);
  table_->setTabKeyNavigation(false);
  table_->setMouseTracking(true);
  table_->viewport()->installEventFilter(this);
  table_->installEventFilter(this);
  // One height for every row and widths from the face, not from the rows:
  // nothing is measured per row, whatever the listing's length.
  const QFontMetrics metrics(fixed);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table_->verticalHeader()->setDefaultSectionSize(metrics.height() + 2);
  QHeaderView* columns = table_->horizontalHeader();
  columns->setSectionResizeMode(QHeaderView::Interactive);
  columns->setStretchLastSection(true);
  const int digit = metrics.horizontalAdvance(QLatin1Char('0'));
  columns->resizeSection(ListingModel::kAddress, digit * 10);
  columns->resizeSection(ListingModel::kBytes, digit * 22);
  columns->resizeSection(ListingModel::kInstruction, digit * 42);

  auto* findLayout = new QHBoxLayout(findBar_);
  findLayout->setContentsMargins(0, 0, 0, 0);
  auto* findLabel = new QLabel(QStringLiteral("&Find:"), findBar_);
  findLabel->setBuddy(findBox_);
  findLayout->addWidget(findLabel);
  findLayout->addWidget(findBox_, 1);
  findLayout->addWidget(findStatus_);
  findBox_->installEventFilter(this);
  findBar_->hide();
  connect(findBox_, &QLineEdit::returnPressed, this, [this] { FindNext(true); });
  // As typed: from the current row on, which may hold the text already.
  connect(findBox_, &QLineEdit::textEdited, this, [this] { Find(true, true); });

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(4, 4, 4, 4);
  box->addWidget(heading_);
  box->addWidget(table_, 1);
  box->addWidget(findBar_);

  const auto action = [this](QKeySequence keys, auto slot) {
    auto* a = new QAction(this);
    a->setShortcut(keys);
    a->setShortcutContext(Qt::WindowShortcut);
    connect(a, &QAction::triggered, this, [this, slot] { Guarded(this, [&] { slot(); }); });
    addAction(a);
    return a;
  };
  action(QKeySequence(Qt::ALT | Qt::Key_Left), [this] { GoBack(); });
  action(QKeySequence(Qt::ALT | Qt::Key_Right), [this] { GoForward(); });
  action(QKeySequence(Qt::CTRL | Qt::Key_F), [this] { OpenFind(); });
  action(QKeySequence(Qt::Key_F3), [this] { FindNext(true); });
  action(QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { FindNext(false); });
  action(QKeySequence(Qt::CTRL | Qt::Key_C), [this] { Copy(); });

  connect(table_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if ((index.column() == ListingModel::kInstruction ||
         index.column() == ListingModel::kAnnotation) &&
        QGuiApplication::keyboardModifiers() == Qt::NoModifier)
      Guarded(this, [&] { FollowRow(index.row()); });
  });
  if (listings_ != nullptr) connect(listings_, &CodeListings::listed, this, &CodeWindow::Arrived);

  resize(900, 560);
  Show(procedure, 0);
  table_->setFocus();
}

void CodeWindow::Show(std::int32_t procedure, int row) {
  procedure_ = procedure;
  wantedRow_ = row;
  const auto& procedures = listings_->Index()->Procedures();
  const CodeIndex::Procedure& p = procedures.at(static_cast<std::size_t>(procedure));
  setWindowTitle(p.title + QStringLiteral(" - code"));
  heading_->setText(HeadingText(p));
  std::shared_ptr<const Listing> listing = listings_->Request(procedure);
  model_->SetListing(listing);
  if (listing == nullptr) {
    table_->clearSpans();
    heading_->setText(heading_->text() + QStringLiteral("<br><i>Decoding…</i>"));
    return;
  }
  Arrived(procedure);
}

void CodeWindow::Arrived(std::int32_t procedure) {
  if (procedure != procedure_ || listings_ == nullptr) return;
  if (!Listed()) {
    model_->SetListing(listings_->Request(procedure));
    heading_->setText(
        HeadingText(listings_->Index()->Procedures()[static_cast<std::size_t>(procedure)]));
  }
  // A note without an annotation reads across both text columns. The view
  // keeps spans in a list, so only the first of many notes get one.
  table_->clearSpans();
  int spans = 0;
  for (int row = 0; row < model_->rowCount() && spans < kSpannedNotes; ++row) {
    const ListingLine* line = model_->Line(row);
    if (line->kind != ListingLine::Kind::kNote || !line->annotation.empty()) continue;
    table_->setSpan(row, ListingModel::kInstruction, 1, 2);
    ++spans;
  }
  const int row = std::clamp(wantedRow_, 0, std::max(0, model_->rowCount() - 1));
  const QModelIndex at = model_->index(row, ListingModel::kInstruction);
  table_->setCurrentIndex(at);
  table_->scrollTo(
      at, row == 0 ? QAbstractItemView::PositionAtTop : QAbstractItemView::PositionAtCenter);
}

void CodeWindow::Follow(std::int32_t procedure) {
  back_.push_back({procedure_, table_->currentIndex().row()});
  forward_.clear();
  Show(procedure, 0);
}

void CodeWindow::GoBack() {
  Step(back_, forward_);
}

void CodeWindow::GoForward() {
  Step(forward_, back_);
}

void CodeWindow::Step(std::vector<Place>& from, std::vector<Place>& other) {
  if (from.empty()) return;
  other.push_back({procedure_, table_->currentIndex().row()});
  const Place to = from.back();
  from.pop_back();
  Show(to.procedure, to.row);
}

bool CodeWindow::FollowRow(int row) {
  const std::optional<std::uint32_t> target = model_->Target(row);
  if (!target) return false;
  const std::int32_t procedure = listings_->Index()->At(*target);
  if (procedure < 0) return false;
  Follow(procedure);
  return true;
}

void CodeWindow::OpenFind() {
  findBar_->show();
  findBox_->setFocus();
  findBox_->selectAll();
}

void CodeWindow::FindNext(bool forward) {
  if (findBox_->text().isEmpty()) {
    OpenFind();
    return;
  }
  Find(forward, false);
}

void CodeWindow::Find(bool forward, bool fromCurrent) {
  if (findBox_->text().isEmpty()) {
    findStatus_->clear();
    return;
  }
  const int current = table_->currentIndex().isValid() ? table_->currentIndex().row() : -1;
  const int from = fromCurrent && current >= 0 ? current - 1 : current;
  const int row = model_->Find(findBox_->text(), from, forward);
  if (row < 0) {
    findStatus_->setText(QStringLiteral("Not found"));
    return;
  }
  findStatus_->setText(
      current >= 0 && (forward ? row <= from : row >= from)
          ? (forward ? QStringLiteral("From the top") : QStringLiteral("From the end"))
          : QString());
  const QModelIndex at = model_->index(row, ListingModel::kInstruction);
  table_->setCurrentIndex(at);
  table_->scrollTo(at, QAbstractItemView::PositionAtCenter);
}

QString CodeWindow::SelectedText() const {
  QModelIndexList rows = table_->selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(),
            [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  std::ostringstream text;
  for (const QModelIndex& row : rows) {
    if (const ListingLine* line = model_->Line(row.row())) formats::WriteListingLine(text, *line);
  }
  return QString::fromStdString(std::move(text).str());
}

void CodeWindow::Copy() {
  const QString text = SelectedText();
  if (!text.isEmpty()) QGuiApplication::clipboard()->setText(text);
}

bool CodeWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == table_ && event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        key->modifiers() == Qt::NoModifier) {
      Guarded(this, [&] { FollowRow(table_->currentIndex().row()); });
      return true;
    }
  } else if (watched == findBox_ && event->type() == QEvent::KeyPress &&
             static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    findBar_->hide();
    findStatus_->clear();
    table_->setFocus();
    return true;
  } else if (watched == table_->viewport() && event->type() == QEvent::MouseMove) {
    const QModelIndex at = table_->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    const bool link =
        at.isValid() && model_->Target(at.row()).has_value() &&
        (at.column() == ListingModel::kInstruction || at.column() == ListingModel::kAnnotation);
    table_->viewport()->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace kovrel::ui
