/*
 * Switches one window between the structure view and the Program view, and runs the Program view's
 * previews, code windows, find window and exports. RunEnded hands in a path; Describe reads the
 * description, forms and facts on the calling thread, shows them, then starts a second thread for
 * the code. CodeArrived joins that thread and builds the tree again with the code and the
 * listings. RunStarting, Describe and the destructor therefore keep one order: end the reading,
 * close the code windows, then drop the listings. Exports pass through Described first, and those
 * that must have the code call WaitForCode.
 */
#include "ProgramPane.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <sstream>
#include <string_view>

#include "Application.h"
#include "CodeListings.h"
#include "CodeWindow.h"
#include "FormPreview.h"
#include "ProgramFind.h"
#include "ProgramView.h"
#include "TypeLibrariesDialog.h"
#include "VclControls.h"
#include "VclValueListEditor.h"
#include "kovrel/Source.h"
#include "kovrel/Text.h"
#include "kovrel/formats/FrmWriter.h"
#include "kovrel/formats/ProjectWriter.h"
#include "kovrel/formats/SymbolOutput.h"

namespace kovrel::ui {

// The Program view becomes a sibling of the structure view with the same geometry and starts
// hidden. No file is read here: describing waits until the view is shown or an export needs it.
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
  connect(view_, &ProgramView::codeOpened, this,
          [this](std::int32_t procedure) { Guarded(window_, [&] { OpenCode(procedure); }); });
  auto* find = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), view_);
  // Ctrl+Shift+F answers only while the focus is in the Program view or a child of it; Ctrl+1 and
  // Ctrl+2 keep the default context and work across the window.
  find->setContext(Qt::WidgetWithChildrenShortcut);
  connect(find, &QShortcut::activated, this, [this] { Guarded(window_, [this] { OpenFind(); }); });
  connect(view_, &ProgramView::nodeChosen, this, [this](const QStringList& lines) {
    // Cleared first, so a node without lines leaves an empty grid and not the lines of the node
    // chosen before.
    grid_->Clear();
    if (!lines.isEmpty()) grid_->SetStrings(lines);
  });
  typeLibraryFolders_ = StoredTypeLibraryFolders();
  UseTypeLibraries();
  // The cast gives both list elements one type; without it the braced list has no common type to
  // deduce and the loop does not compile.
  for (QAbstractItemView* tree : {structure_, static_cast<QAbstractItemView*>(view_)}) {
    tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tree, &QWidget::customContextMenuRequested, this,
            [this, tree](const QPoint& pos) { PopUp(tree, pos); });
  }
}

// The windows and the decoding thread go before the code they show.
ProgramPane::~ProgramPane() {
  // Must come first: the thread's lambda uses this object's mutex and members, and destroying a
  // std::thread that is still joinable ends the process.
  DropCodeReading();
  CloseCodeWindows();
  listings_.reset();
}

// Asks for the explicit hidden flag and not for visibility, so the answer also holds while the
// main window itself is not on screen.
bool ProgramPane::ProgramShown() const {
  return !view_->isHidden();
}

