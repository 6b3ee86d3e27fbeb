#include "ProgramPane.h"

#include <QAbstractItemView>
#include <QMenu>
#include <QShortcut>
#include <string_view>

#include "Application.h"
#include "FormPreview.h"
#include "ProgramView.h"
#include "VclControls.h"
#include "VclValueListEditor.h"
#include "kovrel/Program.h"

namespace kovrel::ui {

ProgramPane::ProgramPane(QWidget* window, QAbstractItemView* structure, vcl::TValueListEditor* grid)
    : QObject(window),
      window_(window),
      structure_(structure),
      grid_(grid),
      view_(new ProgramView(structure->parentWidget())) {
  view_->setObjectName(QStringLiteral("ProgramView1"));
  view_->setProperty("align", QStringLiteral("alLeft"));
  view_->setGeometry(structure->geometry());
  view_->hide();
  // Next to the structure view in the Tab order; the hidden one is skipped.
  QWidget::setTabOrder(structure_, view_);

  auto* toStructure = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_1), window);
  auto* toProgram = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_2), window);
  connect(toStructure, &QShortcut::activated, this, [this] { ShowStructure(); });
  connect(toProgram, &QShortcut::activated, this, [this] { ShowProgram(); });

  connect(view_, &ProgramView::layoutOpened, this,
          [this](const QString& form) { Guarded(window_, [&] { OpenPreview(form); }); });
  connect(view_, &ProgramView::nodeChosen, this, [this](const QStringList& lines) {
    grid_->Clear();
    if (!lines.isEmpty()) grid_->SetStrings(lines);
  });
  for (QAbstractItemView* tree : {structure_, static_cast<QAbstractItemView*>(view_)}) {
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this,
            [this, tree](const QPoint& pos) { PopUp(tree, pos); });
  }
}

bool ProgramPane::ProgramShown() const {
  return !view_->isHidden();
}

namespace {

// Puts `to` where `from` is and shows it instead: same place, same width,
// so the splitter and the grid stay where they were.
void Swap(QWidget* from, QWidget* to) {
  if (!to->isHidden()) return;
  to->setGeometry(from->geometry());
  from->hide();
  to->show();
  vcl::AlignControls(to->parentWidget());
}

}  // namespace

void ProgramPane::ShowProgram() {
  Guarded(window_, [this] {
    Swap(structure_, view_);
    if (!described_) Describe();
    view_->setFocus();
  });
}

void ProgramPane::ShowStructure() {
  Guarded(window_, [this] {
    Swap(view_, structure_);
    structure_->setFocus();
  });
}

void ProgramPane::RunStarting() {
  ClosePreviews();
  path_.clear();
  described_ = false;
  forms_ = {};
  view_->Model()->Clear();
}

void ProgramPane::RunEnded(const QByteArray& path) {
  path_ = path;
  described_ = false;
  if (ProgramShown()) Describe();
}

void ProgramPane::Describe() {
  described_ = true;
  if (path_.isEmpty()) {
    view_->Model()->Clear();
    return;
  }
  const BusyCursor busy;
  const std::string_view path(path_.constData(), static_cast<std::size_t>(path_.size()));
  const ProgramDescription program = DescribeProgram(path, AnalyzeOptions{}, CodeReading::kLocate);
  forms_ = ReadForms(path);
  view_->Model()->Build(program, forms_);
  view_->expand(view_->Model()->Root());
}

FormPreview* ProgramPane::OpenPreview(const QString& form) {
  for (const QPointer<FormPreview>& open : previews_) {
    if (open && open->FormName() == form) {
      open->show();
      open->raise();
      open->activateWindow();
      return open;
    }
  }
  for (const FormLayout& layout : forms_.forms) {
    if (QString::fromStdString(layout.name) != form) continue;
    // A window of its own, owned by the main window so that it closes with it.
    auto* preview = new FormPreview(layout, window_);
    connect(preview, &FormPreview::controlClicked, this, &ProgramPane::RevealControl);
    previews_.removeAll(nullptr);
    previews_.append(preview);
    preview->show();
    return preview;
  }
  return nullptr;
}

QList<FormPreview*> ProgramPane::Previews() const {
  QList<FormPreview*> open;
  for (const QPointer<FormPreview>& preview : previews_) {
    if (preview) open.append(preview);
  }
  return open;
}

void ProgramPane::ClosePreviews() {
  for (const QPointer<FormPreview>& preview : previews_) {
    if (preview) preview->close();
  }
  previews_.clear();
}

void ProgramPane::RevealControl(const QString& form, const QString& control,
                                std::optional<int> /*index*/) {
  Guarded(window_, [&] {
    if (!ProgramShown()) ShowProgram();
    view_->Reveal(view_->Model()->FindControl(form, control));
  });
}

QMenu* ProgramPane::ContextMenu(bool /*onRoot*/, QWidget* parent) {
  auto* menu = new QMenu(parent);
  QAction* structure =
      menu->addAction(QStringLiteral("&Structure"), this, [this] { ShowStructure(); });
  structure->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
  structure->setCheckable(true);
  structure->setChecked(!ProgramShown());
  QAction* program = menu->addAction(QStringLiteral("&Program"), this, [this] { ShowProgram(); });
  program->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_2));
  program->setCheckable(true);
  program->setChecked(ProgramShown());
  return menu;
}

void ProgramPane::PopUp(QAbstractItemView* tree, const QPoint& pos) {
  Guarded(window_, [&] {
    const QModelIndex index = tree->indexAt(pos);
    const bool onRoot = index.isValid() && !index.parent().isValid();
    QMenu* menu = ContextMenu(onRoot, tree);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Not exec(): the window's event loop goes on while the menu is up.
    menu->popup(tree->viewport()->mapToGlobal(pos));
  });
}

}  // namespace kovrel::ui
