// The Type libraries setting: the dialog's list (adding, no duplicates,
// removing with the button and the Delete key), the context-menu entry
// that asks for it, the folders kept in the settings store for the next
// session, and the Program view naming an ActiveX control's events from
// the folders chosen. Drives the real window, offscreen.
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fstream>

#include "CodeWindow.h"
#include "ComFixtures.h"
#include "ExportDialogs.h"
#include "ProgramView.h"
#include "TypeLibrariesDialog.h"
#include "WindowSupport.h"

using namespace kovrel::uitest;
using kovrel::ui::ProgramView;
using kovrel::ui::TypeLibrariesDialog;
namespace fixture = kovrel::fixture;

namespace {

/// Answers the folders question as a user would, and counts the asking.
struct StubDialogs final : kovrel::ui::ExportDialogs {
  std::optional<QStringList> answer;
  QStringList shown;
  int asked = 0;
  QString SymbolsFile(QWidget*, const QString&, const QString&) override { return {}; }
  QString ListingFile(QWidget*, const QString&) override { return {}; }
  QString FormsFolder(QWidget*) override { return {}; }
  QString ExportFolder(QWidget*, const QString&) override { return {}; }
  void Failure(QWidget*, const QString&) override {}
  std::optional<QStringList> TypeLibraryFolders(QWidget*, const QStringList& current) override {
    ++asked;
    shown = current;
    return answer;
  }
};

QStringList Captions(const QAbstractItemModel* model, const QModelIndex& parent) {
  QStringList captions;
  for (int row = 0; row < model->rowCount(parent); ++row)
    captions.append(model->index(row, 0, parent).data().toString());
  return captions;
}

QModelIndex Child(const QAbstractItemModel* model, const QModelIndex& parent,
                  const QString& caption) {
  for (int row = 0; row < model->rowCount(parent); ++row)
    if (model->index(row, 0, parent).data().toString() == caption)
      return model->index(row, 0, parent);
  return {};
}

/// The captions of the grid control's handlers in the Program view.
QStringList GridHandlers(const TForm1& form) {
  const QAbstractItemModel* model = form.ProgramPane1->View()->model();
  const QModelIndex module = Child(model, Child(model, {}, "Project1"), "Form1");
  for (const QString& caption : Captions(model, module))
    if (caption.startsWith("lvw ")) return Captions(model, Child(model, module, caption));
  return {"(no lvw)"};
}

}  // namespace

