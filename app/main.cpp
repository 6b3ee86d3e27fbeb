// Start-up: the application object, the one window, the message loop.
#include <QApplication>

#include "Application.h"
#include "Unit1.h"

int main() {
  // No command line is read: Qt sees a program name and nothing else.
  char name[] = "kovrel";
  char* argv[] = {name, nullptr};
  int argc = 1;
  QApplication app(argc, argv);
  kovrel::ui::InitApplication(app);

  TForm1 Form1;
  Form1.show();
  return QApplication::exec();
}