namespace {

// Puts `to` where `from` is and shows it instead: same place, same width,
// so the splitter and the grid stay where they were.
void Swap(QWidget* from, QWidget* to) {
  // Already showing: going on would copy the geometry of the hidden widget over that of the one in
  // use.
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
    // Only the first showing after a run pays for the description; later switches find described_
    // set and just swap the widgets.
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

// Forgets all that belongs to the last file. With path_ empty, showing the Program view during a
// run makes Describe leave an empty tree.
void ProgramPane::RunStarting() {
  DropCodeReading();
  ClosePreviews();
  CloseCodeWindows();
  listings_.reset();
  path_.clear();
  described_ = false;
  program_.reset();
  code_.reset();
  forms_ = {};
  facts_ = {};
  view_->Model()->Clear();
  // The find window outlives the run, and its hits name nodes by number, so it searches again once
  // the model is emptied.
  if (find_) find_->Search();
}

void ProgramPane::RunEnded(const QByteArray& path) {
  path_ = path;
  // Cleared again although RunStarting did so: showing the Program view during the run sets it
  // with no path, and the new file would then never be described.
  described_ = false;
  if (ProgramShown()) Describe();
}

AnalyzeOptions ProgramPane::Options() const {
  // A node here holds its caption and lines as text, far more than the
  // structure view's few words: a hostile file is cut short sooner, the
  // rest left out with a problem.
  AnalyzeOptions options;
  // Describe, the thread's reader and the listers all take their options from here, so they work
  // under the same node limit and with the same type libraries.
  options.maxNodes = kProgramViewNodes;
  options.typeLibraries = typeLibraries_;
  return options;
}

void ProgramPane::Describe() {
  described_ = true;
  // What showed the code read before goes with it.
  DropCodeReading();
  CloseCodeWindows();
  listings_.reset();
  code_.reset();
  if (path_.isEmpty()) {
    view_->Model()->Clear();
    return;
  }
  const BusyCursor busy;
  const std::string_view path = PathView();
  const AnalyzeOptions options = Options();
  // Held as a shared const object: the reading thread reads the same description without a copy or
  // a lock, and its own share keeps it alive if program_ is replaced.
  program_ = std::make_shared<const ProgramDescription>(
      DescribeProgram(path, options, CodeReading::kLocate));
  forms_ = ReadForms(path, options);
  facts_ = ReadProjectFacts(Source::Path(path), options);
  // This first tree has no code index, so it shows at once without calls, strings and imports;
  // CodeArrived builds it a second time with them.
  view_->Model()->Build(*program_, forms_, facts_.icon);
  view_->expand(view_->Model()->Root());
  if (find_) find_->Search();

  // The code reading may walk kMaxCodeInstructions instructions, far longer
  // than the description takes: read on a thread, while the description shows.
  const std::uint64_t generation = ++generation_;
  // Path, options, description and reader are captured by value, so the thread does not depend on
  // members that the window may change meanwhile; the path above all is only a view into path_.
  reading_ = std::thread(
      [this, generation, file = std::string(path), options, program = program_, reader = reader_] {
        std::shared_ptr<const ProgramCode> code;
        // An exception leaving a thread's function would end the process. It becomes a problem
        // entry in an otherwise empty ProgramCode, so the tree is still rebuilt.
        try {
          code = std::make_shared<const ProgramCode>(reader(file, options, *program));
        } catch (const std::exception& e) {
          auto failed = std::make_shared<ProgramCode>();
          failed->problems.push_back(std::string("The code could not be read: ") + e.what());
          code = std::move(failed);
        }
        {
          const std::lock_guard lock(readMutex_);
          readCode_ = std::move(code);
        }
        // Queued, so CodeArrived runs in this object's thread, where widgets may be touched. Qt
        // drops the call if the object is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, generation] { Guarded(window_, [&] { CodeArrived(generation); }); },
            Qt::QueuedConnection);
      });
}

// Blocks until a running reading has finished, as nothing here cuts it short, then throws its
// result away. The new generation makes a call already queued do nothing. Without a thread there
// is nothing to wait for.
void ProgramPane::DropCodeReading() {
  ++generation_;
  if (reading_.joinable()) reading_.join();
  const std::lock_guard lock(readMutex_);
  readCode_.reset();
}

// Takes the result now instead of waiting for the queued call: CodeArrived blocks in its join. The
// queued call comes later, finds no joinable thread and returns.
void ProgramPane::WaitForCode() {
  if (reading_.joinable()) CodeArrived(generation_);
}

void ProgramPane::CodeArrived(std::uint64_t generation) {
  // Two cases end here: a result from a dropped reading, and one that WaitForCode has already
  // taken in.
  if (generation != generation_ || !reading_.joinable()) return;
  const BusyCursor busy;
  // Only after the join is it sure that readCode_ is filled, since WaitForCode can get here while
  // the thread is still reading.
  reading_.join();
  {
    const std::lock_guard lock(readMutex_);
    code_ = std::move(readCode_);
  }
  const std::string_view path = PathView();
  // One index serves both the listings and the model, so a procedure number taken from a tree node
  // means the same procedure in OpenCode.
  auto index = std::make_shared<const CodeIndex>(*program_, code_);
  listings_ = std::make_unique<CodeListings>(
      index, EngineListings(std::string(path), Options(), program_, code_));
  // The tree again, with the code; what the user opened and chose stays.
  const ProgramView::Place place = view_->CurrentPlace();
  // Build resets the model and voids its indexes, hence the place is taken before and restored
  // after it.
  view_->Model()->Build(*program_, forms_, facts_.icon, std::move(index));
  view_->expand(view_->Model()->Root());
  view_->Restore(place);
  if (find_) find_->Search();
}

namespace {

// The open window of the list that shows what is asked for, brought to the
// front; null when none does.
template <typename Window, typename Shows>
Window* Raise(const QList<QPointer<Window>>& windows, Shows shows) {
  for (const QPointer<Window>& open : windows) {
    // A QPointer turns null when its window is deleted, so entries of deleted windows are passed
    // over here.
    if (open && shows(*open)) {
      open->show();
      open->raise();
      open->activateWindow();
      return open;
    }
  }
  return nullptr;
}

}  // namespace

// Keeps one preview for each form name: a second request raises the open one. Null when forms_ has
// no layout of that name.
FormPreview* ProgramPane::OpenPreview(const QString& form) {
  if (FormPreview* open =
          Raise(previews_, [&form](const FormPreview& p) { return p.FormName() == form; }))
    return open;
  for (const FormLayout& layout : forms_.forms) {
    if (QString::fromStdString(layout.name) != form) continue;
    // A window of its own, owned by the main window so that it closes with it.
    auto* preview = new FormPreview(layout, window_);
    connect(preview, &FormPreview::controlClicked, this, &ProgramPane::RevealControl);
    // Sheds the entries of windows deleted since, so the list does not grow with each opening.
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

CodeWindow* ProgramPane::OpenCode(std::int32_t procedure) {
  if (CodeWindow* open = Raise(
          codeWindows_, [procedure](const CodeWindow& w) { return w.Procedure() == procedure; }))
    return open;
  // There are no listings until CodeArrived has run, so nothing opens before that. With 10
  // procedures, 0 to 9 pass; 10, and the -1 of a node without a procedure, give null.
  if (listings_ == nullptr || procedure < 0 ||
      static_cast<std::size_t>(procedure) >= listings_->Index()->Procedures().size())
    return nullptr;
  // A window of its own, owned by the main window so that it closes with it.
  auto* window = new CodeWindow(listings_.get(), procedure, window_);
  codeWindows_.removeAll(nullptr);
  codeWindows_.append(window);
  window->show();
  return window;
}

QList<CodeWindow*> ProgramPane::CodeWindows() const {
  QList<CodeWindow*> open;
  for (const QPointer<CodeWindow>& window : codeWindows_) {
    if (window) open.append(window);
  }
  return open;
}

// Must run before listings_ is reset, because each window was given a bare pointer to it. Deleting
// a null entry does nothing.
void ProgramPane::CloseCodeWindows() {
  for (const QPointer<CodeWindow>& window : codeWindows_) {
    // At once, not later: they show what the next run replaces.
    delete window.data();
  }
  codeWindows_.clear();
}

ProgramFind* ProgramPane::FindWindow() const {
  return find_;
}

ProgramFind* ProgramPane::OpenFind() {
  // Made on first use and then kept; it works on the view's one model, which is refilled and not
  // replaced from run to run.
  if (!find_) {
    find_ = new ProgramFind(view_->Model(), window_);
    connect(find_, &ProgramFind::nodeChosen, this,
            [this](const QModelIndex& node) { view_->Reveal(node); });
  }
  find_->show();
  find_->raise();
  find_->activateWindow();
  find_->Box()->setFocus();
  find_->Box()->selectAll();
  return find_;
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
    // Showing the view also describes the file if that is still to do, so FindControl searches a
    // filled tree. The control's index plays no part: controls that differ only by it lead to the
    // same node.
    if (!ProgramShown()) ShowProgram();
    view_->Reveal(view_->Model()->FindControl(form, control));
  });
}

namespace {

// The names the menu shows for the command line's formats.
QString FormatTitle(std::string_view name) {
  if (name == "ghidra") return QStringLiteral("&Ghidra...");
  if (name == "ida") return QStringLiteral("&IDA...");
  if (name == "r2") return QStringLiteral("&radare2...");
  if (name == "x64dbg") return QStringLiteral("&x64dbg...");
  // A format without a title of its own still gets a menu entry, under its plain name.
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

// Points into path_ and is void once path_ changes; whatever must outlive that takes a std::string
// copy.
std::string_view ProgramPane::PathView() const {
  return {path_.constData(), static_cast<std::size_t>(path_.size())};
}

// The gate of the exports: reports when there is no file, and otherwise makes the description if
// the Program view has not been shown yet.
bool ProgramPane::Described() {
  if (path_.isEmpty()) {
    dialogs_->Failure(window_, QStringLiteral("No file has been viewed."));
    return false;
  }
  if (!described_) Describe();
  return true;
}

QString ProgramPane::SuggestedFile(const QString& extension) const {
  // Only the last extension goes: for app.v2.exe and .lst the suggestion is app.v2.lst.
  return QFileInfo(QString::fromStdString(FileNamePart(PathView()))).completeBaseName() + extension;
}

void ProgramPane::TellNotWritten(const QString& what, const std::ostringstream& err) {
  dialogs_->Failure(window_, QStringLiteral("Some %1 were not written:\n").arg(what) +
                                 QString::fromLocal8Bit(err.str()).trimmed());
}

void ProgramPane::ExportSymbols(const QString& format) {
  Guarded(window_, [&] {
    const formats::SymbolFormat* writer = formats::FindSymbolFormat(format.toStdString());
    if (writer == nullptr) return;
    if (!Described()) return;
    const QString file = dialogs_->SymbolsFile(
        window_, format,
        SuggestedFile(QString::fromUtf8(writer->extension.data(),
                                        static_cast<qsizetype>(writer->extension.size()))));
    // Asked before WaitForCode, so cancelling the dialog costs no wait for the code.
    if (file.isEmpty()) return;
    // With the procedures the code reading found, as the command line writes them.
    WaitForCode();
    if (code_ == nullptr) return;
    std::ostringstream text;
    formats::WriteProgramSymbols(text, *writer, *program_, *code_, FileNamePart(PathView()));
    WriteFile(file, std::move(text).str());
  });
}

void ProgramPane::WriteFile(const QString& file, const std::string& bytes) {
  QFile out(file);
  // Opened without the Text flag, so line ends go out as they are. QFile buffers, so a full disk
  // may show only at the flush, which is why that is checked too.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      out.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
          static_cast<qint64>(bytes.size()) ||
      !out.flush()) {
    dialogs_->Failure(window_, QStringLiteral("Cannot write %1: %2").arg(file, out.errorString()));
  }
}

void ProgramPane::ExportListing() {
  Guarded(window_, [&] {
    if (!Described()) return;
    const QString file = dialogs_->ListingFile(window_, SuggestedFile(QStringLiteral(".lst")));
    if (file.isEmpty()) return;
    WaitForCode();
    if (code_ == nullptr) return;
    const BusyCursor busy;
    // A lister of its own: the listing windows' one belongs to their thread.
    CodeLister lister(PathView(), Options(), *program_, *code_);
    std::vector<const formats::NamedProcedure*> procedures;
    // CodeArrived sets code_ and the model's index together, so the check of code_ above also
    // covers Code(). The pointers collected reach into that index and last as long as the model
    // holds it.
    for (const CodeIndex::Procedure& p : view_->Model()->Code()->Procedures())
      procedures.push_back(&p.named);
    std::ostringstream text;
    formats::WriteListings(text, procedures,
                           [&lister](const ProcedureCode& c) { return lister.List(c); });
    WriteFile(file, std::move(text).str());
  });
}

void ProgramPane::ExportProject() {
  Guarded(window_, [&] {
    if (!Described()) return;
    if (program_->modules.empty()) {
      dialogs_->Failure(window_, QStringLiteral("The file holds no VB project to export."));
      return;
    }
    const QString folder = dialogs_->ExportFolder(window_, QStringLiteral("Export project"));
    if (folder.isEmpty()) return;
    const std::string name = FileNamePart(PathView());
    std::ostringstream err;
    if (!formats::WriteExportFiles(formats::ProjectFiles({*program_, forms_, facts_, name,
                                                          code_.get(), typeLibraries_.get()}),
                                   QFile::encodeName(folder).toStdString(), false, err))
      TellNotWritten(QStringLiteral("files"), err);
  });
}

void ProgramPane::ExportPictures() {
  Guarded(window_, [&] {
    if (!Described()) return;
    // Collected before the folder is asked for, so a file without pictures gets the message and no
    // folder dialog.
    const std::vector<formats::ExportFile> files =
        formats::PictureFiles(forms_, facts_, program_->project.name);
    if (files.empty()) {
      dialogs_->Failure(window_, QStringLiteral("The file keeps no picture or icon."));
      return;
    }
    const QString folder = dialogs_->ExportFolder(window_, QStringLiteral("Export pictures"));
    if (folder.isEmpty()) return;
    std::ostringstream err;
    if (!formats::WriteExportFiles(files, QFile::encodeName(folder).toStdString(), false, err))
      TellNotWritten(QStringLiteral("pictures"), err);
  });
}

void ProgramPane::ExportForms() {
  Guarded(window_, [&] {
    if (!Described()) return;
    if (forms_.forms.empty()) {
      dialogs_->Failure(window_, QStringLiteral("The file keeps no form layout to export."));
      return;
    }
    const QString folder = dialogs_->FormsFolder(window_);
    if (folder.isEmpty()) return;
    std::ostringstream err;
    if (!formats::ExportForms(forms_, QFile::encodeName(folder).toStdString(), false, err))
      TellNotWritten(QStringLiteral("forms"), err);
  });
}

void ProgramPane::UseTypeLibraries() {
  std::vector<std::string> folders;
  for (const QString& folder : typeLibraryFolders_)
    folders.push_back(QFile::encodeName(folder).toStdString());
  // Always a new object, never a change to the old one: a reading still under way keeps the
  // folders it started with. No folders at all give null.
  typeLibraries_ =
      folders.empty() ? nullptr : std::make_shared<const kovrel::TypeLibraryFolders>(folders);
}

void ProgramPane::ChooseTypeLibraries() {
  Guarded(window_, [this] {
    const std::optional<QStringList> chosen =
        dialogs_->TypeLibraryFolders(window_, typeLibraryFolders_);
    // No value means cancelled, while an empty list is a choice and removes the folders. The
    // comparison heeds order, so the same folders rearranged count as a change.
    if (!chosen || *chosen == typeLibraryFolders_) return;
    typeLibraryFolders_ = *chosen;
    StoreTypeLibraryFolders(typeLibraryFolders_);
    UseTypeLibraries();
    // What is shown was named with the old folders.
    described_ = false;
    // With the view hidden the work is put off until it is shown or an export calls Described.
    if (ProgramShown()) Describe();
  });
}

QMenu* ProgramPane::ContextMenu(bool onRoot, QWidget* parent) {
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
  if (onRoot) {
    menu->addSeparator();
    QMenu* symbols = menu->addMenu(QStringLiteral("Export &symbols"));
    for (const formats::SymbolFormat& format : formats::SymbolFormats()) {
      // The lambda keeps this copy of the format's own name, which ExportSymbols looks up; the
      // title with its & is for display only.
      const QString name =
          QString::fromUtf8(format.name.data(), static_cast<qsizetype>(format.name.size()));
      symbols->addAction(FormatTitle(format.name), this, [this, name] { ExportSymbols(name); });
    }
    menu->addAction(QStringLiteral("Export &forms as .frm..."), this, [this] { ExportForms(); });
    menu->addAction(QStringLiteral("Export pro&ject..."), this, [this] { ExportProject(); });
    menu->addAction(QStringLiteral("Export &pictures..."), this, [this] { ExportPictures(); });
    menu->addAction(QStringLiteral("Export &listing..."), this, [this] { ExportListing(); });
  }
  menu->addSeparator();
  menu->addAction(QStringLiteral("&Type libraries..."), this, [this] { ChooseTypeLibraries(); });
  return menu;
}

void ProgramPane::PopUp(QAbstractItemView* tree, const QPoint& pos) {
  Guarded(window_, [&] {
    const QModelIndex index = tree->indexAt(pos);
    // True for a top-level row of either tree. A click on empty space gives an invalid index, and
    // the menu then comes without the exports.
    const bool onRoot = index.isValid() && !index.parent().isValid();
    QMenu* menu = ContextMenu(onRoot, tree);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Not exec(): the window's event loop goes on while the menu is up.
    menu->popup(tree->viewport()->mapToGlobal(pos));
  });
}

}  // namespace kovrel::ui
