// The cells the lists make from typed values: a fetched shop's row, the credit text, the records
// list's contact counts.

#include "lists/FetchedShop.h"
#include "lists/ReportListModel.h"

#include <QTest>

using namespace pelvanto;

class CellsTest : public QObject
{
    Q_OBJECT

private slots:
    // Every value lands in its own column, the new row is not visited yet and carries its remove
    // button, and the credit shows as the list shows it.
    void aFetchedShopsRow()
    {
        lists::FetchedShop shop;
        shop.shopId = QStringLiteral("71");
        shop.account = QStringLiteral("店主71");
        shop.status = QStringLiteral("1");
        shop.certifiedDate = QStringLiteral("2026-12-1");
        shop.openedTime = QStringLiteral("2026-12-1 8:05:07");
        shop.shopName = QStringLiteral("小店");
        shop.protection = QStringLiteral("已消保");
        shop.items = QStringLiteral("12");
        shop.credit = QStringLiteral("953");
        shop.itemId = QStringLiteral("5501");
        const QStringList cells = lists::ShopListCells(shop, QStringLiteral("3"));
        QCOMPARE(cells.size(), int(lists::ShopColumn::Count));
        const QStringList expected{QStringLiteral("3"),       QStringLiteral("店主71"), QStringLiteral("1"),
                                   QStringLiteral("2026-12-1"), QString(),              QStringLiteral("71"),
                                   QStringLiteral("未访问"),  QStringLiteral("删除"),   QStringLiteral("小店"),
                                   QStringLiteral("已消保"),  QStringLiteral("12"),     QStringLiteral("5皇冠"),
                                   QStringLiteral("2026-12-1 8:05:07"), QStringLiteral("5501")};
        QCOMPARE(cells, expected);
        QCOMPARE(lists::ShopListCells(shop).at(lists::ShopColumn::Number), QString());
    }

    void creditText_data()
    {
        QTest::addColumn<QString>("xinyu");
        QTest::addColumn<QString>("text");
        QTest::newRow("953") << "953"
                             << "5皇冠";
        QTest::newRow("912") << "912"
                             << "1钻";
        QTest::newRow("911") << "911"
                             << "1心";
        QTest::newRow("924") << "924"
                             << "2金冠";
        QTest::newRow("950") << "950"
                             << "50";
        QTest::newRow("853") << "853"
                             << "853";
        QTest::newRow("1234") << "1234"
                              << "1234";
        QTest::newRow("91") << "91"
                            << "9心";
        QTest::newRow("9") << "9"
                           << "9";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("long") << "90012"
                              << "1钻";
    }
    void creditText()
    {
        QFETCH(QString, xinyu);
        QFETCH(QString, text);
        QCOMPARE(lists::CreditText(xinyu), text);
    }

    void contactCountOfACell_data()
    {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<qint64>("count");
        QTest::newRow("stored") << "联系3次" << qint64(3);
        QTest::newRow("contacted") << "已联系3次" << qint64(3);
        QTest::newRow("zero") << "联系0次" << qint64(0);
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("no number") << "已访问" << qint64(0);
        QTest::newRow("two digits") << "已联系12次" << qint64(12);
    }
    void contactCountOfACell()
    {
        QFETCH(QString, cell);
        QFETCH(qint64, count);
        QCOMPARE(lists::CellMark::RecordsContactCountOf(cell), count);
    }

    // What a cell is given reads back as the same count, from the store and after a contact.
    void contactCountsReadBack()
    {
        QCOMPARE(lists::CellMark::RecordsContactCount(QStringLiteral("4"), false), QStringLiteral("联系4次"));
        QCOMPARE(lists::CellMark::RecordsContactCount(QStringLiteral("5"), true), QStringLiteral("已联系5次"));
        for (const bool here : {false, true})
            QCOMPARE(lists::CellMark::RecordsContactCountOf(
                         lists::CellMark::RecordsContactCount(QStringLiteral("17"), here)),
                     qint64(17));
    }
};

QTEST_GUILESS_MAIN(CellsTest)
#include "test_cells.moc"
