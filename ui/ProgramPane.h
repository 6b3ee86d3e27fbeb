// The tree pane's second view and what hangs off it: switching between the
// structure view and the Program view, the Program view's lines in the grid,
// and the description it shows, read only when it is first wanted.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "ExportDialogs.h"
#include "kovrel/Code.h"
#include "kovrel/Forms.h"
#include "kovrel/Program.h"
#include "kovrel/Project.h"
#include "kovrel/TypeLibraries.h"

class QAbstractItemView;
class QMenu;
class QPoint;

namespace kovrel::vcl {
class TValueListEditor;
}

namespace kovrel::ui {

class CodeListings;
class CodeWindow;
class FormPreview;
class ProgramFind;
class ProgramView;

/// Most modules, controls, procedure slots and table entries the Program
/// view reads of one file (and as many form-layout blocks).
inline constexpr std::size_t kProgramViewNodes = std::size_t{1} << 18;

/// Lives beside the window's structure view, in the same pane and at the
/// same place, and shows one of the two at a time. Ctrl+1 shows the
/// structure view, Ctrl+2 the Program view; the tree's context menu does
/// the same with the mouse, so that nothing of the window moves for a
/// switch that is not used.
class ProgramPane final : public QObject {
  Q_OBJECT
 public:
  ~ProgramPane() override;
  /// structure is the window's result tree, grid its property view; both
  /// stay the window's. The Program view is made in structure's parent.
  ProgramPane(QWidget* window, QAbstractItemView* structure, vcl::TValueListEditor* grid);

  ProgramView* View() const { return view_; }
  /// Whether the Program view is the one shown.
  bool ProgramShown() const;
  /// Shows the Program view (describing the last file if not yet done) or
  /// the structure view, in the same place and size.
  void ShowProgram();
  void ShowStructure();

  /// A run is about to start: what was shown of the last file goes.
  void RunStarting();
  /// A run on path has ended; the Program view follows it if shown.
  void RunEnded(const QByteArray& path);

  /// Opens the preview of the named form's layout, or raises it when open;
  /// null when the file keeps no layout of that name.
  FormPreview* OpenPreview(const QString& form);
  /// The previews open now.
  QList<FormPreview*> Previews() const;

  /// Opens the listing window of the procedure (of the Program view's code
  /// index), or raises the one that shows it; null when no code was read.
  CodeWindow* OpenCode(std::int32_t procedure);
  /// The listing windows open now.
  QList<CodeWindow*> CodeWindows() const;
  /// Opens Find in the program (Ctrl+Shift+F in the Program view), or
  /// raises it, its text selected.
  ProgramFind* OpenFind();
  /// Find in the program once opened; null before.
  ProgramFind* FindWindow() const;

  /// How a file's code is read: ReadCode unless a test gives another.
  using CodeReader = std::function<ProgramCode(std::string_view path, const AnalyzeOptions& options,
                                               const ProgramDescription& program)>;
  void SetCodeReader(CodeReader reader) { reader_ = std::move(reader); }
  /// Whether the code of the file described is read (or none is to be):
  /// the Program view shows the description at once and the code when it
  /// has been read, on a thread of its own.
  bool CodeRead() const { return !reading_.joinable(); }
  /// Waits for the code reading and shows what it read.
  void WaitForCode();

  /// Replaces the dialogs the exports ask with (tests answer instead).
  void SetDialogs(std::unique_ptr<ExportDialogs> dialogs) { dialogs_ = std::move(dialogs); }
  /// Writes the symbols of the viewed file in the named format
  /// (ghidra, ida, r2, x64dbg), the procedures its code reading found and
  /// its literals with them, to a file the user chooses.
  void ExportSymbols(const QString& format);
  /// Writes each form layout of the viewed file as a .frm into a folder the
  /// user chooses, replacing no file.
  void ExportForms();
  /// Writes the whole project of the viewed file (the .vbp, every object's
  /// file, the report) into a folder the user chooses, replacing no file.
  void ExportProject();
  /// Writes every picture and icon of the viewed file as files of their
  /// formats into a folder the user chooses, replacing no file.
  void ExportPictures();
  /// Writes the listing of every procedure of the viewed file, as
  /// kovrel-dump --disasm prints it, to a file the user chooses.
  void ExportListing();

  /// Asks for the folders of type libraries the Program view names ActiveX
  /// controls' events from, keeps them and reads the file again with them.
  void ChooseTypeLibraries();
  /// The folders the view reads now.
  QStringList TypeLibraryFolders() const { return typeLibraryFolders_; }

  /// The menu the tree pane's context menu shows for a node of either view
  /// (onRoot: the node is a tree's top node). The caller owns it.
  QMenu* ContextMenu(bool onRoot, QWidget* parent);

 private:
  /// How the Program view reads the file.
  AnalyzeOptions Options() const;
  void Describe();
  void UseTypeLibraries();
  /// Takes what the code reading read, if it is still wanted.
  void CodeArrived(std::uint64_t generation);
  /// Forgets a code reading under way, waiting for its thread.
  void DropCodeReading();
  std::string_view PathView() const;
  /// Whether a file has been viewed, described now if not yet; tells the
  /// user when none has.
  bool Described();
  /// The viewed file's name without its extension, with the one given.
  QString SuggestedFile(const QString& extension) const;
  /// Tells which of an export's files (what they are) were not written,
  /// as err lists them.
  void TellNotWritten(const QString& what, const std::ostringstream& err);
  /// Writes bytes to the file, or tells the user why it could not.
  void WriteFile(const QString& file, const std::string& bytes);
  void PopUp(QAbstractItemView* tree, const QPoint& pos);
  void ClosePreviews();
  void CloseCodeWindows();
  void RevealControl(const QString& form, const QString& control, std::optional<int> index);

  QWidget* window_;
  QAbstractItemView* structure_;
  vcl::TValueListEditor* grid_;
  ProgramView* view_;
  QByteArray path_;
  bool described_ = false;
  std::shared_ptr<const ProgramDescription> program_;
  FormsDescription forms_;
  ProjectFileFacts facts_;
  // What the code reading gave, and the listings decoded from it.
  std::shared_ptr<const ProgramCode> code_;
  CodeReader reader_ = [](std::string_view path, const AnalyzeOptions& options,
                          const ProgramDescription& program) {
    return ReadCode(path, options, program);
  };
  std::thread reading_;
  std::uint64_t generation_ = 0;  // the reading wanted; an older one is dropped
  std::mutex readMutex_;
  std::shared_ptr<const ProgramCode> readCode_;  // handed over by reading_
  std::unique_ptr<CodeListings> listings_;
  std::unique_ptr<ExportDialogs> dialogs_ = StandardExportDialogs();
  // The folders as kept, and their libraries, read once for the session
  // (when a file first needs them) and again when the folders change.
  QStringList typeLibraryFolders_;
  std::shared_ptr<const kovrel::TypeLibraryFolders> typeLibraries_;
  QList<QPointer<FormPreview>> previews_;
  QList<QPointer<CodeWindow>> codeWindows_;
  QPointer<ProgramFind> find_;
};

}  // namespace kovrel::ui
