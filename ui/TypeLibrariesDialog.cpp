/*
 * Lets the user edit a list of folders, and keeps such a list in the user's settings. Adding and
 * removing change the list widget alone, and Folders reads it back in order. The dialog does not
 * call StoreTypeLibraryFolders itself, so accepting it saves nothing until the caller passes the
 * folders on.
 */
#include "TypeLibrariesDialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

namespace kovrel::ui {
namespace {

constexpr const char* kFoldersKey = "typeLibraries/folders";

// A QSettings can be neither copied nor moved; returned like this, it is built directly in the
// caller.
QSettings Settings() {
  return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("kovrel"),
                   QStringLiteral("kovrel"));
}

}  // namespace

TypeLibrariesDialog::TypeLibrariesDialog(const QStringList& folders, QWidget* parent,
                                         FolderChooser choose)
    : QDialog(parent),
      list_(new QListWidget(this)),
      add_(new QPushButton(QStringLiteral("&Add..."), this)),
      remove_(new QPushButton(QStringLiteral("&Remove"), this)),
      choose_(std::move(choose)) {
  setWindowTitle(QStringLiteral("Type libraries"));
  list_->setObjectName(QStringLiteral("TypeLibraryFolders"));
  list_->addItems(folders);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  auto* note = new QLabel(QStringLiteral("ActiveX controls' events are named from the .ocx, .dll, "
                                         ".tlb and .olb files in these folders."),
                          this);
  note->setWordWrap(true);
  note->setBuddy(list_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  auto* side = new QVBoxLayout;
  side->addWidget(add_);
  side->addWidget(remove_);
  side->addStretch();
  auto* row = new QHBoxLayout;
  row->addWidget(list_, 1);
  row->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(note);
  layout->addLayout(row);
  layout->addWidget(buttons);
  resize(520, 300);

  const auto enable = [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); };
  // Run once by hand, since no selection signal has come yet and Remove must start disabled.
  enable();
  connect(list_, &QListWidget::itemSelectionChanged, this, enable);
  connect(add_, &QPushButton::clicked, this, &TypeLibrariesDialog::AddFolder);
  connect(remove_, &QPushButton::clicked, this, &TypeLibrariesDialog::RemoveSelected);
  // Key presses meant for the list go through eventFilter before the list handles them.
  list_->installEventFilter(this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

bool TypeLibrariesDialog::eventFilter(QObject* watched, QEvent* event) {
  // Delete in the list removes what is selected, as the button does.
  if (watched == list_ && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
    RemoveSelected();
    // The key is consumed even when nothing is selected and RemoveSelected had nothing to do.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

QStringList TypeLibrariesDialog::Folders() const {
  QStringList folders;
  for (int i = 0; i < list_->count(); ++i) folders.append(list_->item(i)->text());
  return folders;
}

void TypeLibrariesDialog::AddFolder() {
  const QString chosen = choose_(this);
  if (chosen.isEmpty()) return;
  // Cleaned before the search so that different spellings of one path compare equal:
  // /libs/vb/../ocx/ becomes /libs/ocx.
  const QString folder = QDir::cleanPath(chosen);
  // A folder listed twice would only be read twice.
  const auto found = list_->findItems(folder, Qt::MatchExactly);
  // An item constructed with list_ is appended to it and owned by it; a folder already listed
  // keeps its position.
  QListWidgetItem* item = found.isEmpty() ? new QListWidgetItem(folder, list_) : found.front();
  // With extended selection, setCurrentItem adds to what is selected. Without this, folders
  // selected earlier would stay so, and Remove would take them too.
  list_->clearSelection();
  list_->setCurrentItem(item);
}

void TypeLibrariesDialog::RemoveSelected() {
  // selectedItems returns a list of its own, so the loop is not disturbed when deleting an item
  // takes it out of the widget.
  for (QListWidgetItem* item : list_->selectedItems()) delete item;
}

TypeLibrariesDialog::FolderChooser TypeLibrariesDialog::StandardChooser() {
  return [](QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent,
                                             QStringLiteral("Add a folder of type libraries"));
  };
}

QStringList StoredTypeLibraryFolders() {
  // A missing key gives an invalid value, which toStringList turns into an empty list.
  return Settings().value(QString::fromLatin1(kFoldersKey)).toStringList();
}

void StoreTypeLibraryFolders(const QStringList& folders) {
  QSettings settings = Settings();
  if (folders.isEmpty()) {
    // With the key gone, the next read gives the same empty list.
    settings.remove(QString::fromLatin1(kFoldersKey));
  } else {
    settings.setValue(QString::fromLatin1(kFoldersKey), folders);
  }
}

}  // namespace kovrel::ui
