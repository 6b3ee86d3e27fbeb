// The compact storage behind each result node: property lines kept as one
// UTF-8 block, and a caption and picture held by the item itself.
#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "VclTreeView.h"

namespace {

QIcon Square(Qt::GlobalColor colour) {
  QPixmap pixmap(16, 16);
  pixmap.fill(colour);
  return QIcon(pixmap);
}

}  // namespace

class TreeNodeTest : public QObject {
  Q_OBJECT

 private slots:
  void linesComeBackAsAdded() {
    // Lengths either side of each length-byte boundary, and bytes a
    // separator-based store would trip on.
    const QStringList lines = {
        QString(),
        QStringLiteral("Name=frmMain"),
        QString(127, QLatin1Char('a')),
        QString(128, QLatin1Char('b')),
        QString(16383, QLatin1Char('c')),
        QString(16384, QLatin1Char('d')),
        QString(70000, QLatin1Char('e')),
        QStringLiteral("Name=two\nlines"),
        QStringLiteral("Name=nul") + QChar(0) + QStringLiteral("inside"),
        QStringLiteral("Name=caf\u00E9 \u20AC"),
        QStringLiteral("Name=frmMain"),
    };
    kovrel::vcl::PropertyList list;
    for (const QString& line : lines) list.Add(line);
    QCOMPARE(list.Lines(), lines);
  }

  void utf8LinesAreStoredAsGiven() {
    kovrel::vcl::PropertyList list;
    list.Add(QByteArrayView("OnClickEvent=1A2C"));
    list.Add(QByteArrayView("Name=\xC3\xA9t\xC3\xA9"));
    QCOMPARE(list.Lines(),
             QStringList({"OnClickEvent=1A2C", QStringLiteral("Name=\u00E9t\u00E9")}));
    QCOMPARE(kovrel::vcl::PropertyList().Lines(), QStringList());
  }

  void nodeShowsItsCaptionAndPicture() {
    kovrel::vcl::TTreeView tree;
    auto* node = new kovrel::vcl::TTreeNode(QStringLiteral("frmMain"));
    tree.addTopLevelItem(node);
    QCOMPARE(node->text(0), QStringLiteral("frmMain"));
    QVERIFY(node->icon(0).isNull());
    const QIcon red = Square(Qt::red);
    node->SetIcon(red);
    QCOMPARE(node->icon(0).cacheKey(), red.cacheKey());
    QCOMPARE(tree.model()->data(tree.model()->index(0, 0), Qt::DisplayRole).toString(),
             QStringLiteral("frmMain"));
    node->setText(0, QStringLiteral("renamed"));
    QCOMPARE(node->text(0), QStringLiteral("renamed"));
    // Roles the node does not hold itself still work.
    node->setToolTip(0, QStringLiteral("tip"));
    QCOMPARE(node->toolTip(0), QStringLiteral("tip"));
    QCOMPARE(node->text(0), QStringLiteral("renamed"));
  }

  void pictureChangeReachesTheViewUnlessPaintingIsFrozen() {
    QWidget window;
    auto* tree = new kovrel::vcl::TTreeView(&window);
    auto* node = new kovrel::vcl::TTreeNode(QStringLiteral("cmdOK"));
    tree->addTopLevelItem(node);
    QSignalSpy changed(tree->model(), &QAbstractItemModel::dataChanged);

    node->SetIcon(Square(Qt::red));
    QCOMPARE(changed.count(), 1);

    // A run freezes the window; the view repaints whole when it thaws.
    window.setUpdatesEnabled(false);
    node->SetIcon(Square(Qt::blue));
    QCOMPARE(changed.count(), 1);
    window.setUpdatesEnabled(true);
    node->SetIcon(Square(Qt::green));
    QCOMPARE(changed.count(), 2);
  }

  void listIsOwnedByTheNode() {
    auto* node = new kovrel::vcl::TTreeNode(QStringLiteral("root"));
    kovrel::vcl::TTreeView tree;
    tree.addTopLevelItem(node);
    QCOMPARE(kovrel::vcl::TTreeView::Data(node), nullptr);
    auto list = std::make_unique<kovrel::vcl::PropertyList>();
    list->Add(QStringLiteral("Name=root"));
    const kovrel::vcl::PropertyList* held = list.get();
    node->SetList(std::move(list));
    QCOMPARE(kovrel::vcl::TTreeView::Data(node), held);
    QCOMPARE(kovrel::vcl::TTreeView::Data(node)->Lines(), QStringList({"Name=root"}));
    node->FreeList();
    QCOMPARE(kovrel::vcl::TTreeView::Data(node), nullptr);
    // An item that is not a result node has no data slot.
    auto* plain = new QTreeWidgetItem(QStringList{QStringLiteral("plain")});
    tree.addTopLevelItem(plain);
    QCOMPARE(kovrel::vcl::TTreeView::Data(plain), nullptr);
  }

  void everyPictureIsInTheResources() {
    const kovrel::vcl::TImageList images;
    for (int i = 0; i < kovrel::kImageCount; ++i) {
      const QIcon icon = images.Icon(i);
      QVERIFY2(!icon.isNull(), qPrintable(QString::number(i)));
      QCOMPARE(icon.pixmap(16).size(), QSize(16, 16));
    }
    QVERIFY(images.Icon(kovrel::kImageCount).isNull());
    QVERIFY(images.Icon(-1).isNull());
    QVERIFY(!QIcon(QStringLiteral(":/icons/kovrel.svg")).pixmap(32).isNull());
  }
};

QTEST_MAIN(TreeNodeTest)
#include "TreeNodeTest.moc"
