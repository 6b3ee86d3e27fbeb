// What the window asks the user when it exports (where to, and how a
// failure is told) and which folders of type libraries it reads. Behind an interface so that tests
// answer instead.
#pragma once

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QWidget;

namespace kovrel::ui {

class ExportDialogs {
 public:
  virtual ~ExportDialogs() = default;
  /// The file to write symbols in the named format to; empty when cancelled.
  virtual QString SymbolsFile(QWidget* parent, const QString& format, const QString& suggested) = 0;
  /// The file to write the program's listing to; empty when cancelled.
  virtual QString ListingFile(QWidget* parent, const QString& suggested) = 0;
  /// The folder to write .frm files into; empty when cancelled.
  virtual QString FormsFolder(QWidget* parent) = 0;
  /// The folder an export with that title writes into (the project, the
  /// pictures); empty when cancelled.
  virtual QString ExportFolder(QWidget* parent, const QString& title) = 0;
  /// Tells why an export failed.
  virtual void Failure(QWidget* parent, const QString& text) = 0;
  /// The folders of type libraries, starting from current; none when cancelled.
  virtual std::optional<QStringList> TypeLibraryFolders(QWidget* parent,
                                                        const QStringList& current) = 0;
};

/// The platform's file and folder dialogs and a warning box.
std::unique_ptr<ExportDialogs> StandardExportDialogs();

}  // namespace kovrel::ui
