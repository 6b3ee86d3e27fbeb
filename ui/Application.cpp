#include "Application.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

// Resources of a static library are not registered on their own.
static void InitIconResources() {
  Q_INIT_RESOURCE(icons);
}

namespace kovrel::ui {

void InitResources() {
  InitIconResources();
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

}  // namespace kovrel::ui
