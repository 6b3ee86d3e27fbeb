/*
 * Fills the folder and file lists from disk and keeps them and the volume selector on the same
 * folder. A move goes through Enter, which probes the target, refills the folder list, passes the
 * folder to the linked file list and then emits directoryChanged. That signal brings the volume
 * selector along through Follow, while a choice in the selector goes the other way, through
 * SetNativeDirectory. Rows carry the real bytes in item data beside the shown text, and paths are
 * built from those bytes.
 */
#include "VclChooser.h"

#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyledItemDelegate>
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Application.h"
#include "VclText.h"

namespace kovrel::vcl {
namespace {

// In the folder list this role holds a full path, in the file list a bare name that NativeFileName
// joins to the folder.
constexpr int kPathRole = Qt::UserRole;
constexpr int kLevelRole = Qt::UserRole + 1;

/// Rows of one fixed height, indented by their level.
class RowDelegate final : public QStyledItemDelegate {
 public:
  RowDelegate(int height, int indentStep, QObject* parent)
      : QStyledItemDelegate(parent), height_(height), indentStep_(indentStep) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    // The indent counts towards the width, so that the list can scroll far enough to show a deep
    // row whole: level 3 with a step of 10 adds 30 pixels. A row without a level reads as 0 and
    // gets no indent.
    size.setWidth(size.width() + index.data(kLevelRole).toInt() * indentStep_);
    size.setHeight(height_);
    return size;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem indented(option);
    // Only the left edge moves; the right edge stays, so the row narrows instead of running out of
    // the view.
    indented.rect.setLeft(option.rect.left() + index.data(kLevelRole).toInt() * indentStep_);
    QStyledItemDelegate::paint(painter, indented, index);
  }

