// The file chooser: drive, folder and file lists and the path View takes.
// Drives the real window with mouse and key events, offscreen.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <filesystem>
#include <string>
#include <system_error>

#include "Application.h"
#include "WindowSupport.h"
#include "kovrel/Engine.h"

namespace fx = kovrel::fixture;
using namespace kovrel::uitest;

// Builds small folder trees in temporary directories, opens the window on them and acts as a user
// would: clicks, double-clicks, Enter and Alt+V. The tests compare what the folder and file lists
// display with the path the file list reports and with the log lines that View produces. The three
// lists move together: a change of folder in the directory list carries the file list along and
// empties its selection, while choosing the current drive or folder again leaves both alone. Names
// reach the lists as text but files are opened by their native bytes, so some tests build paths as
// QByteArray.
class tst_Chooser : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // A failure in initTestCase makes Qt Test skip the other tests, so missing samples give one
    // clear message instead of many odd ones.
    QVERIFY2(QFileInfo(SamplesDir() + "/Realistic.exe").isFile(), "samples not built");
  }

  void viewWithoutSelectedFileCannotOpen() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    WriteImage(fx::BuildVbImage(fx::RealisticProject()), dir.path() + "/A.exe");
    // A good image waits in the subfolder too, so a run that picked up any file at all would not
    // end in the error expected below.
    WriteImage(fx::BuildVbImage(fx::RealisticProject()), dir.path() + "/sub/B.exe");
    auto form = OpenWindow(dir.path());
    // The two spaces are where the file name would stand; with nothing selected it is empty.
    const QStringList cannotOpen = {"Analyzing  ...", "ERROR: Cannot open file."};

    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(LogLines(*form), cannotOpen);

    // A folder change drops the selection, so View again has no path.
    ClickItem(form->FileListBox1, "A.exe");
    QCOMPARE(form->FileListBox1->FileName(), dir.path() + "/A.exe");
    DoubleClickItem(form->DirectoryListBox1, "sub");
    QCOMPARE(form->FileListBox1->Directory(), dir.path() + "/sub");
    QCOMPARE(form->FileListBox1->FileName(), QString());
    // The first View left the same two lines, so without clearing the log the comparison below
    // could not tell whether Alt+V did anything.
    form->Memo1->clear();
    // Alt+V presses View.
    form->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    form->FileListBox1->setFocus();
    QTest::keyClick(form->FileListBox1, Qt::Key_V, Qt::AltModifier);
    // A mnemonic presses the button with a short animation, and the click comes only when the
    // event loop has turned, hence the polling.
    QTRY_COMPARE(LogLines(*form), cannotOpen);
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
  }

  void fileListShowsExecutablesDllsAndControlsOnly() {
    QTemporaryDir dir;
    // The endings vary in case, some names start with a dot, two are a bare extension without a
    // dot, and some have the wanted extension only in the middle, as in e.exe.bak.
    for (const char* name : {"b.EXE", "A.exe", "c.txt", ".hidden.exe", "d.Exe", "exe", "e.exe.bak",
                             "f.DLL", "g.ocx", "h.dll.txt", "ocx", ".i.ocx", "j.Ocx"}) {
      QFile file(dir.path() + "/" + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // A folder with an executable's ending has to turn up among the folders and not among the
    // files.
    QVERIFY(QDir(dir.path()).mkdir("folder.exe"));
    QVERIFY(QDir(dir.path()).mkdir(".hiddenfolder"));
    QVERIFY(QDir(dir.path()).mkdir("Zeta"));
    QVERIFY(QDir(dir.path()).mkdir("alpha"));
    auto form = OpenWindow(dir.path());
    // Order ignores case: by character code "b.EXE" would still follow "A.exe", but in the folder
    // list below "Zeta" would come before "alpha".
    QCOMPARE(Texts(form->FileListBox1),
             QStringList({"A.exe", "b.EXE", "d.Exe", "f.DLL", "g.ocx", "j.Ocx"}));

    // Parents above the current folder, subfolders below it.
    QStringList expected = {"/"};
    expected += dir.path().split('/', Qt::SkipEmptyParts);
    // Taken before the subfolders are appended. For /tmp/x the list is "/", "tmp", "x", so the
    // current folder is row 2 and its parent row 1.
    const int current = static_cast<int>(expected.size()) - 1;
    expected += QStringList({"alpha", "folder.exe", "Zeta"});
    QCOMPARE(Texts(form->DirectoryListBox1), expected);
    QCOMPARE(form->DirectoryListBox1->currentRow(), current);

    // One file at most, and a second click on another replaces the first.
    ClickItem(form->FileListBox1, "A.exe");
    ClickItem(form->FileListBox1, "d.Exe");
    QCOMPARE(form->FileListBox1->selectedItems().size(), 1);
    QCOMPARE(form->FileListBox1->FileName(), dir.path() + "/d.Exe");

    // Enter on a parent goes up; the file list follows with nothing selected.
    form->DirectoryListBox1->setFocus();
    // Moving the current row only marks the parent; the folder changes on Enter.
    form->DirectoryListBox1->setCurrentRow(current - 1);
    QTest::keyClick(form->DirectoryListBox1, Qt::Key_Return);
    const QString parent = QFileInfo(dir.path()).absolutePath();
    QCOMPARE(form->DirectoryListBox1->Directory(), parent);
    QCOMPARE(form->FileListBox1->Directory(), parent);
    QCOMPARE(form->FileListBox1->FileName(), QString());
  }

  void pathInRootFolderHasOneSeparator() {
    // The root folder already ends in a slash, so plainly joining folder, slash and name would
    // give "//name". QTemporaryFile removes the file again when it goes out of scope.
    QTemporaryFile file(QStringLiteral("/kovrel-root-XXXXXX.exe"));
    // An ordinary user may not write to the root folder, so the test is skipped there rather than
    // failed.
    if (!file.open()) QSKIP("cannot create a file in /");
    const QString name = QFileInfo(file.fileName()).fileName();
    auto form = OpenWindow(QStringLiteral("/"));
    ClickItem(form->FileListBox1, name);
    QCOMPARE(form->FileListBox1->FileName(), "/" + name);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // The empty file opens and fails on its first read: the path was right.
    QCOMPARE(LogLines(*form),
             QStringList({"Analyzing " + name + " ...", "ERROR: internal error."}));
  }

  void doubleClickOnFileStartsNoRun() {
    auto form = OpenWindow(SamplesDir());
    // The banner is kept for comparison, since a run would replace or extend these lines.
    const QStringList banner = LogLines(*form);
    DoubleClickItem(form->FileListBox1, "Realistic.exe");
    QCOMPARE(LogLines(*form), banner);
    QCOMPARE(form->tv1->topLevelItemCount(), 0);
    QCOMPARE(form->FileListBox1->FileName(), SamplesDir() + "/Realistic.exe");
  }

  void folderThatCannotBeEnteredShowsErrorBox() {
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("gone"));
    auto form = OpenWindow(dir.path());
    // Removed after the window has listed it, so the entry is still there to double-click but
    // leads nowhere.
    QVERIFY(QDir(dir.path() + "/gone").removeRecursively());
    const QString caption =
        ErrorBoxCaption([&] { DoubleClickItem(form->DirectoryListBox1, "gone"); });
    QCOMPARE(caption, QStringLiteral("Kovrel"));
    // A failed change leaves the list in the folder it was in.
    QCOMPARE(form->DirectoryListBox1->Directory(), dir.path());
    // Still usable.
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(LogLines(*form).last(), QStringLiteral("ERROR: Cannot open file."));
  }

  void namesThatAreNotUtf8AreListedAndOpened() {
    QTemporaryDir dir;
    // The names below are built as bytes, because a QString could not carry them to the disk
    // unchanged.
    const QByteArray root = QFile::encodeName(dir.path());
    const fx::Image image = fx::BuildVbImage(fx::RealisticProject());
    WriteImage(image, root + "/b\xFF.exe");
    // QDir takes a QString, so the folder is made through std::filesystem, which passes the bytes
    // on as they are.
    QVERIFY(std::filesystem::create_directory(std::string(root.constData()) + "/f\xE9"));
    WriteImage(image, root + "/f\xE9/c\xE9\xE9.exe");
    // QTemporaryDir cannot remove names it cannot decode.
    const auto removeAll = qScopeGuard([&] {
      // The overload with an error code does not throw on a file system error, which matters while
      // the guard's destructor is running.
      std::error_code ignored;
      std::filesystem::remove_all(std::string(root.constData()), ignored);
    });
    auto form = OpenWindow(dir.path());

    // Shown with U+FFFD for each byte that is not UTF-8, as the log shows it.
    const QString file = QStringLiteral("b\uFFFD.exe");
    QCOMPARE(Texts(form->FileListBox1), QStringList({file}));
    QVERIFY(Texts(form->DirectoryListBox1).contains(QStringLiteral("f\uFFFD")));
    // The file is picked by its displayed text, in which the original byte is lost, so the list
    // has to keep the real name beside the text for this run to succeed.
    RunOn(*form, file);
    QCOMPARE(LogLines(*form).first(), "Analyzing " + file + " ...");
    QVERIFY(!LogLines(*form).last().startsWith("ERROR"));
    QCOMPARE(form->tv1->topLevelItem(0)->childCount(),
             static_cast<int>(fx::RealisticProject().modules.size()));

    // A folder entered and a file opened by their real bytes.
    DoubleClickItem(form->DirectoryListBox1, QStringLiteral("f\uFFFD"));
    QCOMPARE(form->DirectoryListBox1->NativeDirectory(), root + "/f\xE9");
    QCOMPARE(form->FileListBox1->NativeDirectory(), root + "/f\xE9");
    RunOn(*form, QStringLiteral("c\uFFFD\uFFFD.exe"));
    QCOMPARE(form->FileListBox1->NativeFileName(), root + "/f\xE9/c\xE9\xE9.exe");
    QVERIFY(!LogLines(*form).last().startsWith("ERROR"));
    QCOMPARE(form->tv1->topLevelItemCount(), 1);
  }

  void lineBreakingNamesShowOnOneLine() {
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    // The literals are split because a hex escape takes in every hex digit that follows: "\xA8d"
    // would be read as one number instead of a byte and the letter d.
    for (const char* name : {"a\nb.exe",
                             "c\xE2\x80\xA8"
                             "d.exe",
                             "e\xC2\x85"
                             "f.exe"}) {
      QFile file(QFile::decodeName(root + '/' + name));
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    auto form = OpenWindow(dir.path());
    QCOMPARE(Texts(form->FileListBox1),
             QStringList({QStringLiteral("a\u240Ab.exe"), QStringLiteral("c\u21B5d.exe"),
                          QStringLiteral("e\u2424f.exe")}));
  }

  void choosingTheCurrentDriveOrFolderKeepsTheSelection() {
    QTemporaryDir dir;
    WriteImage(fx::BuildVbImage(fx::RealisticProject()), dir.path() + "/A.exe");
    auto form = OpenWindow(dir.path());
    ClickItem(form->FileListBox1, "A.exe");
    const QString chosen = dir.path() + "/A.exe";
    QCOMPARE(form->FileListBox1->FileName(), chosen);

    // The drive list opened and its current entry chosen again.
    QComboBox* drives = form->DriveComboBox1;
    QApplication::setActiveWindow(form.get());
    drives->setFocus();
    drives->showPopup();
    QVERIFY(QTest::qWaitForWindowExposed(drives->view()->window()));
    // Created after the popup is open, so it counts only what the Enter key causes. Without a
    // count of one, an unchanged selection would prove nothing, as the key might have missed the
    // list.
    QSignalSpy activated(drives, &QComboBox::activated);
    QTest::keyClick(drives->view(), Qt::Key_Return);
    QCOMPARE(activated.size(), 1);
    QCOMPARE(form->DirectoryListBox1->Directory(), dir.path());
    QCOMPARE(form->FileListBox1->FileName(), chosen);

    // The current folder's own entry entered again.
    DoubleClickItem(form->DirectoryListBox1, QFileInfo(dir.path()).fileName());
    QCOMPARE(form->DirectoryListBox1->Directory(), dir.path());
    QCOMPARE(form->FileListBox1->FileName(), chosen);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(LogLines(*form).first(), QStringLiteral("Analyzing A.exe ..."));
  }

  void cutNamesShowOnHover() {
    QTemporaryDir dir;
    // Fifty letters plus "-tail.exe" make 59 characters, too wide for the list, while "A.exe"
    // fits.
    const QString longName = QString(50, QLatin1Char('L')) + QStringLiteral("-tail.exe");
    for (const QString& name : {QStringLiteral("A.exe"), longName}) {
      QFile file(dir.path() + '/' + name);
      QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString longFolder = QString(50, QLatin1Char('F')) + QStringLiteral("-tail");
    QVERIFY(QDir(dir.path()).mkdir(longFolder));
    auto form = OpenWindow(dir.path());
    // An absent entry gives "missing", so it cannot pass for an entry without a tip, which gives
    // an empty string.
    const auto tipOn = [](QListWidget* list, const QString& text) {
      const QListWidgetItem* item = list->findItems(text, Qt::MatchExactly).value(0);
      return item == nullptr ? QStringLiteral("missing")
                             : ToolTipAt(list, list->visualItemRect(item).center());
    };
    QCOMPARE(tipOn(form->FileListBox1, longName), longName);
    QCOMPARE(tipOn(form->FileListBox1, "A.exe"), QString());
    QCOMPARE(tipOn(form->DirectoryListBox1, longFolder), longFolder);
    QCOMPARE(tipOn(form->DirectoryListBox1, "/"), QString());
  }
};

KOVREL_WINDOW_TEST_MAIN(tst_Chooser)
#include "tst_chooser.moc"
