#include "app/Settings.h"
#include "app/StartupSequence.h"
#include "app/StartupWindow.h"
#include "core/ProgramState.h"
#include "platform/MachineIdentity.h"
#include "text/Md5.h"
#include "store/LocalStore.h"
#include "store/WriteJournal.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace pelvanto;
using pelvanto::test::LoopbackServer;
using Buttons = platform::MessageBoxes::Buttons;
using Answer = platform::MessageBoxes::Answer;

namespace {

// Records what the startup did to the window.
class RecordingWindow final : public app::StartupWindow
{
public:
    // The setters that matter here store their arguments instead of showing them. Captions and
    // open dates accumulate across calls, so a second call would show up as extra entries; the
    // other values keep just the last call.
    void setRecordsSearchDates(const QString& start, const QString& end) override
    {
        rangeStart = start;
        rangeEnd = end;
    }
    void setDeleteDate(const QString& date) override { deleteDate = date; }
    void setCaption(const QString& caption) override { captions.append(caption); }
    void destroy() override { destroyed = true; }
    void appendOpenDates(const QStringList& dates) override { openDates += dates; }
    void selectOpenDate(int index) override { openDateIndex = index; }
    void scanChatAccounts() override {}
    void selectChatAccount(int) override {}
    void navigateSideBrowser(const QString& address) override { sideBrowser = address; }
    // Hands the startup the control states the form would have. Until something is applied these
    // are default-constructed SettingsControls, which is why tests compare a fresh settings row
    // with DeriveSettings(SettingsControls{}).
    SettingsControls settingsControls() const override { return controls; }
    void applySettingsControls(const SettingsControls& c) override
    {
        controls = c;
        ++applied;
    }

    QString rangeStart, rangeEnd, deleteDate, sideBrowser;
    QStringList captions, openDates;
    // Starts at -1 so that a selection of index 0 can be told from no selection at all.
    int openDateIndex = -1;
    bool destroyed = false;
    SettingsControls controls;
    // Counts the loads from the store. 0 means the controls kept their form states, 1 that a
    // stored row was applied once.
    int applied = 0;
};

// Builds a handler that gives the same body to every request, whatever its path. The body is
// captured by value because the server calls the handler long after the argument has gone.
LoopbackServer::Handler serviceReply(const QByteArray& body)
{
    return [body](const LoopbackServer::Request&) {
        LoopbackServer::Reply reply;
        reply.body = body;
        return reply;
    };
}

// The reply of a working service. Its "main" value ends up in FetchUrlTemplate and its "software"
// value begins the window caption, so changing either one breaks the expectations of the
// first-start test.
const QByteArray GoodHandshake =
    "{\"data\":[{\"main\":\"http://domain/get.php\",\"name\":\"127.0.0.1\",\"software\":\"新店宝\"}]}";

// One start of the program with everything it touches. env refers to the members declared above
// it, so a test can still change the clock, the network or the window after construction and the
// sequence sees the change. Keep env last, so that what it refers to is built before it and
// destroyed after it.
struct Startup
{
    QTemporaryDir programDir;
    LoopbackServer service{serviceReply(GoodHandshake)};
    LoopbackServer publicPage;
    ProgramState state;
    RecordingWindow window;
    test::ScriptedMessageBoxes boxes;
    test::FakeClock clock;
    test::FakeNetworkStatus network;
    test::FakeDesktop desktop;
    store::LocalStore store;
    app::StartupEnvironment env{state, window, boxes, clock, network, desktop, store, {}, {}, {}, {}, {}, {}};