 private:
  int height_;
  int indentStep_;
};

std::filesystem::path FsPath(const QByteArray& bytes) {
  return std::filesystem::path(
      std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

/// Why path cannot be listed, in the platform's words; empty when it can.
QString EnterError(const QByteArray& path) {
  std::error_code error;
  // Opening the folder is the test itself, so a missing path, a plain file and a folder without
  // read permission all give an error here. The error_code form reports it without throwing.
  const std::filesystem::directory_iterator probe(FsPath(path), error);
  if (!error) return {};
  return QString::fromLocal8Bit(error.message());
}

QByteArray WorkingDirectory() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  // The working directory may have been deleted or be unreachable; the root then stands in for it.
  if (error) return QByteArrayLiteral("/");
  return QByteArray::fromStdString(cwd.native());
}

/// path made absolute, without "." and ".." parts or doubled separators.
QByteArray CleanAbsolute(const QByteArray& path) {
  // Works on the text alone: "/a/./b//../c" gives the parts a and c, so "/a/c". Symbolic links are
  // not resolved, so ".." after a link drops the link's own name. The result has no trailing slash
  // except for the root itself, which lets Enter compare folders byte by byte.
  const QByteArray full = path.startsWith('/') ? path : WorkingDirectory() + '/' + path;
  QList<QByteArray> parts;
  for (const QByteArray& part : full.split('/')) {
    if (part.isEmpty() || part == ".") continue;
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/.." becomes "/".
      if (!parts.isEmpty()) parts.removeLast();
      continue;
    }
    parts.append(part);
  }
  return '/' + parts.join('/');
}

QByteArray Join(const QByteArray& folder, const QByteArray& name) {
  // The root already ends in its separator; adding another would give "//name".
  return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

bool HasListedExtension(const QByteArray& name) {
  const QByteArray lower = name.toLower();
  // The name must be longer than the extension, so "a.EXE" passes but a bare ".exe" does not.
  for (const char* extension : TFileListBox::kExtensions)
    if (lower.size() > static_cast<qsizetype>(qstrlen(extension)) && lower.endsWith(extension))
      return true;
  return false;
}

// The bytes build paths and the text is for display and sorting; the text cannot replace the
// bytes, since two different names may be shown alike.
struct Entry {
  QByteArray name;
  QString shown;
};

/// The folder's entries that are not hidden and are of the kind asked for,
/// in name order regardless of letter case. Read by their bytes: Qt's own
/// listing drops names that are not valid in the locale's encoding.
std::vector<Entry> List(const QByteArray& folder, bool folders) {
  std::vector<Entry> entries;
  std::error_code error;
  // A folder that cannot be opened gives an empty list, and a failure midway ends the loop with
  // the entries read so far.
  for (std::filesystem::directory_iterator it(FsPath(folder), error), end; !error && it != end;
       it.increment(error)) {
    const QByteArray name = QByteArray::fromStdString(it->path().filename().native());
    if (name.isEmpty() || name.startsWith('.')) continue;
    std::error_code statError;
    const std::filesystem::file_status status = it->status(statError);  // follows links
    // An entry whose type cannot be read is left out, and the listing goes on with the next one.
    if (statError) continue;
    if (folders) {
      if (!std::filesystem::is_directory(status)) continue;
    } else {
      if (!std::filesystem::is_regular_file(status)) continue;
      if (!HasListedExtension(name)) continue;
    }
    entries.push_back({name, ShownName(name)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int order = a.shown.compare(b.shown, Qt::CaseInsensitive);
    // Names that differ only in case, such as "A.exe" and "a.exe", compare equal as shown; their
    // bytes then settle the order, which std::sort would otherwise leave open.
    return order != 0 ? order < 0 : a.name < b.name;
  });
  return entries;
}

}  // namespace

QString ShownName(const QByteArray& bytes) {
  return VisibleLine(QString::fromUtf8(bytes));
}

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : QListWidget(parent), directory_(CleanAbsolute(WorkingDirectory())) {
  // Rows are 16 pixels high and each level is indented by 10.
  setItemDelegate(new RowDelegate(16, 10, this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  Fill();
}

QString TDirectoryListBox::Directory() const {
  return ShownName(directory_);
}

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  // The file list gets the current folder at once, because Enter passes it on only when the folder
  // changes.
  if (fileList_ != nullptr) fileList_->SetNativeDirectory(directory_);
}

bool TDirectoryListBox::SetDirectory(const QString& path) {
  return Enter(QFile::encodeName(path), true);
}

bool TDirectoryListBox::SetNativeDirectory(const QByteArray& path) {
  return Enter(path, true);
}

bool TDirectoryListBox::TrySetNativeDirectory(const QByteArray& path) {
  return Enter(path, false);
}

bool TDirectoryListBox::Enter(const QByteArray& path, bool reportFailure) {
  const QByteArray target = CleanAbsolute(path);
  // The folder and its file selection stay as they are.
  if (target == directory_) return true;
  // Probed before anything is changed, so a failure leaves the folder, both lists and the volume
  // selector as they were.
  const QString error = EnterError(target);
  if (!error.isEmpty()) {
    if (reportFailure) {
      kovrel::ui::ShowErrorBox(this,
                               tr("Cannot open the folder %1: %2").arg(ShownName(target), error));
    }
    return false;
  }
  directory_ = target;
  Fill();
  // The file list is refilled before the signal goes out, so receivers find both lists already on
  // the new folder.
  if (fileList_ != nullptr) fileList_->SetNativeDirectory(directory_);
  emit directoryChanged(directory_);
  return true;
}

// For "/usr/lib" the rows are "/" at level 0, "usr" at 1, "lib" at 2, then the subfolders of
// "/usr/lib" at 3. Each row keeps the full path up to itself.
void TDirectoryListBox::Fill() {
  clear();
  const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
  const auto add = [this](const QIcon& icon, const QString& text, const QByteArray& path,
                          int level) {
    // Constructing the item with the list as parent appends it and gives the list ownership;
    // clear() deletes it.
    auto* item = new QListWidgetItem(icon, text, this);
    item->setData(kPathRole, path);
    item->setData(kLevelRole, level);
    return item;
  };

  QListWidgetItem* current = add(open, QStringLiteral("/"), QByteArrayLiteral("/"), 0);
  QByteArray path;
  int level = 0;
  for (const QByteArray& part : directory_.split('/')) {
    // Splitting at the leading slash yields an empty first part, and "/" alone yields only empty
    // ones; the root row is already there.
    if (part.isEmpty()) continue;
    path += '/' + part;
    current = add(open, ShownName(part), path, ++level);
  }
  for (const Entry& sub : List(directory_, true))
    add(closed, sub.shown, Join(directory_, sub.name), level + 1);
  // The current row is the folder itself, not a subfolder, so pressing Enter right after a move
  // changes nothing.
  setCurrentItem(current);
  scrollToItem(current);
}

void TDirectoryListBox::EnterItem(const QListWidgetItem* item) {
  // A double-click below the last row hits no item.
  if (item == nullptr) return;
  // Copied first: filling the list again deletes the item.
  const QByteArray path = item->data(kPathRole).toByteArray();
  SetNativeDirectory(path);
}

void TDirectoryListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) {
    kovrel::ui::Guarded(this, [&] { EnterItem(itemAt(event->position().toPoint())); });
  }
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    kovrel::ui::Guarded(this, [&] { EnterItem(currentItem()); });
    // The key stops here and is not passed to the base class.
    return;
  }
  QListWidget::keyPressEvent(event);
}

bool TDirectoryListBox::viewportEvent(QEvent* event) {
  if (ShowCutTextHint(this, event)) return true;
  return QListWidget::viewportEvent(event);
}

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  Refresh();
  // The activated signal comes from a user's choice and not from setCurrentIndex, so Follow cannot
  // set off another Choose.
  connect(this, &QComboBox::activated, this,
          [this](int index) { kovrel::ui::Guarded(this, [&] { Choose(index); }); });
}

