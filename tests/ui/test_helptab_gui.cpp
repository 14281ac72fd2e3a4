// The help tab's labels and its site link, judged by what they paint: whatever the font's
// metrics, no label's text lies under another's, and the link reads on from the last answer.
#include "support/FakePlatform.h"
#include "ui/HelpTab.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QtTest>

#include <optional>

using namespace pelvanto;

namespace {

// The painted text of one label, as the rectangle of each pixel row that has any, in the tab's
// coordinates. A label paints no background, so every pixel that differs from the tab's own
// background colour is text.
QList<QRect> PaintedRows(QLabel* label)
{
    const QImage image = label->grab().toImage();
    const QRgb background = label->palette().color(QPalette::Window).rgb();
    QList<QRect> rows;
    for (int y = 0; y < image.height(); ++y) {
        std::optional<int> left, right;
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) {
                left = left.value_or(x);
                right = x;
            }
        }
        if (left)
            rows.append(QRect(label->mapToParent(QPoint(*left, y)), label->mapToParent(QPoint(*right, y))));
    }
    return rows;
}

// The painted rows of the last line of text: the last run of rows with ink.
QList<QRect> LastPaintedLine(const QList<QRect>& rows)
{
    QList<QRect> line;
    for (qsizetype i = rows.size() - 1; i >= 0; --i) {
        if (!line.isEmpty() && rows[i].top() != line.first().top() - 1)
            break;
        line.prepend(rows[i]);
    }
    return line;
}

QRect United(const QList<QRect>& rows)
{
    QRect all;
    for (const QRect& row : rows)
        all |= row;
    return all;
}

} // namespace

class TestHelpTab : public QObject
{
    Q_OBJECT

private slots:
    void labelsAndLinkKeepClear_data();
    void labelsAndLinkKeepClear();
};

void TestHelpTab::labelsAndLinkKeepClear_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("spacing"); // letter spacing, in percent
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("place"); // "same" line, "next" line, or "" where the font decides

    const QString local = QStringLiteral("127.0.0.1:18580");
    QTest::newRow("proportional font") << "WenQuanYi Micro Hei" << 100 << local << "";
    QTest::newRow("monospaced font") << "WenQuanYi Micro Hei Mono" << 100 << local << "";
    // A third wider: the answers take more lines, and the last one ends elsewhere.
    QTest::newRow("wide font") << "WenQuanYi Micro Hei" << 135 << local << "";
    QTest::newRow("short host") << "WenQuanYi Micro Hei" << 100 << "a.cn"
                                << "same";
    QTest::newRow("long host") << "WenQuanYi Micro Hei" << 100
                               << "shops.a-long-service-host.example.com:18580"
                               << "next";
}

// The help tab built under each font: every label stays clear of every other one, none is cut
// short, and the site link covers no other label's text. It starts right after "可以打开" when it
// fits on that line within the column of help texts, and at the start of the next line when not.
void TestHelpTab::labelsAndLinkKeepClear()
{
    QFETCH(QString, family);
    QFETCH(int, spacing);
    QFETCH(QString, host);
    QFETCH(QString, place);

    const QFont before = QApplication::font();
    QFont font(family);
    font.setLetterSpacing(QFont::PercentageSpacing, spacing);
    QApplication::setFont(font);
    test::FakeDesktop desktop;
    ui::HelpTab tab(host, desktop);
    QApplication::setFont(before);
    tab.resize(1020, 700);

    QLabel* link = tab.siteLink();
    QList<QLabel*> labels = tab.findChildren<QLabel*>();
    labels.removeOne(link);
    QCOMPARE(labels.size(), 15);
    QLabel* answer = tab.findChild<QLabel*>(QStringLiteral("标签16"));
    QVERIFY(answer);

    int columnRight = 0;
    for (QLabel* label : labels) {
        columnRight = std::max(columnRight, label->geometry().right());
        QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                 qPrintable(label->objectName() + " is cut short"));
        for (QLabel* other : labels) {
            QVERIFY2(label == other || !label->geometry().intersects(other->geometry()),
                     qPrintable(label->objectName() + " overlaps " + other->objectName()));
        }
        // Nothing the link covers is another label's text.
        for (const QRect& row : PaintedRows(label))
            QVERIFY2(!row.intersects(link->geometry()),
                     qPrintable(label->objectName() + " is under the link"));
    }
    // The link shows its whole host name.
    const int hostWidth = link->fontMetrics().horizontalAdvance(host);
    QVERIFY(link->width() >= hostWidth);
    const QRect linkInk = United(PaintedRows(link));
    QVERIFY(!linkInk.isEmpty() && linkInk.right() <= link->geometry().right());

    const QRect lastInk = United(LastPaintedLine(PaintedRows(answer)));
    QVERIFY(!lastInk.isEmpty());
    if (place.isEmpty()) {
        // Where the font leaves no doubt, the link must go where it fits; a pixel or two of a
        // glyph's overhang either way is not worth judging.
        const int room = columnRight - (lastInk.right() + hostWidth);
        if (std::abs(room) <= 3)
            return;
        place = room > 0 ? "same" : "next";
    }
    const QString where = QStringLiteral("link at (%1, %2), the last line's ink spans x %3..%4, y %5..%6")
                              .arg(link->x())
                              .arg(link->y())
                              .arg(lastInk.left())
                              .arg(lastInk.right())
                              .arg(lastInk.top())
                              .arg(lastInk.bottom());
    if (place == "same") {
        // Right after "可以打开" (as close as the font sets two letters), its text on the same rows.
        const int letterGap = 4 + 14 * (spacing - 100) / 100;
        QVERIFY2(link->x() > lastInk.right() && link->x() <= lastInk.right() + letterGap, qPrintable(where));
        QVERIFY2(linkInk.top() < lastInk.bottom() && linkInk.bottom() > lastInk.top(), qPrintable(where));
    } else {
        // At the start of the next line: under the answer's text, at its left edge.
        QVERIFY2(link->x() == answer->x() && linkInk.top() > lastInk.bottom(), qPrintable(where));
        QVERIFY2(link->y() >= lastInk.bottom() - 2, qPrintable(where));
    }
}

QTEST_MAIN(TestHelpTab)
#include "test_helptab_gui.moc"
