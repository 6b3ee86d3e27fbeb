// The compact store behind the result tree: nodes, captions and property
// lines kept as given, the view told of new rows in batches and of a huge
// child list a part at a time.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

#include "VclTreeView.h"

using kovrel::vcl::TTreeModel;
using kovrel::vcl::TTreeNode;

// Qt Test runs each private slot as a test of its own. The slots share no state: each builds its
// own model, bare where the store alone matters and through a TTreeView where the view's answer to
// the model's signals counts too.
class TreeNodeTest : public QObject {
  Q_OBJECT

 private slots:
  // 127 and 16383 are the largest lengths that fit in 7 and 14 bits, so each is tried together
  // with the next length up.
  void linesComeBackAsAdded() {
    // Lengths either side of each length-byte boundary, bytes a
    // separator-based store would trip on, and lines larger than a block
    // of the store, between which ordinary lines go on.
    const QStringList lines = {
        QString(),
        QStringLiteral("Name=frmMain"),
        QString(127, QLatin1Char('a')),
        QString(128, QLatin1Char('b')),
        QString(16383, QLatin1Char('c')),
        QString(16384, QLatin1Char('d')),
        QString(70000, QLatin1Char('e')),
        QString(1500000, QLatin1Char('f')),
        QStringLiteral("Name=two\nlines"),
        QStringLiteral("Name=nul") + QChar(0) + QStringLiteral("inside"),
        QStringLiteral("Name=caf\u00E9 \u20AC"),
        QString(3000000, QLatin1Char('g')),
        QStringLiteral("Name=frmMain"),
    };
    TTreeModel model;
    TTreeNode* node = model.AddRoot("root");
    TTreeNode* other = model.AddChild(node, "other");
    model.AttachList(node);
    model.AttachList(other);
    for (const QString& line : lines) {
      QVERIFY(model.AddLine(node, line.toUtf8()));
      // Another node's lines between them do not mix in.
      QVERIFY(model.AddLine(other, "x=" + QByteArray::number(line.size())));
    }
    QCOMPARE(node->Lines(), lines);
    QCOMPARE(other->Lines().size(), lines.size());
    // The last line, "Name=frmMain", has 12 characters, hence "x=12".
    QCOMPARE(other->Lines().last(), QStringLiteral("x=12"));
    QCOMPARE(node->text(0), QStringLiteral("root"));
  }

  void utf8IsStoredAsGivenAndCaptionsShowOnOneLine() {
    TTreeModel model;
    TTreeNode* node = model.AddRoot("a\nb\x7F");
    model.AttachList(node);
    model.AddLine(node, "OnClickEvent=1A2C");
    // The t ends the escape before it. A hex digit in its place would be read as part of \xA9.
    model.AddLine(node, "Name=\xC3\xA9t\xC3\xA9");
    QCOMPARE(node->Lines(),
             QStringList({"OnClickEvent=1A2C", QStringLiteral("Name=\u00E9t\u00E9")}));
    // Control characters are shown as their visible symbols: the newline as U+240A and the delete
    // character as U+2421. That keeps the caption on one line without losing them.
    QCOMPARE(node->text(0), QString::fromUtf8("a\u240Ab\u2421"));
    model.AttachList(model.AddChild(node, "empty"));
    QCOMPARE(node->child(0)->Lines(), QStringList());
  }