void TDriveComboBox::Refresh() {
  const QSignalBlocker blocker(this);
  clear();
  QStringList roots;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    if (volume.isValid() && volume.isReady() && QFileInfo(volume.rootPath()).isDir())
      roots.append(volume.rootPath());
  }
  roots.removeDuplicates();
  roots.sort();
  for (const QString& root : roots) addItem(root, root);
  // The old index means nothing in the new list; Follow sets it again when a folder list is
  // linked. The remembered folders survive, being keyed by root path and not by index.
  current_ = -1;
  if (dirList_ != nullptr) Follow(dirList_->NativeDirectory());
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
  if (dirList_ != nullptr) disconnect(dirList_, nullptr, this, nullptr);
  dirList_ = dirList;
  if (dirList_ == nullptr) return;
  connect(dirList_, &TDirectoryListBox::directoryChanged, this, &TDriveComboBox::Follow);
  Follow(dirList_->NativeDirectory());
}

void TDriveComboBox::Follow(const QByteArray& directory) {
  int best = -1;
  qsizetype bestLength = -1;
  for (int i = 0; i < count(); ++i) {
    const QByteArray root = QFile::encodeName(itemData(i).toString());
    // The added slash keeps "/mnt/usb2" from matching the root "/mnt/usb". The root "/" needs its
    // own test, since it would otherwise look for a leading "//".
    const bool contains = root == "/" || directory == root || directory.startsWith(root + '/');
    // The longest root wins: for "/mnt/usb/x", "/mnt/usb" with 8 bytes beats "/" with 1. With no
    // match the index stays -1 and the field is empty.
    if (contains && root.size() > bestLength) {
      best = i;
      bestLength = root.size();
    }
  }
  const QSignalBlocker blocker(this);
  setCurrentIndex(best);
  current_ = best;
  // Remembered for each volume, so that Choose can return to this folder later.
  if (best >= 0) lastFolder_.insert(itemData(best).toString(), directory);
  // The whole root on hover when the field cuts it.
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
  setToolTip(fontMetrics().horizontalAdvance(currentText()) > field.width() ? currentText()
                                                                            : QString());
}

void TDriveComboBox::Choose(int index) {
  if (dirList_ == nullptr || index < 0 || index == current_) return;
  const QString root = itemData(index).toString();
  const QStorageInfo volume(root);
  bool moved = false;
  // Checked again, as the volume may have been unmounted since the list was filled.
  if (!volume.isValid() || !volume.isReady() || !QFileInfo(root).isDir()) {
    kovrel::ui::ShowErrorBox(this, tr("The volume %1 is not available.").arg(root));
  } else {
    // A volume not visited yet opens at its root. When the folder changes, directoryChanged runs
    // Follow within this call, which updates current_.
    moved = dirList_->SetNativeDirectory(lastFolder_.value(root, QFile::encodeName(root)));
  }
  if (!moved) {
    const QSignalBlocker blocker(this);
    // The combo box has already switched to the chosen entry by now; this puts it back on the
    // volume still in use.
    setCurrentIndex(current_);
  }
}

TFileListBox::TFileListBox(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new RowDelegate(13, 0, this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

QString TFileListBox::Directory() const {
  return ShownName(directory_);
}

void TFileListBox::SetDirectory(const QString& path) {
  SetNativeDirectory(QFile::encodeName(path));
}

void TFileListBox::SetNativeDirectory(const QByteArray& path) {
  // Taken as given, without cleaning or probing; a folder that cannot be read simply leaves the
  // list empty.
  directory_ = path;
  clear();
  // Hidden files stay out, as on Windows.
  for (const Entry& file : List(directory_, false)) {
    auto* item = new QListWidgetItem(file.shown, this);
    item->setData(kPathRole, file.name);
  }
  setCurrentRow(-1, QItemSelectionModel::Clear);
}

QString TFileListBox::FileName() const {
  const QByteArray path = NativeFileName();
  return path.isEmpty() ? QString() : ShownName(path);
}

QByteArray TFileListBox::NativeFileName() const {
  const QListWidgetItem* item = currentItem();
  // An item can stay current after Ctrl+click has deselected it; such an item does not count as
  // chosen.
  if (item == nullptr || !item->isSelected()) return {};
  return Join(directory_, item->data(kPathRole).toByteArray());
}

bool TFileListBox::SelectNative(const QByteArray& name) {
  for (int row = 0; row < count(); ++row) {
    // Compared byte by byte, so letter case matters. A hidden file or one with another extension
    // is not in the list and gives false.
    if (item(row)->data(kPathRole).toByteArray() == name) {
      // Makes the row both current and selected, as NativeFileName requires.
      setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
      scrollToItem(item(row));
      return true;
    }
  }
  return false;
}

bool TFileListBox::viewportEvent(QEvent* event) {
  if (ShowCutTextHint(this, event)) return true;
  return QListWidget::viewportEvent(event);
}

}  // namespace kovrel::vcl
