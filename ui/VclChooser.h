// The file chooser: drive selector, folder list and file list, joined by
// their links the way the classic Windows components are. The window handles
// none of their events; it only asks the file list for the selected path.
#pragma once

#include <QComboBox>
#include <QHash>
#include <QListWidget>
#include <QString>

namespace vcl {

class TFileListBox;

/// The folders from the root down to the current one, then the current
/// folder's subfolders. A double-click or Enter on an entry enters it.
class TDirectoryListBox : public QListWidget {
  Q_OBJECT
 public:
  /// Opens on the working directory of the process.
  explicit TDirectoryListBox(QWidget* parent = nullptr);

  QString Directory() const { return directory_; }

  /// Makes path the current folder. A folder that cannot be entered raises
  /// the application's error box and leaves everything as it was.
  bool SetDirectory(const QString& path);

  /// The file list that follows the current folder.
  void SetFileList(TFileListBox* fileList);

 signals:
  void directoryChanged(const QString& path);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Fill();
  void EnterItem(const QListWidgetItem* item);

  QString directory_;
  TFileListBox* fileList_ = nullptr;
};

/// The mounted volumes. Choosing one moves the linked folder list to the
/// folder last visited on it, or to its root.
class TDriveComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TDriveComboBox(QWidget* parent = nullptr);

  void SetDirList(TDirectoryListBox* dirList);

  /// Lists the mounted volumes again.
  void Refresh();

 private:
  void Choose(int index);
  void Follow(const QString& directory);

  TDirectoryListBox* dirList_ = nullptr;
  QHash<QString, QString> lastFolder_;
  int current_ = -1;
};

/// The folder's files matching "*.exe" in any letter case, sorted by name,
/// without folders or hidden files; one selected at most.
class TFileListBox : public QListWidget {
  Q_OBJECT
 public:
  static constexpr char kMask[] = "*.exe";

  explicit TFileListBox(QWidget* parent = nullptr);

  QString Directory() const { return directory_; }

  /// Lists the folder's files; no file is selected afterwards.
  void SetDirectory(const QString& path);

  /// The folder, a separator and the selected name; empty text when no
  /// entry is both current and selected.
  QString FileName() const;

 private:
  QString directory_;
};

}  // namespace vcl
