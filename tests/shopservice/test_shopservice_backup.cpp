// The service's backup and restore commands against the real executable: a backup taken while
// installations fetch holds every delivery they were answered before it began, and is one
// consistent moment of the store; a restored store opens cleanly and the service serves from it
// without handing an installation a shop it had; what either command must not do, it refuses,
// leaving the store as it was.
#include "ServiceChild.h"

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

using namespace pelvanto;
using namespace pelvanto::test;

namespace {

using Clock = std::chrono::steady_clock;

// The shops of the last five days, enough that a backup takes many steps.
std::vector<shopservice::Shop> StoreShops(int count)
{
    std::vector<shopservice::Shop> shops;
    for (int i = 1; i <= count; ++i) {
        shopservice::Shop shop = MakeShop(i, i % 5, i % 24);
        // Full-length texts, as the marketplace's are: the store's pages fill as in service.
        shop.shopName += std::string(60, 'x');
        shops.push_back(shop);
    }
    return shops;
}

// The store made for one test: the shops, and installations the store already knows (so that no
// registration bound applies).
std::vector<std::string> MakeStore(const std::string& database, int shops, int installations)
{
    std::string error;
    auto store = shopservice::OpenStore(database, error);
    if (!store || store->importShops(StoreShops(shops), error) != shops)
        return {};
    std::vector<std::string> ids;
    for (int i = 0; i < installations; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "b4c0%012x", unsigned(i));
        store->touchInstallation(id, ServiceZone().nowText());
        ids.push_back(id);
    }
    return ids;
}

// The fetch the clients send: up to 20 shops of the last five days, newest first.
std::string Keys()
{
    return FilterKeys(ProgramDate(0), 3, 1, 5, "20");
}

QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The file's content digest and inode: what "the store is as it was" means.
struct FileState
{
    QByteArray digest;
    ino_t inode = 0;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path)
{
    FileState state;
    QFile file(Q(path));
    if (file.open(QIODevice::ReadOnly))
        state.digest = QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0)
        state.inode = st.st_ino;
    return state;
}

// Names in the folder that a failed command may have left behind.
QStringList Leftovers(const QString& folder)
{
    QStringList found;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        if (name.contains(QLatin1String(".partial-")) || name.contains(QLatin1String(".restoring-")))
            found << name;
    }
    return found;
}

// A number read from the store straight through SQLite.
long long Number(const std::string& database, const std::string& sql)
{
    const auto rows = StoreRows(database, sql);
    return rows.empty() || rows[0].empty() ? -1 : std::atoll(rows[0][0].c_str());
}

std::string UtcName(const char* stem, std::time_t moment)
{
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    char text[64];
    std::strftime(text, sizeof text, "-%Y%m%dT%H%M%SZ.db", &utc);
    return stem + std::string(text);
}

} // namespace

