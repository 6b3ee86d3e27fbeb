// Start-up: the application object, the one window, the message loop, and
// the file to open when one is given ("kovrel FILE", as the desktop's
// "Open with" runs it).
#include <QApplication>
#include <QByteArray>

#include "Application.h"
#include "Unit1.h"

int main(int argc, char* argv[]) {
  // Qt takes its own options out of argv; what is left is the program's.
  QApplication app(argc, argv);
  kovrel::ui::InitApplication(app);

  TForm1 Form1;
  Form1.show();
  // The path's own bytes: a name need not be valid UTF-8.
  if (argc == 2) Form1.OpenPath(QByteArray(argv[1]));
  return QApplication::exec();
}
