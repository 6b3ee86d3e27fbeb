#include "ExportDialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include "Application.h"
#include "TypeLibrariesDialog.h"

namespace kovrel::ui {
namespace {

class StandardDialogs final : public ExportDialogs {
 public:
  QString SymbolsFile(QWidget* parent, const QString& format, const QString& suggested) override {
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Export symbols for %1").arg(format),
                                        suggested);
  }
  QString ListingFile(QWidget* parent, const QString& suggested) override {
    return QFileDialog::getSaveFileName(parent, QStringLiteral("Export listing"), suggested);
  }
  QString FormsFolder(QWidget* parent) override {
    return QFileDialog::getExistingDirectory(parent, QStringLiteral("Export forms as .frm"));
  }
  QString ExportFolder(QWidget* parent, const QString& title) override {
    return QFileDialog::getExistingDirectory(parent, title);
  }
  void Failure(QWidget* parent, const QString& text) override {
    QMessageBox::warning(parent, QString::fromLatin1(kApplicationTitle), text);
  }
  std::optional<QStringList> TypeLibraryFolders(QWidget* parent,
                                                const QStringList& current) override {
    TypeLibrariesDialog dialog(current, parent);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Folders();
  }
};

}  // namespace

std::unique_ptr<ExportDialogs> StandardExportDialogs() {
  return std::make_unique<StandardDialogs>();
}

}  // namespace kovrel::ui
