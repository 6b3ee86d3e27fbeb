#include "Application.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QMessageBox>

// Resources of a static library are not registered on their own.
static void InitIconResources() {
  Q_INIT_RESOURCE(icons);
}

namespace kovrel::ui {
namespace {

// Without it fontconfig substitutes a much wider face for the 8-point
// "MS Sans Serif", and the 60-pixel key column cuts most keys. The face is
// loaded from its file because fontconfig's default rules reject its
// bitmap strikes when they scan font folders.
void LoadWindowFont() {
  static bool loaded = false;
  if (loaded || qGuiApp == nullptr) return;
  loaded = true;
  if (QFontDatabase::families().contains(QString::fromLatin1(kWindowFontFamily))) return;
  QFontDatabase::addApplicationFont(QString::fromLocal8Bit(kWindowFontFile));
}

}  // namespace

void InitResources() {
  InitIconResources();
  LoadWindowFont();
}

void InitApplication(QApplication& app) {
  InitResources();
  app.setApplicationName(QStringLiteral("kovrel"));
  app.setApplicationDisplayName(QString::fromLatin1(kApplicationTitle));
  app.setDesktopFileName(QStringLiteral("kovrel"));
  app.setWindowIcon(QIcon(QStringLiteral(":/icons/kovrel.svg")));
}

void ShowErrorBox(QWidget* parent, const QString& message) {
  QMessageBox::critical(parent != nullptr ? parent->window() : nullptr,
                        QGuiApplication::applicationDisplayName(), message);
}

void ReportFailure(QWidget* parent, const QString& message) noexcept {
  try {
    ShowErrorBox(parent, message.isEmpty()
                             ? QCoreApplication::translate("kovrel", "An unknown failure occurred.")
                             : message);
  } catch (...) {
    // Nothing is left to report with.
  }
}

BusyCursor::BusyCursor() {
  QGuiApplication::setOverrideCursor(Qt::WaitCursor);
}

BusyCursor::~BusyCursor() {
  QGuiApplication::restoreOverrideCursor();
}

}  // namespace kovrel::ui
