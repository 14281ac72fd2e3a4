// The startup against a shop-data service that does not answer, and with a store file that is damaged, locked
// by another program or keyed for another installation: the boxes the user sees, whether the program goes on,
// and what the store file holds afterwards (checked from outside with the sqlcipher shell).

#include "app/StartupSequence.h"
#include "app/StartupWindow.h"
#include "core/ProgramState.h"
#include "core/SettingsRecord.h"
#include "store/LocalStore.h"
#include "support/FakePlatform.h"
#include "support/FaultyReplies.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"
#include "support/SqlcipherShell.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using pelvanto::test::ServiceFault;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

class QuietWindow final : public app::StartupWindow
{
public:
    void setRecordsSearchDates(const QString&, const QString&) override {}
    void setDeleteDate(const QString&) override {}
    void setCaption(const QString& caption) override { captions.append(caption); }
    void destroy() override { destroyed = true; }
    void appendOpenDates(const QStringList&) override {}
    void selectOpenDate(int) override {}
    void scanChatAccounts() override {}
    void selectChatAccount(int) override {}
    void navigateSideBrowser(const QString&) override {}
    SettingsControls settingsControls() const override { return controls; }
    void applySettingsControls(const SettingsControls& c) override
    {
        controls = c;
        ++applied;
    }

    QStringList captions;
    bool destroyed = false;
    SettingsControls controls;
    int applied = 0;
};

const QByteArray SoundHandshake =
    "{\"data\":[{\"main\":\"http://domain/get.php\",\"name\":\"127.0.0.1\",\"software\":\"新店宝\"}]}";

// One start of the program in programDir, against a primary and a fallback service endpoint.
struct Startup
{
    LoopbackServer primary{test::FaultyService(ServiceFault::None, SoundHandshake)};
    LoopbackServer fallback{test::FaultyService(ServiceFault::None, SoundHandshake)};
    LoopbackServer publicPage;
    ProgramState state;
    QuietWindow window;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    test::FakeNetworkStatus network;
    test::FakeDesktop desktop;
    store::LocalStore store;
    app::StartupEnvironment env{state, window, boxes, clock, network, desktop, store, {}, {}, {}, {}, {}, {}};

    Startup(const QString& programDir, const QString& installationId = QStringLiteral("0123456789abcdef"),
            int timeLimitMs = test::FaultTimeLimitMs)
    {
        env.service.primaryHost = QString::fromLatin1(primary.hostPort());
        env.service.fallbackHost = QString::fromLatin1(fallback.hostPort());
        env.service.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        env.service.connectTimeoutMs = timeLimitMs;
        env.service.totalTimeoutMs = timeLimitMs;
        env.marketplace = {QStringLiteral("taobao.com"), QStringLiteral("amos.example.com"),
                           QStringLiteral("tmall.com")};
        env.installationId = installationId;
        env.programDirectory = programDir;
        env.dataDirectory = programDir + QStringLiteral("/data");
        env.executableName = QStringLiteral("pelvanto");
    }
    // The sequence may return while a new store is still being made beside it; what the tests look
    // at afterwards is what that work left, so they first wait for it, as every user of the store
    // does.
    app::StartupOutcome run()
    {
        const app::StartupOutcome outcome = app::StartupSequence(env);
        store.isOpen();
        return outcome;
    }
    QString path() const { return env.programDirectory + QStringLiteral("/shopdata.db"); }
    QString password() const { return app::DatabasePasswordFor(env.installationId); }
};

void ExpectStartupFailureBox(test::ScriptedMessageBoxes& boxes)
{
    boxes.expect(Buttons::Ok, Answer::Ok);
}

QByteArray FileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteFileBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QStringList Ids(int from, int to)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list.append(QString::number(i));
    return list;
}

// How many of the shops 1 to count the store finds by id.
int FindableShops(store::LocalStore& store, int count)
{
    int found = 0;
    for (int id = 1; id <= count; ++id)
        found += store.IsShopStored(QString::number(id)) ? 1 : 0;
    return found;
}

} // namespace

