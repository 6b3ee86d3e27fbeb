// What the program's start-up does to the application object, and the
// application's standard error box.
#pragma once

#include <QString>
#include <exception>

class QApplication;
class QWidget;

namespace kovrel::ui {

/// Title of the application: task bar, window and message box captions.
inline constexpr char kApplicationTitle[] = "Kovrel";

/// The face the window asks for, and the file of the one Debian ships
/// (package fonts-wine), loaded when the system knows no face of that name.
inline constexpr char kWindowFontFamily[] = "MS Sans Serif";
inline constexpr char kWindowFontFile[] = KOVREL_WINDOW_FONT_FILE;

/// Makes the icons in the library's resources and the window's font
/// available; safe to repeat.
void InitResources();

/// Gives the application its title and icon.
void InitApplication(QApplication& app);

/// The application's standard error box for a failure inside an event
/// handler: captioned with the application's title, modal to parent's window.
void ShowErrorBox(QWidget* parent, const QString& message);

/// The error box for a failure that escaped a handler; message may be empty
/// when the failure carries none. Never throws.
void ReportFailure(QWidget* parent, const QString& message) noexcept;

/// Runs an event handler so that no failure of any kind leaves it into Qt's
/// event loop: it goes to the application's standard error box instead.
template <typename Handler>
void Guarded(QWidget* parent, Handler&& handler) noexcept {
  try {
    handler();
  } catch (const std::exception& e) {
    ReportFailure(parent, QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ReportFailure(parent, QString());
  }
}

/// Shows the busy cursor over the whole application for a scope.
class BusyCursor {
 public:
  BusyCursor();
  ~BusyCursor();
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace kovrel::ui
