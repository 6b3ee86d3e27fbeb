// What the program's start-up does to the application object, and the
// application's standard error box.
#pragma once

#include <QString>

class QApplication;
class QWidget;

namespace kovrel::ui {

/// Title of the application: task bar, window and message box captions.
inline constexpr char kApplicationTitle[] = "Kovrel";

/// Makes the icons in the library's resources available; safe to repeat.
void InitResources();

/// Gives the application its title and icon.
void InitApplication(QApplication& app);

/// The application's standard error box for a failure inside an event
/// handler: captioned with the application's title, modal to parent's window.
void ShowErrorBox(QWidget* parent, const QString& message);

}  // namespace kovrel::ui
