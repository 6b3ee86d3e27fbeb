#include "VclChooser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalBlocker>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Application.h"

namespace vcl {
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kLevelRole = Qt::UserRole + 1;

/// Rows of one fixed height, indented by their level.
class RowDelegate final : public QStyledItemDelegate {
 public:
  RowDelegate(int height, int indentStep, QObject* parent)
      : QStyledItemDelegate(parent), height_(height), indentStep_(indentStep) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setWidth(size.width() + index.data(kLevelRole).toInt() * indentStep_);
    size.setHeight(height_);
    return size;
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem indented(option);
    indented.rect.setLeft(option.rect.left() + index.data(kLevelRole).toInt() * indentStep_);
    QStyledItemDelegate::paint(painter, indented, index);
  }

 private:
  int height_;
  int indentStep_;
};

/// Why path cannot be listed, in the platform's words; empty when it can.
QString EnterError(const QString& path) {
  std::error_code error;
  const std::filesystem::directory_iterator probe(
      std::filesystem::path(QFile::encodeName(path).toStdString()), error);
  if (!error) return {};
  return QString::fromLocal8Bit(error.message());
}

QString CleanAbsolute(const QString& path) {
  return QDir::cleanPath(QDir(path).absolutePath());
}

}  // namespace

TDirectoryListBox::TDirectoryListBox(QWidget* parent)
    : QListWidget(parent), directory_(CleanAbsolute(QDir::currentPath())) {
  setItemDelegate(new RowDelegate(16, 10, this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  Fill();
}

void TDirectoryListBox::SetFileList(TFileListBox* fileList) {
  fileList_ = fileList;
  if (fileList_ != nullptr) fileList_->SetDirectory(directory_);
}

bool TDirectoryListBox::SetDirectory(const QString& path) {
  const QString target = CleanAbsolute(path);
  const QString error = EnterError(target);
  if (!error.isEmpty()) {
    kovrel::ui::ShowErrorBox(this, tr("Cannot open the folder %1: %2").arg(target, error));
    return false;
  }
  directory_ = target;
  Fill();
  if (fileList_ != nullptr) fileList_->SetDirectory(directory_);
  emit directoryChanged(directory_);
  return true;
}

void TDirectoryListBox::Fill() {
  clear();
  const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
  const auto add = [this](const QIcon& icon, const QString& text, const QString& path, int level) {
    auto* item = new QListWidgetItem(icon, text, this);
    item->setData(kPathRole, path);
    item->setData(kLevelRole, level);
    return item;
  };

  QListWidgetItem* current = add(open, QStringLiteral("/"), QStringLiteral("/"), 0);
  QString path;
  int level = 0;
  for (const QString& part : directory_.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    path += QLatin1Char('/') + part;
    current = add(open, part, path, ++level);
  }
  const QDir dir(directory_);
  for (const QFileInfo& sub :
       dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase)) {
    add(closed, sub.fileName(), sub.absoluteFilePath(), level + 1);
  }
  setCurrentItem(current);
  scrollToItem(current);
}

void TDirectoryListBox::EnterItem(const QListWidgetItem* item) {
  if (item == nullptr) return;
  // Copied first: filling the list again deletes the item.
  const QString path = item->data(kPathRole).toString();
  SetDirectory(path);
}

void TDirectoryListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) EnterItem(itemAt(event->position().toPoint()));
}

void TDirectoryListBox::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    EnterItem(currentItem());
    return;
  }
  QListWidget::keyPressEvent(event);
}

TDriveComboBox::TDriveComboBox(QWidget* parent) : QComboBox(parent) {
  Refresh();
  connect(this, &QComboBox::activated, this, &TDriveComboBox::Choose);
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
  current_ = -1;
  if (dirList_ != nullptr) Follow(dirList_->Directory());
}

void TDriveComboBox::SetDirList(TDirectoryListBox* dirList) {
  if (dirList_ != nullptr) disconnect(dirList_, nullptr, this, nullptr);
  dirList_ = dirList;
  if (dirList_ == nullptr) return;
  connect(dirList_, &TDirectoryListBox::directoryChanged, this, &TDriveComboBox::Follow);
  Follow(dirList_->Directory());
}

void TDriveComboBox::Follow(const QString& directory) {
  int best = -1;
  qsizetype bestLength = -1;
  for (int i = 0; i < count(); ++i) {
    const QString root = itemData(i).toString();
    const bool contains = root == QLatin1String("/") || directory == root ||
                          directory.startsWith(root + QLatin1Char('/'));
    if (contains && root.size() > bestLength) {
      best = i;
      bestLength = root.size();
    }
  }
  const QSignalBlocker blocker(this);
  setCurrentIndex(best);
  current_ = best;
  if (best >= 0) lastFolder_.insert(itemData(best).toString(), directory);
}

void TDriveComboBox::Choose(int index) {
  if (dirList_ == nullptr || index < 0) return;
  const QString root = itemData(index).toString();
  const QStorageInfo volume(root);
  bool moved = false;
  if (!volume.isValid() || !volume.isReady() || !QFileInfo(root).isDir()) {
    kovrel::ui::ShowErrorBox(this, tr("The volume %1 is not available.").arg(root));
  } else {
    moved = dirList_->SetDirectory(lastFolder_.value(root, root));
  }
  if (!moved) {
    const QSignalBlocker blocker(this);
    setCurrentIndex(current_);
  }
}

TFileListBox::TFileListBox(QWidget* parent) : QListWidget(parent) {
  setItemDelegate(new RowDelegate(13, 0, this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void TFileListBox::SetDirectory(const QString& path) {
  directory_ = path;
  clear();
  // No QDir::Hidden or QDir::System: those stay out, as on Windows.
  addItems(QDir(path).entryList({QString::fromLatin1(kMask)}, QDir::Files,
                                QDir::Name | QDir::IgnoreCase));
  setCurrentRow(-1, QItemSelectionModel::Clear);
}

QString TFileListBox::FileName() const {
  const QListWidgetItem* item = currentItem();
  if (item == nullptr || !item->isSelected()) return {};
  if (directory_.endsWith(QLatin1Char('/'))) return directory_ + item->text();
  return directory_ + QLatin1Char('/') + item->text();
}

}  // namespace vcl