  void nodeShowsItsCaptionAndPicture() {
    const kovrel::vcl::TImageList images;
    kovrel::vcl::TTreeView tree;
    TTreeModel* model = tree.Model();
    tree.SetImages(&images);
    TTreeNode* node = model->AddRoot("frmMain");
    QVERIFY(node->icon(0).isNull());
    QCOMPARE(node->ImageIndex(), -1);
    model->SetImage(node, kovrel::kImageForm);
    // QIcon has no equality operator. Equal cache keys show that the node hands out the list's own
    // icon and not one loaded again.
    QCOMPARE(node->icon(0).cacheKey(), images.Icon(kovrel::kImageForm).cacheKey());
    const QModelIndex index = model->index(0, 0);
    QCOMPARE(model->data(index, Qt::DisplayRole).toString(), QStringLiteral("frmMain"));
    QCOMPARE(model->data(index, Qt::DecorationRole).value<QIcon>().cacheKey(),
             images.Icon(kovrel::kImageForm).cacheKey());
    // An index with no picture shows none.
    model->SetImage(node, kovrel::kImageCount);
    // kImageCount is one past the last picture. The node then gives a null icon, and the model an
    // invalid variant, not a variant holding a null icon.
    QVERIFY(node->icon(0).isNull());
    QVERIFY(!model->data(index, Qt::DecorationRole).isValid());
    // Compared whole, so that a flag too many, such as ItemIsEditable, fails as well.
    QCOMPARE(model->flags(index), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  }

  void outsideABatchEachChangeIsToldAtOnce() {
    kovrel::vcl::TTreeView tree;
    TTreeModel* model = tree.Model();
    // The tester listens to the model's signals and checks after each that rows, parents and
    // indexes agree. In QtTest mode a mismatch fails the running test.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    TTreeNode* root = model->AddRoot("root");
    QCOMPARE(inserted.count(), 1);
    TTreeNode* child = model->AddChild(root, "child");
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(model->rowCount(model->IndexOf(root)), 1);
    model->SetImage(child, 5);
    QCOMPARE(changed.count(), 1);
    model->Expand(root);
    QVERIFY(root->isExpanded());
    QVERIFY(!child->isExpanded());
    QCOMPARE(child->parent(), root);
    QCOMPARE(root->parent(), nullptr);
    // A second root goes first.
    TTreeNode* first = model->AddRoot("first");
    QCOMPARE(model->TopLevel(0), first);
    // The older root moved from row 0 to row 1, so a row number kept from before the insertion
    // would now name the other node. IndexOf has to give the present row.
    QCOMPARE(model->IndexOf(root).row(), 1);
    QCOMPARE(model->Node(model->index(1, 0)), root);
  }

  void aBatchIsToldOncePerParentWhenItEnds() {
    kovrel::vcl::TTreeView tree;
    TTreeModel* model = tree.Model();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy expanded(&tree, &QTreeView::expanded);
    model->BeginBatch();
    TTreeNode* root = model->AddRoot("root");
    model->SetImage(root, 0);
    std::vector<TTreeNode*> forms;
    for (int f = 0; f < 3; ++f) {
      forms.push_back(model->AddChild(root, "form" + QByteArray::number(f)));
      for (int c = 0; c < 10; ++c) model->AddChild(forms.back(), "control");
    }
    model->Expand(root);
    // Until the batch ends the view's side of the model stays empty: no signals, no rows and no
    // valid index, even for a node that AddRoot has already returned.
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(model->rowCount(), 0);
    QVERIFY(!model->IndexOf(root).isValid());
    QCOMPARE(root->childCount(), 3);  // the store knows them all the while
    model->EndBatch();
    // The top level, the root's forms, and each form's controls.
    QCOMPARE(inserted.count(), 1 + 1 + 3);
    QCOMPARE(changed.count(), 0);  // the picture came with the row
    // Expand was called while the root had no index that the view could open. The request is kept
    // and carried out once the rows are known.
    QCOMPARE(expanded.count(), 1);
    QVERIFY(root->isExpanded());
    QCOMPARE(model->rowCount(model->IndexOf(forms[2])), 10);
    // A picture changed in a batch after its node was shown is told at its end.
    model->BeginBatch();
    model->SetImage(forms[1], 1);
    QCOMPARE(changed.count(), 0);
    model->EndBatch();
    QCOMPARE(changed.count(), 1);
  }

  void aHugeChildListIsShownAPartAtATime() {
    kovrel::vcl::TTreeView tree;
    TTreeModel* model = tree.Model();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // With k for kFirstRows, the list shows k rows, then 2k, and the next doubling to 4k is cut to
    // the 3k + 5 there are. The size has to lie above 2k and below 4k for the last fetch to be
    // both needed and enough.
    constexpr int kRows = TTreeModel::kFirstRows * 3 + 5;
    model->BeginBatch();
    TTreeNode* root = model->AddRoot("root");
    TTreeNode* form = model->AddChild(root, "form");
    for (int c = 0; c < kRows; ++c) model->AddChild(form, QByteArray::number(c));
    model->Expand(root);
    model->EndBatch();
    const QModelIndex at = model->IndexOf(form);
    QCOMPARE(form->childCount(), kRows);
    QCOMPARE(model->rowCount(at), TTreeModel::kFirstRows);
    QVERIFY(model->canFetchMore(at));
    // The child at position kFirstRows is the first one held back: the store has it, but it gets
    // no index until a fetch shows its row.
    QVERIFY(!model->IndexOf(form->child(TTreeModel::kFirstRows)).isValid());
    // Expanding fetches more; each fetch shows at least as many again.
    tree.expand(at);
    QCOMPARE(model->rowCount(at), 2 * TTreeModel::kFirstRows);
    model->fetchMore(at);
    QCOMPARE(model->rowCount(at), kRows);
    QVERIFY(!model->canFetchMore(at));
    // The captions are the numbers in the order of adding, so the last row must read kRows - 1.
    // This shows that fetching in parts neither skips nor reorders rows.
    QCOMPARE(model->Node(model->index(kRows - 1, 0, at))->text(0), QString::number(kRows - 1));
  }

  void aNodeWithoutAListTakesNoLines() {
    TTreeModel model;
    TTreeNode* node = model.AddRoot("root");
    QVERIFY(!node->HasList());
    QVERIFY(!model.AddLine(node, "Name=root"));
    model.AttachList(node);
    QVERIFY(node->HasList());
    QVERIFY(model.AddLine(node, "Name=root"));
    // One line, not two: the line refused before the list was attached is not kept for later.
    QCOMPARE(node->Lines(), QStringList({"Name=root"}));
  }

  void clearFreesEverything() {
    kovrel::vcl::TTreeView tree;
    TTreeModel* model = tree.Model();
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Taken before the first node, since an empty store need not measure zero. The figure after
    // Clear is held against this one.
    const std::size_t empty = model->StoreBytes();
    model->BeginBatch();
    TTreeNode* root = model->AddRoot("root");
    for (int i = 0; i < 10000; ++i) {
      TTreeNode* node = model->AddChild(root, "node");
      model->AttachList(node);
      model->AddLine(node, "Name=node");
    }
    model->Expand(root);
    model->EndBatch();
    // The root has 10000 children, but only the first part is shown. Clear therefore has to cope
    // with rows the view was never told of.
    QCOMPARE(model->rowCount(model->IndexOf(root)), TTreeModel::kFirstRows);
    QCOMPARE(model->NodeCount(), std::size_t{10001});
    // A lower bound only: the nodes alone take this much, and the captions and lines come on top.
    QVERIFY(model->StoreBytes() > empty + 10000 * sizeof(TTreeNode));
    model->Clear();
    QCOMPARE(model->NodeCount(), std::size_t{0});
    QCOMPARE(model->TopLevelCount(), 0);
    QCOMPARE(model->rowCount(), 0);
    // Exactly the starting figure, so Clear may not hold blocks back for reuse and still count
    // them.
    QCOMPARE(model->StoreBytes(), empty);
  }

  void everyPictureIsInTheResources() {
    const kovrel::vcl::TImageList images;
    for (int i = 0; i < kovrel::kImageCount; ++i) {
      const QIcon icon = images.Icon(i);
      QVERIFY2(!icon.isNull(), qPrintable(QString::number(i)));
      // QIcon may return a pixmap smaller than the one asked for, so a non-null icon alone would
      // not prove that the picture fills 16 by 16.
      QCOMPARE(icon.pixmap(16).size(), QSize(16, 16));
    }
    QVERIFY(images.Icon(kovrel::kImageCount).isNull());
    QVERIFY(images.Icon(-1).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/icons/kovrel.svg")).pixmap(32).isNull());
  }
};

// The tests create widgets, which need the QApplication that this macro sets up before it runs
// them.
QTEST_MAIN(TreeNodeTest)
#include "TreeNodeTest.moc"
