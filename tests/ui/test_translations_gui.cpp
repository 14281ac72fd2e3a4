// The toolkit's own texts read Chinese: an edit box's menu and the save dialog of "导出CSV…".
// Without the translation files the program still starts, in the toolkit's English.

#include "ui/Translations.h"

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

QStringList MenuTexts(QLineEdit& edit)
{
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (const QAction* action : menu->actions())
        if (!action->isSeparator())
            texts.append(action->text().section(QLatin1Char('\t'), 0, 0));
    return texts;
}

} // namespace

class TranslationsTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs first: no translation has been installed yet.
    void missingFilesLeaveTheToolkitsEnglish()
    {
        QTemporaryDir empty;
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("qtbase_zh_CN.qm was not found")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("qtwebengine_zh_CN.qm was not found")));
        QVERIFY(!pelvanto::ui::InstallChineseTranslations(*QCoreApplication::instance(), empty.path()));
        QLineEdit edit;
        QVERIFY(MenuTexts(edit).contains(QStringLiteral("&Copy")));
        QCOMPARE(QLocale().name(), QStringLiteral("zh_CN"));
    }

    void toolkitTextsReadChinese()
    {
        QVERIFY(pelvanto::ui::InstallChineseTranslations(*QCoreApplication::instance()));
        QLineEdit edit;
        const QStringList texts = MenuTexts(edit);
        for (const QString& chinese : {QStringLiteral("撤消(&U)"), QStringLiteral("重做(&R)"), QStringLiteral("剪切(&T)"),
                                       QStringLiteral("复制(&C)"), QStringLiteral("粘贴(&P)"), QStringLiteral("删除"),
                                       QStringLiteral("全选")})
            QVERIFY2(texts.contains(chinese), qPrintable(texts.join(QLatin1Char('|'))));

        // The dialog "导出CSV…" opens, as the export shows it.
        QStringList seen;
        QTimer::singleShot(0, this, [&seen] {
            QTRY_VERIFY(qobject_cast<QFileDialog*>(QApplication::activeModalWidget()) != nullptr);
            QWidget* dialog = QApplication::activeModalWidget();
            for (const QPushButton* button : dialog->findChildren<QPushButton*>())
                if (button->isVisible())
                    seen.append(button->text());
            for (const QLabel* label : dialog->findChildren<QLabel*>())
                if (label->isVisible() && !label->text().isEmpty())
                    seen.append(label->text());
            dialog->close();
        });
        QTemporaryDir dir;
        QFileDialog::getSaveFileName(nullptr, QStringLiteral("导出CSV"), dir.filePath(QStringLiteral("店铺.csv")),
                                     QStringLiteral("CSV 文件 (*.csv)"));
        QVERIFY2(seen.contains(QStringLiteral("保存(&S)")), qPrintable(seen.join(QLatin1Char('|'))));
        QVERIFY2(seen.contains(QStringLiteral("取消")), qPrintable(seen.join(QLatin1Char('|'))));
        for (const QString& text : seen)
            for (const QString& english : {QStringLiteral("Save"), QStringLiteral("Cancel"), QStringLiteral("File name"),
                                           QStringLiteral("Look in")})
                QVERIFY2(!text.contains(english), qPrintable(text));
    }
};

QTEST_MAIN(TranslationsTest)
#include "test_translations_gui.moc"