class BackupTest : public QObject
{
    Q_OBJECT

private slots:
    // Installations fetch steadily before, while and after the backup runs. Each answer is kept
    // with the moment it arrived: what arrived before the backup began was acknowledged to its
    // installation and must be in the copy. The copy is one moment of the store (the counts kept
    // beside the deliveries agree with them), and restored, it is served: no installation gets a
    // shop it had been answered before the backup.
    void backupUnderLoadRestoresEveryAcknowledgedDelivery()
    {
        QTemporaryDir dir;
        const std::string database = dir.filePath("shops.db").toStdString();
        const std::string copy = dir.filePath("copy.db").toStdString();
        const std::vector<std::string> installations = MakeStore(database, 40000, 8);
        QCOMPARE(int(installations.size()), 8);

        struct Answer
        {
            std::size_t installation;
            Clock::time_point arrived;
            std::vector<long long> shops;
        };
        std::mutex mutex;
        std::vector<Answer> answers;
        std::atomic<int> failures{0};
        std::atomic<bool> done{false};
        Clock::time_point began;
        {
            ServiceChild service(database);
            QVERIFY(service.port() > 0);
            std::vector<std::thread> clients;
            for (std::size_t c = 0; c < installations.size(); ++c) {
                clients.emplace_back([&, c] {
                    while (!done) {
                        const auto reply = SignedFetch(service.port(), installations[c], Keys());
                        const auto arrived = Clock::now();
                        if (reply.status != 200) {
                            ++failures;
                            continue;
                        }
                        std::lock_guard lock(mutex);
                        answers.push_back({c, arrived, RunningService::ShopIds(reply)});
                    }
                });
            }
            auto answered = [&] {
                std::lock_guard lock(mutex);
                return answers.size();
            };
            auto waitForAnswers = [&](std::size_t count) {
                const auto until = Clock::now() + std::chrono::seconds(120);
                while (answered() < count && Clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return answered() >= count;
            };
            const bool warmedUp = waitForAnswers(40);

            began = Clock::now();
            const std::size_t answeredBefore = answered();
            QProcess backup;
            backup.start(QStringLiteral(PELVANTO_SERVICE_EXECUTABLE),
                         {"backup", "--database", Q(database), Q(copy)});
            const bool finished = backup.waitForFinished(300000);
            const auto ended = Clock::now();
            const std::size_t answeredDuring = answered() - answeredBefore;
            // The service goes on serving after the backup as before it.
            const bool servedAfter = waitForAnswers(answered() + 20);
            done = true;
            for (auto& client : clients)
                client.join();
            QVERIFY(warmedUp);
            QVERIFY(finished);
            QVERIFY2(backup.exitStatus() == QProcess::NormalExit && backup.exitCode() == 0,
                     backup.readAllStandardError().constData());
            QVERIFY(servedAfter);
            QCOMPARE(failures.load(), 0);
            qInfo("backup: %s; %zu fetches answered while it ran (%.2f s)",
                  backup.readAllStandardOutput().trimmed().constData(), answeredDuring,
                  std::chrono::duration<double>(ended - began).count());
            QVERIFY(service.terminate(std::chrono::seconds(30)));
        }

        QCOMPARE(SqliteIntegrity(copy), std::string("ok"));
        const auto recorded = RecordedDeliveries(copy);
        std::vector<std::set<long long>> heldBefore(installations.size());
        std::size_t acknowledged = 0;
        for (const Answer& answer : answers) {
            if (answer.arrived >= began)
                continue;
            heldBefore[answer.installation].insert(answer.shops.begin(), answer.shops.end());
            acknowledged += answer.shops.size();
        }
        QVERIFY(acknowledged > 0);
        std::vector<std::string> missing;
        for (std::size_t i = 0; i < installations.size(); ++i) {
            for (const long long shop : heldBefore[i]) {
                if (!recorded.count({installations[i], shop}))
                    missing.push_back(installations[i] + "/" + std::to_string(shop));
            }
        }
        QVERIFY2(missing.empty(),
                 qPrintable(QStringLiteral("%1 of %2 acknowledged deliveries missing, first %3")
                                .arg(missing.size())
                                .arg(acknowledged)
                                .arg(missing.empty() ? QString() : Q(missing[0]))));
        // One moment of the store: the counts each fetch keeps beside its deliveries agree with them,
        // as they do only in a copy that no commit tore.
        QCOMPARE(Number(copy, "SELECT COUNT(*) FROM installations i WHERE delivered <> "
                              "(SELECT COUNT(*) FROM deliveries d WHERE d.installation_id = i.id)"),
                 0LL);
        QCOMPARE(Number(copy,
                        "SELECT COUNT(*) FROM (SELECT installation_id, SUM(shops) AS n FROM delivery_days "
                        "GROUP BY installation_id) s WHERE n <> (SELECT COUNT(*) FROM deliveries d "
                        "WHERE d.installation_id = s.installation_id)"),
                 0LL);
        const auto live = RecordedDeliveries(database);
        QVERIFY(recorded.size() <= live.size());
        qInfo("%zu deliveries acknowledged before the backup, %zu in the copy, %zu in the store at the end",
              acknowledged, recorded.size(), live.size());

        QByteArray out, err;
        QCOMPARE(RunService({"restore", "--database", Q(database), Q(copy)}, &out, &err), 0);
        QVERIFY2(out.contains("restored"), out.constData());
        QCOMPARE(SqliteIntegrity(database), std::string("ok"));
        QVERIFY(RecordedDeliveries(database) == recorded);
        ServiceChild restored(database);
        QVERIFY(restored.port() > 0);
        for (std::size_t i = 0; i < installations.size(); ++i) {
            std::set<long long> gotNow;
            for (int f = 0; f < 10; ++f) {
                const auto reply = SignedFetch(restored.port(), installations[i], Keys());
                QCOMPARE(reply.status, 200);
                const auto shops = RunningService::ShopIds(reply);
                QVERIFY(!shops.empty());
                for (const long long shop : shops) {
                    QVERIFY2(
                        !heldBefore[i].count(shop),
                        qPrintable(Q(installations[i]) + QStringLiteral(" got shop %1 again").arg(shop)));
                    QVERIFY2(gotNow.insert(shop).second,
                             qPrintable(QStringLiteral("shop %1 twice").arg(shop)));
                }
            }
        }
    }

    void backupRefuses_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("database");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said");
        // In target and database, "@" stands for the test's folder.
        QTest::newRow("over the store") << "@/shops.db"
                                        << "@/shops.db" << 1 << "over the store";
        QTest::newRow("over the store, spelt otherwise") << "@/./sub/../shops.db"
                                                         << "@/shops.db" << 1 << "over the store";
        QTest::newRow("over a hard link to the store") << "@/link.db"
                                                       << "@/shops.db" << 1 << "over the store";
        QTest::newRow("over the store's log") << "@/shops.db-wal"
                                              << "@/shops.db" << 1 << "over the store";
        QTest::newRow("no store there") << "@/copy.db"
                                        << "@/missing.db" << 1 << "no SQLite store";
        QTest::newRow("PostgreSQL") << "@/copy.db"
                                    << "postgresql://127.0.0.1:1/shops" << 2 << "pg_dump";
    }
    // Whatever it refuses, the store and the folder are as they were, and no copy is there.
    void backupRefuses()
    {
        QFETCH(QString, target);
        QFETCH(QString, database);
        QFETCH(int, status);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const std::string store = dir.filePath("shops.db").toStdString();
        QVERIFY(!MakeStore(store, 200, 1).empty());
        QVERIFY(std::filesystem::create_directory(dir.filePath("sub").toStdString()));
        QVERIFY(::link(store.c_str(), dir.filePath("link.db").toLocal8Bit().constData()) == 0);
        // A service holds the store open, as in production: its log and index are there.
        ServiceChild service(store);
        QVERIFY(service.port() > 0);
        QCOMPARE(SignedFetch(service.port(), "b4c0000000000000", Keys()).status, 200);
        const FileState before = StateOf(store);
        const QStringList files = QDir(dir.path()).entryList(QDir::Files);
        QByteArray err;
        QCOMPARE(RunService({"backup", "--database", QString(database).replace('@', dir.path()),
                             QString(target).replace('@', dir.path())},
                            nullptr, &err),
                 status);
        QVERIFY2(err.contains(said.toUtf8()), err.constData());
        QVERIFY(StateOf(store) == before);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), files);
        QCOMPARE(SignedFetch(service.port(), "b4c0000000000000", Keys()).status, 200);
    }

    void restoreRefuses_data()
    {
        QTest::addColumn<QString>("backup");
        QTest::addColumn<QString>("said");
        QTest::newRow("while the service serves the store") << "good"
                                                            << "in use";
        QTest::newRow("a damaged backup") << "damaged"
                                          << "integrity";
        QTest::newRow("an SQLite file of another program") << "foreign"
                                                           << "not a store";
        QTest::newRow("a file that is no database") << "text"
                                                    << "file is not a database";
        QTest::newRow("no such file") << "missing"
                                      << "cannot open";
        QTest::newRow("the store itself") << "store"
                                          << "is the store itself";
    }
    // The store stays as it was (the same file, the same bytes) and no staged copy is left; a
    // running service goes on serving it.
    void restoreRefuses()
    {
        QFETCH(QString, backup);
        QFETCH(QString, said);
        QTemporaryDir dir;
        const std::string store = dir.filePath("shops.db").toStdString();
        QVERIFY(!MakeStore(store, 3000, 1).empty());
        const std::string file = dir.filePath("backup.db").toStdString();
        if (backup == "good" || backup == "damaged") {
            QCOMPARE(RunService({"backup", "--database", Q(store), Q(file)}), 0);
        } else if (backup == "foreign") {
            QVERIFY(SqliteBackup(store, file));
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(file.c_str(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "DROP TABLE deliveries", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        } else if (backup == "text") {
            QFile text(Q(file));
            QVERIFY(text.open(QIODevice::WriteOnly) && text.write(QByteArray(8192, 'x')) == 8192);
        }
        if (backup == "damaged") {
            // Garbage across the middle of the file: pages of the shops' indexes.
            QFile damaged(Q(file));
            QVERIFY(damaged.open(QIODevice::ReadWrite));
            QVERIFY(damaged.seek(damaged.size() / 2));
            QCOMPARE(damaged.write(QByteArray(3 * 4096, '\x5a')), 3 * 4096);
        }
        std::unique_ptr<ServiceChild> service;
        if (backup == "good") {
            service = std::make_unique<ServiceChild>(store);
            QVERIFY(service->port() > 0);
            QCOMPARE(SignedFetch(service->port(), "b4c0000000000000", Keys()).status, 200);
        }
        const FileState before = StateOf(store);
        QByteArray err;
        QCOMPARE(RunService({"restore", "--database", Q(store), backup == "store" ? Q(store) : Q(file)},
                            nullptr, &err),
                 1);
        QVERIFY2(err.contains(said.toUtf8()), err.constData());
        if (!service)
            QVERIFY(StateOf(store) == before);
        else
            QCOMPARE(StateOf(store).inode, before.inode);
        QCOMPARE(Leftovers(dir.path()), QStringList());
        QVERIFY(!QDir(dir.path()).entryList(QDir::Files).join(' ').contains(QLatin1String(".replaced-")));
        if (service)
            QCOMPARE(SignedFetch(service->port(), "b4c0000000000000", Keys()).status, 200);
        QCOMPARE(SqliteIntegrity(store), std::string("ok"));
    }

    void restoreLeavesAStoreTheServicesUserWrites_data()
    {
        QTest::addColumn<bool>("replacing");
        QTest::newRow("over the user's store") << true;
        QTest::newRow("into the user's folder without a store") << false;
    }
    // A restore run as root leaves a store the service's user can write (the replaced store's
    // owner and permissions, else the folder's owner): the service, run as that user, serves from
    // it and records deliveries.
    void restoreLeavesAStoreTheServicesUserWrites()
    {
        QFETCH(bool, replacing);
        if (::geteuid() != 0)
            QSKIP("changing a file's owner needs root");
        QTemporaryDir dir;
        const std::string store = dir.filePath("shops.db").toStdString();
        const std::string file = dir.filePath("backup.db").toStdString();
        QVERIFY(!MakeStore(store, 500, 1).empty());
        QCOMPARE(RunService({"backup", "--database", Q(store), Q(file)}), 0);
        const uid_t nobody = 65534;
        QVERIFY(::chown(dir.path().toLocal8Bit().constData(), nobody, nobody) == 0);
        if (replacing) {
            QVERIFY(::chown(store.c_str(), nobody, nobody) == 0);
            QVERIFY(::chmod(store.c_str(), 0660) == 0);
        } else {
            QVERIFY(std::filesystem::remove(store));
        }
        QCOMPARE(RunService({"restore", "--database", Q(store), Q(file)}), 0);
        struct stat st
        {
        };
        QVERIFY(::stat(store.c_str(), &st) == 0);
        QCOMPARE(st.st_uid, nobody);
        QCOMPARE(st.st_gid, gid_t(nobody));
        QCOMPARE(int(st.st_mode & 07777), replacing ? 0660 : 0640);

        ServiceChild service(store, {}, 0, int(nobody));
        QVERIFY(service.port() > 0);
        const auto reply = SignedFetch(service.port(), "b4c0000000000000", Keys());
        QCOMPARE(reply.status, 200);
        QVERIFY(!RunningService::ShopIds(reply).empty());
        QVERIFY(service.terminate(std::chrono::seconds(30)));
        QCOMPARE(Number(store, "SELECT COUNT(*) FROM deliveries"),
                 (long long)RunningService::ShopIds(reply).size());
    }

    // The nightly form: a dated copy in the folder, and of the dated copies there only those older
    // than backup_keep_days go; files of other names stay.
    void folderBackupsAreDatedAndPruned()
    {
        QTemporaryDir dir;
        const std::string store = dir.filePath("shops.db").toStdString();
        QVERIFY(!MakeStore(store, 200, 1).empty());
        const QString folder = dir.filePath("backups/nightly");
        const QString conf = WriteServiceConfig(dir, "backup_keep_days = 3\n");
        QVERIFY(!conf.isEmpty());
        QVERIFY(QDir().mkpath(folder));
        const std::time_t now = std::time(nullptr);
        const QStringList old{Q(UtcName("shops", now - 10 * 86400)), Q(UtcName("shops", now - 4 * 86400))};
        const QStringList kept{Q(UtcName("shops", now - 2 * 86400)), Q(UtcName("other", now - 10 * 86400)),
                               QStringLiteral("shops-notadate.db"), QStringLiteral("shops-keep.db")};
        for (const QString& name : old + kept) {
            QFile file(folder + "/" + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QByteArray out, err;
        QCOMPARE(RunService({"backup", "--config", conf, "--folder", folder}, &out, &err,
                            {"PELVANTO_SERVICE_DATABASE=" + Q(store)}),
                 0);
        QStringList made = QDir(folder).entryList(QDir::Files);
        for (const QString& name : kept) {
            QVERIFY2(made.contains(name), qPrintable(name));
            made.removeOne(name);
        }
        // What is left is the new copy alone, named by the time it was made.
        QCOMPARE(made.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^shops-\\d{8}T\\d{6}Z\\.db$")).match(made[0]).hasMatch(),
                 qPrintable(made[0]));
        QVERIFY(!old.contains(made[0]));
        QCOMPARE(SqliteIntegrity((folder + "/" + made[0]).toStdString()), std::string("ok"));
        QCOMPARE(Number((folder + "/" + made[0]).toStdString(), "SELECT COUNT(*) FROM shops"), 200LL);
        for (const QString& name : old)
            QVERIFY2(out.contains(("removed " + name).toUtf8()), out.constData());
    }

    // The nightly unit's command, as systemd runs it (its environment, its command line) with the
    // state folder and settings of the test: a dated copy of the store in the backups folder.
    void nightlyUnitBacksUpTheStateFolder()
    {
        QFile unit(QStringLiteral(PELVANTO_SOURCE_DIR "/packaging/pelvanto-service-backup.service"));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(unit.readAll());
        const auto line = [&](const QString& key) {
            const auto m =
                QRegularExpression("^" + key + "=(.*)$", QRegularExpression::MultilineOption).match(text);
            return m.hasMatch() ? m.captured(1).trimmed() : QString();
        };
        QTemporaryDir dir;
        const QString state = dir.filePath("state"), settings = dir.filePath("service.conf");
        QVERIFY(QDir().mkpath(state));
        QVERIFY(!WriteServiceConfig(dir, "backup_keep_days = 7\n").isEmpty());
        auto local = [&](QString value) {
            return value
                .replace(QStringLiteral("/usr/bin/pelvanto-service"),
                         QStringLiteral(PELVANTO_SERVICE_EXECUTABLE))
                .replace(QStringLiteral("/etc/pelvanto-service/service.conf"), settings)
                .replace(QStringLiteral("/var/lib/pelvanto-service"), state);
        };
        const QString environment = local(line(QStringLiteral("Environment")));
        QVERIFY2(environment.startsWith(QLatin1String("PELVANTO_SERVICE_DATABASE=") + state + "/"),
                 qPrintable(environment));
        QVERIFY(!MakeStore(environment.section('=', 1).toStdString(), 300, 1).empty());
        QStringList command = local(line(QStringLiteral("ExecStart"))).split(' ', Qt::SkipEmptyParts);
        QVERIFY(!command.isEmpty());
        const QString program = command.takeFirst();
        QCOMPARE(program, QStringLiteral(PELVANTO_SERVICE_EXECUTABLE));
        QByteArray out, err;
        QCOMPARE(RunService(command, &out, &err, {environment}), 0);
        const QStringList copies = QDir(state + "/backups").entryList(QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(Number((state + "/backups/" + copies[0]).toStdString(), "SELECT COUNT(*) FROM shops"),
                 300LL);
    }

    // The README's pg_dump of the service's tables, taken while the service serves, brought back
    // with its pg_restore into an empty database: the tables it names are all the service's, and
    // the service serves from the restored database without handing a team a shop twice, and goes
    // on numbering teams (the sequence came along).
    void postgresDumpOfTheReadmesTablesRestores()
    {
        auto& server = PostgresServer::Instance();
        if (!server.ok())
            QSKIP("no private PostgreSQL server");
        // The commands as the README gives them, joined across their continuation lines.
        QFile readme(QStringLiteral(PELVANTO_SOURCE_DIR "/README.md"));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll()).replace(QStringLiteral("\\\n"), QString());
        const auto dumpLine =
            QRegularExpression(QStringLiteral("^ +pg_dump (.*)$"), QRegularExpression::MultilineOption)
                .match(text);
        QVERIFY2(dumpLine.hasMatch(), "the README gives no pg_dump command");
        QStringList tables;
        for (auto it = QRegularExpression(QStringLiteral("-t (\\w+)")).globalMatch(dumpLine.captured(1));
             it.hasNext();)
            tables << it.next().captured(1);
        QVERIFY(text.contains(QStringLiteral("pg_restore --clean --if-exists -d ")));

        const std::string source = server.database();
        std::vector<std::string> members;
        {
            std::string error;
            auto store = shopservice::OpenStore(source, error);
            QVERIFY2(store, error.c_str());
            QCOMPARE(store->importShops(StoreShops(2000), error), 2000);
            members = MakeTeam(*store, "dump team", 3, 0xd0);
            QCOMPARE(int(members.size()), 3);
        }
        QStringList all;
        for (const auto& row : StoreRows(source, "SELECT table_name FROM information_schema.tables WHERE "
                                                 "table_schema = 'public' ORDER BY table_name"))
            all << Q(row[0]);
        tables.sort();
        QCOMPARE(tables, all);

        QTemporaryDir dir;
        const QString dump = dir.filePath(QStringLiteral("pelvanto.dump"));
        std::set<long long> before;
        auto run = [](const QString& program, const QStringList& arguments) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(program, arguments);
            if (!p.waitForFinished(120000))
                return QByteArray("(did not end)");
            return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? QByteArray()
                                                                               : p.readAll() + "(failed)";
        };
        {
            ServiceChild service(source);
            QVERIFY(service.port() > 0);
            for (const std::string& member : members) {
                const auto reply =
                    SignedFetch(service.port(), member, FilterKeys(ProgramDate(0), 3, 1, 5, "50", 0, 1));
                QCOMPARE(reply.status, 200);
                for (const long long shop : RunningService::ShopIds(reply))
                    QVERIFY(before.insert(shop).second);
            }
            QVERIFY(!before.empty());
            QStringList arguments{"-Fc", "-f", dump};
            for (const QString& table : tables)
                arguments << "-t" << table;
            const QByteArray failed = run(QStringLiteral("pg_dump"), arguments << Q(source));
            QVERIFY2(failed.isEmpty(), failed.constData());
            QVERIFY(service.terminate(std::chrono::seconds(30)));
        }
        {
            pqxx::connection c(source);
            pqxx::nontransaction n(c);
            n.exec("CREATE DATABASE restored");
        }
        const std::string restored = source.substr(0, source.rfind('/')) + "/restored";
        const QByteArray failed =
            run(QStringLiteral("pg_restore"), {"--clean", "--if-exists", "-d", Q(restored), dump});
        QVERIFY2(failed.isEmpty(), failed.constData());
        QCOMPARE(RecordedDeliveries(restored), RecordedDeliveries(source));

        ServiceChild service(restored);
        QVERIFY(service.port() > 0);
        for (const std::string& member : members) {
            const auto reply =
                SignedFetch(service.port(), member, FilterKeys(ProgramDate(0), 3, 1, 5, "50", 0, 1));
            QCOMPARE(reply.status, 200);
            const auto shops = RunningService::ShopIds(reply);
            QVERIFY(!shops.empty());
            for (const long long shop : shops)
                QVERIFY2(before.insert(shop).second,
                         qPrintable(QStringLiteral("shop %1 went to the team twice").arg(shop)));
        }
        std::string error;
        auto store = shopservice::OpenStore(restored, error);
        QVERIFY2(store, error.c_str());
        QVERIFY2(store->createTeam("after the restore", error), error.c_str());
        QCOMPARE(int(store->teams().size()), 2);
    }
};

QTEST_GUILESS_MAIN(BackupTest)
#include "test_shopservice_backup.moc"