    explicit Startup(const QString& dir = {})
    {
        // Primary and fallback lead to the same server, so its request count is the sum of both: 1
        // when the first answer is good, 2 when the fallback was tried as well.
        env.service.primaryHost = QString::fromLatin1(service.hostPort());
        env.service.fallbackHost = QString::fromLatin1(service.hostPort());
        env.service.reachabilityUrl = QString::fromLatin1(publicPage.url("/"));
        env.service.totalTimeoutMs = 5000;
        env.marketplace = {QStringLiteral("taobao.com"), QStringLiteral("amos.example.com"),
                           QStringLiteral("tmall.com")};
        env.installationId = QStringLiteral("0123456789abcdef");
        // A given dir replaces just the program folder, which lets two fixtures share one store.
        // The data folder stays below this fixture's own temporary folder and does not exist yet
        // when the sequence starts.
        env.programDirectory = dir.isEmpty() ? programDir.path() : dir;
        env.dataDirectory = programDir.filePath(QStringLiteral("data"));
        env.executableName = QStringLiteral("pelvanto");
        desktop.aliimCommand = QStringLiteral("fake-im.desktop");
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
    // Valid only for a fixture built without a dir. With one, the store lies in that folder, and
    // the tests build the path from their own QTemporaryDir.
    QString databasePath() const { return programDir.filePath(QStringLiteral("shopdata.db")); }
};

} // namespace

class StartupSequenceTest : public QObject
{
    Q_OBJECT

private slots:
    // The range starts two days before today and the delete date is three days before. From 1
    // March 2019 that gives 27 and 26 February, from 2 January it crosses the year, and in 2020
    // the 29th shifts the results to 28 and 27 February. Months and days carry no leading zero.
    void dateBoxes_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("deleteDate");
        QTest::newRow("1 March 2019") << QDate(2019, 3, 1) << "2019-2-27"
                                      << "2019-3-1"
                                      << "2019-2-26";
        QTest::newRow("2 January 2019") << QDate(2019, 1, 2) << "2018-12-31"
                                        << "2019-1-2"
                                        << "2018-12-30";
        QTest::newRow("leap year") << QDate(2020, 3, 1) << "2020-2-28"
                                   << "2020-3-1"
                                   << "2020-2-27";
    }
    void dateBoxes()
    {
        QFETCH(QDate, today);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, deleteDate);
        Startup s;
        // The last second of the day: a clock reading moved forward by even one second would give
        // tomorrow's dates.
        s.clock.setNow(QDateTime(today, QTime(23, 59, 59)));
        QCOMPARE(s.run(), app::StartupOutcome::Ready);
        QCOMPARE(s.window.rangeStart, start);
        QCOMPARE(s.window.rangeEnd, end);
        QCOMPARE(s.window.deleteDate, deleteDate);
        QCOMPARE(s.state.RangeStartText, start);
        QCOMPARE(s.state.TodayText, end);
        QCOMPARE(s.state.DeleteDateText, deleteDate);
        // The choices run backwards from today, one day per entry, so index 2 is the same day as
        // the start of the range.
        QCOMPARE(s.window.openDates.size(), 40);
        QCOMPARE(s.window.openDates.first(), end);
        QCOMPARE(s.window.openDates[2], start);
    }

    void firstStartCreatesTheStoreAndSavesTheFormDefaults()
    {
        Startup s;
        QCOMPARE(s.run(), app::StartupOutcome::Ready);
        QVERIFY(!s.window.destroyed);
        QVERIFY(s.boxes.shown().isEmpty());

        QCOMPARE(s.state.RecordsPageSize, 20);
        QCOMPARE(s.state.InstallationId, QStringLiteral("0123456789abcdef"));
        QVERIFY(s.state.RequestSignature.startsWith(QStringLiteral("&sign=")));
        QCOMPARE(s.state.ItemsFilterCode, 3);
        QCOMPARE(s.state.GuaranteeFilterCode, 3);
        QCOMPARE(s.state.SortCode, 1);
        QCOMPARE(s.state.RecordsRowsShown, -1);
        QCOMPARE(s.state.DateChoiceCount, 40);
        QCOMPARE(s.window.openDateIndex, 0);
        QCOMPARE(s.state.FetchUrlTemplate, QStringLiteral("http://domain/get.php"));
        QCOMPARE(s.window.captions, QStringList{"新店宝 v5.8"});
        QCOMPARE(s.state.WangwangLaunchCommand, QStringLiteral("fake-im.desktop"));
        QCOMPARE(s.desktop.featureWrites, QStringList{"pelvanto"});
        QCOMPARE(
            s.state.OnlineStatusUrl,
            QStringLiteral("http://amos.example.com/realonline.aw?v=2abcd&site=cntaobao&s=1&charset=utf-8"));
        QCOMPARE(s.window.sideBrowser, QStringLiteral("www.taobao.com"));

        QCOMPARE(s.state.DatabasePath, s.databasePath());
        QCOMPARE(s.state.DatabasePassword, text::Md5Hex("0123456789abcdef").left(10));
        QVERIFY(QFile::exists(s.databasePath()));
        QCOMPARE(s.window.applied, 0);
        const auto row = s.store.ReadSettingsRow();
        QVERIFY(row.has_value());
        QCOMPARE(*row, DeriveSettings(SettingsControls{}).values());
        QCOMPARE(s.state.LocalDataPolicy, LocalDataRule::AgeOutFiveDays);
        QCOMPARE(s.state.SaveToLocal, true);

        // The file is keyed with the password: without it the file does not open.
        store::LocalStore other;
        QVERIFY(!other.OpenDatabase(s.databasePath(), QStringLiteral("0000000000")));
        QVERIFY(other.OpenDatabase(s.databasePath(), s.state.DatabasePassword));
    }

    void laterStartsLoadTheRowAndWriteNothing()
    {
        QTemporaryDir dir;
        SettingsControls stored;
        stored.mainClick = {true, false, false, false};
        stored.localData = {false, true, false};
        stored.dedupeWithLocal = false;
        stored.recordsBrowserPath = QStringLiteral("D:\\it's.exe");
        {
            Startup first(dir.path());
            QCOMPARE(first.run(), app::StartupOutcome::Ready);
            first.store.UpdateSettingsRow(DeriveSettings(stored).values());
        }
        // Every page but the first, which holds the file's journal mode: the store switches it
        // to write-ahead logging while open and back when closed. A page written again differs
        // even with the same content (a fresh IV).
        const auto pagesAfterTheFirst = [&] {
            QFile f(dir.filePath(QStringLiteral("shopdata.db")));
            f.open(QIODevice::ReadOnly);
            return f.readAll().mid(1024);
        };
        const QByteArray before = pagesAfterTheFirst();
        QVERIFY(before.size() >= 4 * 1024);

        {
            Startup again(dir.path());
            QCOMPARE(again.run(), app::StartupOutcome::Ready);
            QCOMPARE(again.window.applied, 1);
            QCOMPARE(again.window.controls, stored);
            QCOMPARE(again.state.LocalDataPolicy, LocalDataRule::KeepAll);
            QCOMPARE(again.state.DedupeWithLocal, false);
            QCOMPARE(again.state.RecordsBrowserPath, QStringLiteral("D:\\it's.exe"));
        }
        QCOMPARE(pagesAfterTheFirst(), before);
    }

    // Retry leads to a second box of the Yes/No kind because the fake network stays disconnected.
    // There Yes ends the program and No goes on, as Abort and Ignore do in the first box.
    void noNetwork_data()
    {
        QTest::addColumn<QList<Answer>>("answers");
        QTest::addColumn<bool>("goesOn");
        QTest::newRow("Abort ends") << QList<Answer>{Answer::Abort} << false;
        QTest::newRow("Ignore goes on") << QList<Answer>{Answer::Ignore} << true;
        QTest::newRow("Retry then Yes ends") << QList<Answer>{Answer::Retry, Answer::Yes} << false;
        QTest::newRow("Retry then No goes on") << QList<Answer>{Answer::Retry, Answer::No} << true;
    }
    void noNetwork()
    {
        QFETCH(QList<Answer>, answers);
        QFETCH(bool, goesOn);
        Startup s;
        s.network.connected = false;
        s.boxes.expect(Buttons::AbortRetryIgnore, answers[0]);
        if (answers.size() > 1)
            s.boxes.expect(Buttons::YesNo, answers[1]);

        const auto outcome = s.run();
        const auto shown = s.boxes.shown();
        // As many boxes as scripted answers: Abort and Ignore settle the matter with one box, and
        // only Retry brings up the second.
        QCOMPARE(shown.size(), answers.size());
        for (const auto& box : shown) {
            QCOMPARE(box.title, QStringLiteral("启动软件"));
            QCOMPARE(box.text, QStringLiteral("电脑无网络，请联网再打开软件"));
        }
        QCOMPARE(outcome, goesOn ? app::StartupOutcome::Ready : app::StartupOutcome::EndProgram);
        QCOMPARE(s.window.destroyed, !goesOn);
        // Ending here skips the handshake and everything after it.
        QCOMPARE(s.service.requestCount(), goesOn ? 1 : 0);
        // Ending at the network box leaves no store behind, unlike a failed handshake, after which
        // the store is still created.
        QCOMPARE(QFile::exists(s.databasePath()), goesOn);
        // A disconnected network status is enough by itself; the public page is not requested,
        // even when the user goes on.
        QCOMPARE(s.publicPage.requestCount(), 0);
    }

    void unreachablePublicPageCountsAsNoNetwork()
    {
        Startup s;
        {
            // Destroyed at the end of the block, so the address is well formed but nothing listens
            // there any more. The fake network status is left at its default, under which the
            // other tests see no box, so the box here comes from the failed page request.
            LoopbackServer gone;
            s.env.service.reachabilityUrl = QString::fromLatin1(gone.url("/"));
        }
        s.boxes.expect(Buttons::AbortRetryIgnore, Answer::Abort);
        QCOMPARE(s.run(), app::StartupOutcome::EndProgram);
    }

    void serviceDownEndsTheProgramButStillCreatesTheStore()
    {
        Startup s;
        // The request itself succeeds, but the body is not the expected JSON. The sequence has to
        // judge the content, and it treats this as a failure of each endpoint in turn.
        s.service.setHandler(serviceReply("<html>down</html>"));
        s.boxes.expect(Buttons::Ok, Answer::Ok);
        QCOMPARE(s.run(), app::StartupOutcome::EndProgram);
        QVERIFY(s.window.destroyed);
        QCOMPARE(s.boxes.shown().last().title, QStringLiteral("无法启动"));
        QCOMPARE(s.service.requestCount(), 2); // primary, then fallback
        QVERIFY(QFile::exists(s.databasePath()));
        // The caption takes its name from the handshake, so without one it is not set.
        QVERIFY(s.window.captions.isEmpty());
    }

    // An existing store decides first, with the program folder ahead of the data folder. Only when
    // neither holds one does writability count: a new store goes to the program folder if
    // possible, otherwise to the data folder.
    void databaseLocation_data()
    {
        QTest::addColumn<bool>("programWritable");
        QTest::addColumn<bool>("inProgram");
        QTest::addColumn<bool>("inData");
        QTest::addColumn<QString>("chosen"); // "program" or "data"
        QTest::newRow("new store, writable program folder") << true << false << false << "program";
        QTest::newRow("new store, program folder not a directory") << false << false << false << "data";
        QTest::newRow("existing store in the program folder") << true << true << false << "program";
        QTest::newRow("existing store in the data folder, writable program folder")
            << true << false << true << "data";
        QTest::newRow("both exist: the program folder first") << true << true << true << "program";
    }
    void databaseLocation()
    {
        QFETCH(bool, programWritable);
        QFETCH(bool, inProgram);
        QFETCH(bool, inData);
        QFETCH(QString, chosen);
        QTemporaryDir dir;
        const QString program = dir.filePath(QStringLiteral("program"));
        const QString data = dir.filePath(QStringLiteral("user/data"));
        QVERIFY(QDir().mkpath(program));
        // Creates the parent folders too, so the data folder exists beforehand only in the rows
        // with a store in it.
        const auto touch = [](const QString& path) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            return f.open(QIODevice::WriteOnly);
        };
        if (inProgram)
            QVERIFY(touch(program + QStringLiteral("/shopdata.db")));
        if (inData)
            QVERIFY(touch(data + QStringLiteral("/shopdata.db")));
        // A plain file stands for a program folder this user cannot write to (running as root
        // ignores permission bits).
        QString programDirectory = program;
        if (!programWritable) {
            programDirectory = dir.filePath(QStringLiteral("file"));
            QVERIFY(touch(programDirectory));
        }

        const QString path = app::ChooseDatabasePath(programDirectory, data);
        QCOMPARE(path, (chosen == QLatin1String("program") ? programDirectory : data) +
                           QStringLiteral("/shopdata.db"));
        // In the row without any store nothing has made the data folder yet, so this shows that
        // ChooseDatabasePath creates it along with choosing it.
        if (chosen == QLatin1String("data"))
            QVERIFY(QFileInfo(data).isDir());
    }

    void storeFromAnotherRunIsKept()
    {
        // A first run that could write the program folder made the store there; a later run finds
        // it there even though that run would have made a new one in its data folder.
        QTemporaryDir dir;
        {
            Startup first(dir.path());
            QCOMPARE(first.run(), app::StartupOutcome::Ready);
            QVERIFY(first.store.StoreShop("5", "", "kept", "", "", QDateTime::currentDateTime()));
        }
        QTemporaryDir data;
        {
            Startup later(dir.path());
            later.env.dataDirectory = data.path();
            QCOMPARE(later.run(), app::StartupOutcome::Ready);
            QCOMPARE(later.state.DatabasePath, dir.filePath(QStringLiteral("shopdata.db")));
            // The one shop stored by the first run is still there, which tells the kept store from
            // a new, empty one at the same path.
            QCOMPARE(later.store.AllShops().size(), 1);
        }
        // The reverse: the store made in the data folder is found although the program folder
        // is writable now.
        QTemporaryDir program;
        Startup again(program.path());
        // The folder that served as program folder above now plays the data folder, and the new
        // program folder is empty and writable. Finding the old store has to win over making a new
        // one.
        again.env.dataDirectory = dir.path();
        QCOMPARE(again.run(), app::StartupOutcome::Ready);
        QCOMPARE(again.state.DatabasePath, dir.filePath(QStringLiteral("shopdata.db")));
        QCOMPARE(again.store.AllShops().size(), 1);
        QVERIFY(!QFileInfo::exists(program.filePath(QStringLiteral("shopdata.db"))));
    }

    void storePasswordKnownAnswers_data()
    {
        // Computed outside this code base: the installation id from the machine identifier
        // (HMAC-SHA256 with the application key, 8 bytes as hex), then the first 10 hex digits of
        // the id's MD5. A change of either derivation locks every user out of their store.
        QTest::addColumn<QByteArray>("machine");
        QTest::addColumn<QString>("installationId");
        QTest::addColumn<QString>("password");
        QTest::newRow("machine id") << QByteArray("4c4c4544003957108052b4c04f4e4d32") << "b5722bc63406820c"
                                    << "9ba2d04b57";
        QTest::newRow("another machine id")
            << QByteArray("0f1e2d3c4b5a69788796a5b4c3d2e1f0") << "bf5123e482f8d8f1"
            << "ac4350f8c9";
    }
    void storePasswordKnownAnswers()
    {
        QFETCH(QByteArray, machine);
        QFETCH(QString, installationId);
        QFETCH(QString, password);
        // Checks each derivation by itself first, so a failure names the broken step, and then a
        // whole start that must use the same password.
        QCOMPARE(platform::InstallationIdFrom(machine), installationId);
        QCOMPARE(app::DatabasePasswordFor(installationId), password);
        QCOMPARE(app::DatabasePasswordFor(QStringLiteral("0123456789abcdef")), QStringLiteral("4032af8d61"));

        Startup s;
        s.env.installationId = installationId;
        QCOMPARE(s.run(), app::StartupOutcome::Ready);
        QCOMPARE(s.state.DatabasePassword, password);
        // Opening the file with the literal password proves that the store was really keyed with
        // it, not merely that the state reports it.
        store::LocalStore reopened;
        QVERIFY(reopened.OpenDatabase(s.databasePath(), password));
    }

    void emptyDatabaseFileGetsItsTables()
    {
        // A 0-byte shopdata.db (a failed copy, a tool that truncated it) is opened, given its
        // tables, and works from then on; the controls keep their form states.
        Startup s;
        {
            QFile empty(s.databasePath());
            QVERIFY(empty.open(QIODevice::WriteOnly));
        }
        QCOMPARE(s.run(), app::StartupOutcome::Ready);
        QVERIFY(s.boxes.shown().isEmpty());
        QVERIFY(s.store.isOpen());
        QCOMPARE(s.window.applied, 0);
        QVERIFY(s.store.StoreShop("5", "", "k", "2019-3-1", "", QDateTime::currentDateTime()));
        app::WriteSettingsRow(s.store, DeriveSettings(s.window.settingsControls()).values());
        QCOMPARE(s.store.ReadSettingsRow().value_or(store::SettingsRow()),
                 DeriveSettings(SettingsControls{}).values());
    }

    // Not a database: one box says so; 否 ends the program and leaves the file as it was.
    void unreadableDatabaseIsSaid()
    {
        Startup s;
        QFile junk(s.databasePath());
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
        junk.close();
        s.boxes.expect(platform::MessageBoxes::Buttons::YesNo, platform::MessageBoxes::Answer::No);
        QCOMPARE(s.run(), app::StartupOutcome::EndProgram);
        QCOMPARE(s.boxes.shown().size(), 1);
        QCOMPARE(s.boxes.shown()[0].title, QStringLiteral("本地数据库无法打开"));
        QVERIFY(s.window.destroyed);
        QVERIFY(!s.store.isOpen());
        QFile again(s.databasePath());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), QByteArray(4096, 'x'));
    }

    // Settings typed while another program held the store wait in the journal beside it; the
    // next start shows them, not the older row the store still holds, and writes them first.
    void settingsWaitingInTheJournalAreShown()
    {
        QTemporaryDir dir;
        {
            Startup first(dir.path());
            QCOMPARE(first.run(), app::StartupOutcome::Ready);
        }
        const QString path = dir.filePath(QStringLiteral("shopdata.db"));
        const QString password = app::DatabasePasswordFor(QStringLiteral("0123456789abcdef"));
        SettingsControls typed;
        typed.ageDays = QStringLiteral("9");
        QVERIFY(store::WriteJournal(path, password)
                    .keep({store::WriteJournal::NewId(), store::StoreWrite::SaveSettings(DeriveSettings(typed).values())}));
        Startup again(dir.path());
        QCOMPARE(again.run(), app::StartupOutcome::Ready);
        QCOMPARE(again.window.applied, 1);
        QCOMPARE(again.window.controls.ageDays, QStringLiteral("9"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed; the window is a plain recording
// class. The moc include after it is required because the Q_OBJECT class is defined in this source
// file.
QTEST_GUILESS_MAIN(StartupSequenceTest)
#include "test_startupsequence.moc"
