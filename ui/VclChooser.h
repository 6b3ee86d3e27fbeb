// The file chooser: drive selector, folder list and file list, joined by
// their links the way the classic Windows components are. The window handles
// none of their events; it only asks the file list for the selected path.
//
// Paths are kept as the file system's own bytes: a name that is not valid
// UTF-8 is shown with U+FFFD for its undecodable bytes but opened by its
// real bytes. The QString accessors give the shown form.
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QHash>
#include <QListWidget>
#include <QString>

namespace kovrel::vcl {

class TFileListBox;

/// The folders from the root down to the current one, then the current
/// folder's subfolders. A double-click or Enter on an entry enters it.
class TDirectoryListBox : public QListWidget {
  Q_OBJECT
 public:
  /// Opens on the working directory of the process.
  explicit TDirectoryListBox(QWidget* parent = nullptr);

  /// The current folder as shown.
  QString Directory() const;
  /// The current folder's real bytes.
  QByteArray NativeDirectory() const { return directory_; }

  /// Makes path the current folder. A folder that cannot be entered raises
  /// the application's error box and leaves everything as it was. The
  /// current folder again changes nothing, the file selection included.
  bool SetDirectory(const QString& path);
  bool SetNativeDirectory(const QByteArray& path);
  /// The same without the error box: false when path cannot be entered.
  bool TrySetNativeDirectory(const QByteArray& path);

  /// The file list that follows the current folder.
  void SetFileList(TFileListBox* fileList);

 signals:
  void directoryChanged(const QByteArray& path);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  bool Enter(const QByteArray& path, bool reportFailure);
  void Fill();
  void EnterItem(const QListWidgetItem* item);

  QByteArray directory_;
  TFileListBox* fileList_ = nullptr;
};

/// The mounted volumes. Choosing one moves the linked folder list to the
/// folder last visited on it, or to its root; choosing the current one
/// changes nothing.
class TDriveComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TDriveComboBox(QWidget* parent = nullptr);

  void SetDirList(TDirectoryListBox* dirList);

  /// Lists the mounted volumes again.
  void Refresh();

 private:
  void Choose(int index);
  void Follow(const QByteArray& directory);

  TDirectoryListBox* dirList_ = nullptr;
  QHash<QString, QByteArray> lastFolder_;
  int current_ = -1;
};

/// The folder's files matching "*.exe", "*.dll" or "*.ocx" in any letter
/// case (VB builds programs, ActiveX DLLs and controls), sorted by name,
/// without folders or hidden files; one selected at most.
class TFileListBox : public QListWidget {
  Q_OBJECT
 public:
  static constexpr const char* kExtensions[] = {".exe", ".dll", ".ocx"};

  explicit TFileListBox(QWidget* parent = nullptr);

  /// The folder as shown.
  QString Directory() const;
  QByteArray NativeDirectory() const { return directory_; }

  /// Lists the folder's files; no file is selected afterwards.
  void SetDirectory(const QString& path);
  void SetNativeDirectory(const QByteArray& path);

  /// The folder, a separator and the selected name, as shown; empty text
  /// when no entry is both current and selected.
  QString FileName() const;
  /// The same path in its real bytes.
  QByteArray NativeFileName() const;

  /// Makes the entry of this real file name the one selected; false when
  /// the list has no such entry.
  bool SelectNative(const QByteArray& name);

 protected:
  bool viewportEvent(QEvent* event) override;

 private:
  QByteArray directory_;
};

/// The shown form of a path's or a name's bytes: UTF-8 with U+FFFD for each
/// undecodable byte, and line-breaking characters as visible symbols.
QString ShownName(const QByteArray& bytes);

}  // namespace kovrel::vcl
