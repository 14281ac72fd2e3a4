#include "ui/QtMessageBoxes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

using pelvanto::platform::MessageBoxes;
using pelvanto::ui::QtMessageBoxes;

// Test data cells are stored by meta type, so both enums are declared before addColumn and QFETCH
// use them.
Q_DECLARE_METATYPE(MessageBoxes::Buttons)
Q_DECLARE_METATYPE(MessageBoxes::Answer)

class TestQtMessageBoxes : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
};

void TestQtMessageBoxes::answers_data()
{
    QTest::addColumn<MessageBoxes::Buttons>("buttons");
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<int>("press"); // a QMessageBox::StandardButton, or 0 for the Escape key
    QTest::addColumn<MessageBoxes::Answer>("answer");

    const QStringList ok{QStringLiteral("Ok")};
    const QStringList okCancel{QStringLiteral("Ok"), QStringLiteral("Cancel")};
    const QStringList yesNo{QStringLiteral("Yes"), QStringLiteral("No")};
    const QStringList ari{QStringLiteral("Abort"), QStringLiteral("Retry"), QStringLiteral("Ignore")};
    QTest::newRow("ok") << MessageBoxes::Buttons::Ok << ok << int(QMessageBox::Ok)
                        << MessageBoxes::Answer::Ok;
    // A box with one button has nothing to cancel, so Escape is expected to give the same answer
    // as a click on Ok.
    QTest::newRow("ok by escape") << MessageBoxes::Buttons::Ok << ok << 0 << MessageBoxes::Answer::Ok;
    QTest::newRow("ok of ok/cancel") << MessageBoxes::Buttons::OkCancel << okCancel << int(QMessageBox::Ok)
                                     << MessageBoxes::Answer::Ok;
    QTest::newRow("cancel") << MessageBoxes::Buttons::OkCancel << okCancel << int(QMessageBox::Cancel)
                            << MessageBoxes::Answer::Cancel;
    QTest::newRow("ok/cancel by escape")
        << MessageBoxes::Buttons::OkCancel << okCancel << 0 << MessageBoxes::Answer::Cancel;
    QTest::newRow("yes") << MessageBoxes::Buttons::YesNo << yesNo << int(QMessageBox::Yes)
                         << MessageBoxes::Answer::Yes;
    QTest::newRow("no") << MessageBoxes::Buttons::YesNo << yesNo << int(QMessageBox::No)
                        << MessageBoxes::Answer::No;
    QTest::newRow("yes/no by escape")
        << MessageBoxes::Buttons::YesNo << yesNo << 0 << MessageBoxes::Answer::No;
    QTest::newRow("abort") << MessageBoxes::Buttons::AbortRetryIgnore << ari << int(QMessageBox::Abort)
                           << MessageBoxes::Answer::Abort;
    QTest::newRow("retry") << MessageBoxes::Buttons::AbortRetryIgnore << ari << int(QMessageBox::Retry)
                           << MessageBoxes::Answer::Retry;
    QTest::newRow("ignore") << MessageBoxes::Buttons::AbortRetryIgnore << ari << int(QMessageBox::Ignore)
                            << MessageBoxes::Answer::Ignore;
    QTest::newRow("abort/retry/ignore by escape")
        << MessageBoxes::Buttons::AbortRetryIgnore << ari << 0 << MessageBoxes::Answer::Abort;
}

void TestQtMessageBoxes::answers()
{
    QFETCH(MessageBoxes::Buttons, buttons);
    QFETCH(QStringList, offered);
    QFETCH(int, press);
    QFETCH(MessageBoxes::Answer, answer);

    QString seenTitle;
    QString seenText;
    QStringList seenButtons;
    QTimer::singleShot(0, this, [&] {
        QTRY_VERIFY(qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        seenTitle = box->windowTitle();
        seenText = box->text();
        const QHash<int, QString> names{
            {QMessageBox::Ok, QStringLiteral("Ok")},        {QMessageBox::Cancel, QStringLiteral("Cancel")},
            {QMessageBox::Yes, QStringLiteral("Yes")},      {QMessageBox::No, QStringLiteral("No")},
            {QMessageBox::Abort, QStringLiteral("Abort")},  {QMessageBox::Retry, QStringLiteral("Retry")},
            {QMessageBox::Ignore, QStringLiteral("Ignore")}};
        // Each button reads as the design names it, in Chinese.
        const QHash<int, QString> chinese{
            {QMessageBox::Ok, QStringLiteral("确定")},    {QMessageBox::Cancel, QStringLiteral("取消")},
            {QMessageBox::Yes, QStringLiteral("是")},      {QMessageBox::No, QStringLiteral("否")},
            {QMessageBox::Abort, QStringLiteral("中止")},  {QMessageBox::Retry, QStringLiteral("重试")},
            {QMessageBox::Ignore, QStringLiteral("忽略")}};
        for (QAbstractButton* button : box->buttons()) {
            seenButtons.append(names.value(box->standardButton(button), QStringLiteral("?")));
            if (button->text() != chinese.value(box->standardButton(button)))
                seenButtons.append(QStringLiteral("text: ") + button->text());
        }
        if (press == 0)
            QTest::keyClick(box, Qt::Key_Escape);
        else
            box->button(QMessageBox::StandardButton(press))->click();
    });

    QtMessageBoxes boxes;
    const MessageBoxes::Answer got =
        boxes.ask(QStringLiteral("启动软件"), QStringLiteral("电脑无网络，请联网再打开软件"), buttons);
    QCOMPARE(got, answer);
    QCOMPARE(seenTitle, QStringLiteral("启动软件"));
    QCOMPARE(seenText, QStringLiteral("电脑无网络，请联网再打开软件"));
    seenButtons.sort();
    offered.sort();
    QCOMPARE(seenButtons, offered);
}

QTEST_MAIN(TestQtMessageBoxes)
#include "test_qtmessageboxes_gui.moc"
