// The folders of type libraries the Program view names ActiveX controls'
// events from: a list the user adds folders to and removes them from, and
// where the window keeps it between sessions (its one setting).
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>

class QListWidget;
class QPushButton;

namespace kovrel::ui {

class TypeLibrariesDialog final : public QDialog {
  Q_OBJECT
 public:
  /// Asks for a folder to add; empty when cancelled.
  using FolderChooser = std::function<QString(QWidget* parent)>;

  TypeLibrariesDialog(const QStringList& folders, QWidget* parent,
                      FolderChooser choose = StandardChooser());

  /// The folders as listed now, in order.
  QStringList Folders() const;
  QListWidget* List() const { return list_; }
  QPushButton* AddButton() const { return add_; }
  QPushButton* RemoveButton() const { return remove_; }

  /// The platform's folder dialog.
  static FolderChooser StandardChooser();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddFolder();
  void RemoveSelected();

  QListWidget* list_;
  QPushButton* add_;
  QPushButton* remove_;
  FolderChooser choose_;
};

/// The folders kept in the platform's settings store, as last chosen.
QStringList StoredTypeLibraryFolders();
void StoreTypeLibraryFolders(const QStringList& folders);

}  // namespace kovrel::ui
