// The desktop entry: valid for the desktop's own checker, and opening the
// Windows executable types with the file passed to kovrel.
#include <QFile>
#include <QProcess>
#include <QTest>

// Checks the desktop entry twice: once by running desktop-file-validate on it, and once by
// splitting its lines into keys and values and comparing Exec and MimeType. KOVREL_DESKTOP_FILE
// has to be a string literal supplied by the build, as QStringLiteral takes nothing else.
class tst_Desktop : public QObject {
  Q_OBJECT

 private slots:
  void passesDesktopFileValidate() {
    QProcess validate;
    validate.start(QStringLiteral("desktop-file-validate"), {QStringLiteral(KOVREL_DESKTOP_FILE)});
    QVERIFY2(validate.waitForStarted(), "desktop-file-validate is missing (desktop-file-utils)");
    QVERIFY(validate.waitForFinished());
    const QByteArray said = validate.readAllStandardOutput() + validate.readAllStandardError();
    // The checker may print remarks and still exit with 0, so any output counts as a failure and
    // becomes the message.
    QVERIFY2(validate.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
  }

  void opensExecutablesWithTheirPath() {
    QFile file(QStringLiteral(KOVREL_DESKTOP_FILE));
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QMap<QByteArray, QByteArray> keys;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const qsizetype equals = line.indexOf('=');
      // A group header without an equals sign gives -1 and is left out. Cutting at the first sign
      // keeps later ones in the value.
      if (equals > 0) keys.insert(line.left(equals), line.mid(equals + 1));
    }
    QCOMPARE(keys.value("Exec"), QByteArray("kovrel %f"));
    const QList<QByteArray> types = keys.value("MimeType").split(';');
    for (const char* type : {"application/x-ms-dos-executable", "application/x-msdownload",
                             "application/vnd.microsoft.portable-executable"})
      QVERIFY2(types.contains(type), type);
  }
};

// Runs on a core application, so no display is needed.
QTEST_GUILESS_MAIN(tst_Desktop)
#include "tst_desktop.moc"