class StartupFaultsTest : public QObject
{
    Q_OBJECT

private slots:
    // Neither endpoint answers usefully (the slowest of the faults): the one failure box, the
    // program ends within a time limit per endpoint, and the store is made all the same, empty
    // and sound. Every other fault of the service is tried on the handshake alone
    // (test_handshake_faults).
    void failedHandshakeLeavesASoundEmptyStore()
    {
        QTemporaryDir dir;
        Startup s(dir.path());
        s.primary.setHandler(test::FaultyService(ServiceFault::StalledBody, SoundHandshake));
        s.fallback.setHandler(test::FaultyService(ServiceFault::StalledBody, SoundHandshake));
        ExpectStartupFailureBox(s.boxes);
        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(s.run(), app::StartupOutcome::EndProgram);
        QVERIFY2(elapsed.elapsed() < 8 * test::FaultTimeLimitMs,
                 qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(s.window.destroyed);
        QCOMPARE(s.boxes.shown().size(), 1);
        QCOMPARE(s.boxes.shown()[0].title, QStringLiteral("无法启动"));
        QCOMPARE(s.boxes.shown()[0].text, QStringLiteral("启动软件失败，请联系系统管理员"));
        QVERIFY(s.window.captions.isEmpty());
        QCOMPARE(test::IntegrityCheck(s.path(), s.password()), QStringLiteral("ok"));
        QCOMPARE(test::StoredShopIds(s.path(), s.password()), QStringList());
    }

    // The store of an earlier run is damaged or keyed for another installation: one box says so.
    // 是 keeps the file aside, byte for byte, renamed with the date, and the run goes on with a new
    // store; 否 ends the program and leaves the file as it was. No run goes on without a store.
    // A store another program holds is waited for, never taken for unreadable: it keeps every row.
    void storeFaults_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("yes"); // the answer to the box
        QTest::newRow("garbage pages in the middle, 是") << "garbage" << true << true;
        QTest::newRow("garbage pages in the middle, 否") << "garbage" << true << false;
        QTest::newRow("truncated at a page boundary, 是") << "truncated" << true << true;
        QTest::newRow("truncated inside a page, 否") << "cut" << true << false;
        QTest::newRow("first page damaged, 是") << "header" << true << true;
        QTest::newRow("another installation's key, 是") << "key" << true << true;
        QTest::newRow("another installation's key, 否") << "key" << true << false;
        QTest::newRow("locked by another program") << "locked" << false << false;
        QTest::newRow("held exclusively by another program for a moment") << "exclusive" << false << false;
    }
    void storeFaults()
    {
        QFETCH(QString, kind);
        QFETCH(bool, unreadable);
        QFETCH(bool, yes);
        constexpr int shops = 2000;
        QTemporaryDir dir;
        QString path;
        QString password;
        {
            Startup first(dir.path());
            QCOMPARE(first.run(), app::StartupOutcome::Ready);
            for (const QString& id : Ids(1, shops))
                QVERIFY(first.store.StoreShop(id, QString(), QStringLiteral("店主") + id,
                                              QStringLiteral("2019-2-27"), QString(),
                                              QDateTime(QDate(2019, 3, 1), QTime(9, 0))));
            path = first.path();
            password = first.password();
        }
        QCOMPARE(test::StoredShopIds(path, password), Ids(1, shops));
        QByteArray bytes = FileBytes(path);
        const qsizetype pageBytes = 1024;
        QVERIFY(bytes.size() > 40 * pageBytes);
        if (kind == QLatin1String("garbage")) {
            QRandomGenerator generator(20190301);
            const qsizetype middle = (bytes.size() / pageBytes / 2) * pageBytes;
            for (qsizetype i = middle; i < middle + 3 * pageBytes; ++i)
                bytes[i] = char(generator.bounded(256));
        } else if (kind == QLatin1String("truncated")) {
            bytes.truncate((bytes.size() / pageBytes / 2) * pageBytes);
        } else if (kind == QLatin1String("cut")) {
            bytes.truncate((bytes.size() / pageBytes / 2) * pageBytes + 100);
        } else if (kind == QLatin1String("header")) {
            bytes.replace(0, 64, QByteArray(64, '\x5a'));
        }
        QVERIFY(WriteFileBytes(path, bytes));
        bytes = FileBytes(path);
        std::unique_ptr<test::StoreWriteLock> other;
        if (kind == QLatin1String("locked") || kind == QLatin1String("exclusive")) {
            other = std::make_unique<test::StoreWriteLock>(path, password,
                                                           kind == QLatin1String("exclusive")
                                                               ? test::StoreWriteLock::Kind::Exclusive
                                                               : test::StoreWriteLock::Kind::Write);
            QVERIFY(other->isHeld());
            if (kind == QLatin1String("exclusive"))
                QTimer::singleShot(2500, [&other] { other->release(); });
        }

        Startup again(dir.path(), kind == QLatin1String("key") ? QStringLiteral("fedcba9876543210")
                                                               : QStringLiteral("0123456789abcdef"));
        again.clock.setNow(QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9)));
        if (unreadable)
            again.boxes.expect(platform::MessageBoxes::Buttons::YesNo,
                               yes ? platform::MessageBoxes::Answer::Yes : platform::MessageBoxes::Answer::No);
        const app::StartupOutcome outcome = again.run();
        if (!unreadable) {
            QCOMPARE(outcome, app::StartupOutcome::Ready);
            QVERIFY(again.boxes.shown().isEmpty());
            QVERIFY(again.store.isOpen());
            QCOMPARE(again.window.applied, 1);
            QCOMPARE(FindableShops(again.store, shops), shops);
            again.store.OpenDatabase(QString(), QString()); // closes the store
            other.reset();
            QCOMPARE(test::IntegrityCheck(path, password), QStringLiteral("ok"));
            QCOMPARE(test::StoredShopIds(path, password), Ids(1, shops));
            return;
        }
        QCOMPARE(again.boxes.shown().size(), 1);
        QCOMPARE(again.boxes.shown()[0].title, QStringLiteral("本地数据库无法打开"));
        QVERIFY(again.boxes.shown()[0].text.contains(QDir::toNativeSeparators(path)));
        const QString aside = path + QStringLiteral(".unreadable-20261218-140509");
        if (!yes) {
            QCOMPARE(outcome, app::StartupOutcome::EndProgram);
            QVERIFY(again.window.destroyed);
            QVERIFY(!again.store.isOpen());
            QCOMPARE(FileBytes(path), bytes);
            QVERIFY(!QFileInfo::exists(aside));
            return;
        }
        QCOMPARE(outcome, app::StartupOutcome::Ready);
        QVERIFY(!again.window.destroyed);
        // The unreadable file is kept, unchanged, beside the new store.
        QCOMPARE(FileBytes(aside), bytes);
        QVERIFY(again.store.isOpen());
        QCOMPARE(again.store.AllShops().size(), 0);
        QCOMPARE(*again.store.ReadSettingsRow(), DeriveSettings(SettingsControls{}).values());
        QVERIFY(again.store.StoreShop(QStringLiteral("1"), {}, QStringLiteral("店主1"), QStringLiteral("2019-2-27"),
                                      {}, QDateTime::currentDateTime()));
    }

    // A second unreadable start does not overwrite the file kept aside the first time.
    void fileKeptAsideIsNeverOverwritten()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("shopdata.db"));
        const QString aside = path + QStringLiteral(".unreadable-20261218-140509");
        for (const QByteArray& junk : {QByteArray(4096, 'x'), QByteArray(4096, 'y')}) {
            QVERIFY(WriteFileBytes(path, junk));
            Startup s(dir.path());
            s.clock.setNow(QDateTime(QDate(2026, 12, 18), QTime(14, 5, 9)));
            s.boxes.expect(platform::MessageBoxes::Buttons::YesNo, platform::MessageBoxes::Answer::Yes);
            QCOMPARE(s.run(), app::StartupOutcome::Ready);
            s.store.OpenDatabase(QString(), QString());
            QVERIFY(QFile::remove(path));
        }
        QCOMPARE(FileBytes(aside), QByteArray(4096, 'x'));
        QCOMPARE(FileBytes(aside + QStringLiteral("-2")), QByteArray(4096, 'y'));
    }
};

QTEST_GUILESS_MAIN(StartupFaultsTest)
#include "test_startup_faults.moc"