class tst_TypeLibraries : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The settings go to a test location of their own, emptied first.
    QStandardPaths::setTestModeEnabled(true);
    kovrel::ui::StoreTypeLibraryFolders({});
    QVERIFY(dir_.isValid());
    // A form with an ActiveX grid whose slot 9 is DISPID 4, named only by
    // the library in the folder.
    fixture::ProjectDesc p;
    p.programFacts = true;
    p.anchor = 0x20;
    p.modules = {{fixture::kKindForm,
                  "Form1",
                  {{11 << 16,
                    "lvw",
                    fixture::kBase + 0x1400,
                    0,
                    {{9, fixture::kBase + 0x1420}},
                    fixture::TestGuid(0xA0)}},
                  {}}};
    fixture::Image image = fixture::BuildVbImage(p);
    fixture::AddComponentTable(image, {fixture::GridComponent()});
    WriteImage(image, dir_.filePath("Grid.exe"));
    QVERIFY(QDir().mkpath(dir_.filePath("libs")));
    fixture::WriteFile(dir_.filePath("libs/grid.ocx").toStdString(), fixture::GridLibraryPe());
  }

  void cleanup() { kovrel::ui::StoreTypeLibraryFolders({}); }

  void dialogAddsEachFolderOnceAndRemoves() {
    QStringList answers{"/b/../a/", "/c", "/a"};
    TypeLibrariesDialog dialog({"/x"}, nullptr, [&](QWidget*) {
      return answers.isEmpty() ? QString() : answers.takeFirst();
    });
    dialog.show();
    QVERIFY2(!dialog.RemoveButton()->isEnabled(), "nothing selected");
    for (int i = 0; i < 4; ++i) QTest::mouseClick(dialog.AddButton(), Qt::LeftButton);
    QCOMPARE(dialog.Folders(), (QStringList{"/x", "/a", "/c"}));
    // The last one asked for is selected even when it was listed already.
    QCOMPARE(dialog.List()->currentItem()->text(), QString("/a"));
    QVERIFY(dialog.RemoveButton()->isEnabled());
    QTest::mouseClick(dialog.RemoveButton(), Qt::LeftButton);
    QCOMPARE(dialog.Folders(), (QStringList{"/x", "/c"}));
    dialog.List()->setFocus();
    dialog.List()->setCurrentRow(0);
    QTest::keyClick(dialog.List(), Qt::Key_Delete);
    QCOMPARE(dialog.Folders(), QStringList{"/c"});
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
  }

  void menuEntryAsksKeepsAndRenames() {
    auto form = OpenWindow(dir_.path());
    RunOn(*form, "Grid.exe");
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(GridHandlers(*form), (QStringList{"GotFocus", "Event 9 (DISPID 4)"}));

    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    ProgramView* view = form->ProgramPane1->View();
    const auto choose = [&] {
      QMenu* menu =
          RightClickMenu(view->viewport(), view->visualRect(view->model()->index(0, 0)).center());
      QVERIFY(menu != nullptr);
      ClickMenuAction(menu, "Type libraries...");
    };
    // Cancelled: nothing kept, nothing read again.
    choose();
    QCOMPARE(stub->asked, 1);
    QCOMPARE(kovrel::ui::StoredTypeLibraryFolders(), QStringList());
    QCOMPARE(GridHandlers(*form), (QStringList{"GotFocus", "Event 9 (DISPID 4)"}));

    const QString libs = dir_.filePath("libs");
    stub->answer = QStringList{libs};
    choose();
    QCOMPARE(GridHandlers(*form), (QStringList{"GotFocus", "ItemClick"}));
    QCOMPARE(kovrel::ui::StoredTypeLibraryFolders(), QStringList{libs});

    // The next session starts with them.
    auto next = OpenWindow(dir_.path());
    QCOMPARE(next->ProgramPane1->TypeLibraryFolders(), QStringList{libs});
    auto* nextStub = new StubDialogs;
    next->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(nextStub));
    RunOn(*next, "Grid.exe");
    QTest::keyClick(next.get(), Qt::Key_2, Qt::ControlModifier);
    QCOMPARE(GridHandlers(*next), (QStringList{"GotFocus", "ItemClick"}));
    // The entry is on every node, and shows what is kept.
    QMenu* menu = RightClickMenu(next->tv1->viewport(),
                                 next->tv1->visualRect(next->tv1->model()->index(0, 0)).center());
    QVERIFY(menu != nullptr);
    nextStub->answer = QStringList{};
    ClickMenuAction(menu, "Type libraries...");
    QCOMPARE(nextStub->shown, QStringList{libs});
    QCOMPARE(kovrel::ui::StoredTypeLibraryFolders(), QStringList());
  }

  void listingWindowsCloseWhenTheFoldersChange() {
    auto form = OpenWindow(dir_.path());
    form->OpenPath(QFile::encodeName(SamplesDir() + "/Code.exe"));
    QTest::keyClick(form.get(), Qt::Key_2, Qt::ControlModifier);
    WaitForCode(*form);
    kovrel::ui::CodeWindow* window = form->ProgramPane1->OpenCode(0);
    QVERIFY(window != nullptr);
    QTRY_VERIFY(window->Listed());
    auto* stub = new StubDialogs;
    form->ProgramPane1->SetDialogs(std::unique_ptr<kovrel::ui::ExportDialogs>(stub));
    stub->answer = QStringList{dir_.filePath("libs")};
    form->ProgramPane1->ChooseTypeLibraries();
    // The file is read again: what showed its code before goes, as at a run.
    QCOMPARE(form->ProgramPane1->CodeWindows().size(), 0);
    WaitForCode(*form);
    window = form->ProgramPane1->OpenCode(0);
    QVERIFY(window != nullptr);
    QTRY_VERIFY(window->Listed());
    QCOMPARE(window->windowTitle(), QStringLiteral("frmMain.Form_Load - code"));
    stub->answer = QStringList{};
    form->ProgramPane1->ChooseTypeLibraries();
  }

 private:
  QTemporaryDir dir_;
};

KOVREL_WINDOW_TEST_MAIN(tst_TypeLibraries)
#include "tst_typelibs.moc"
