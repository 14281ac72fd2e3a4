/*
 * Tests the encrypted shop store through its file: how it is created, what a failed creation or
 * open leaves behind, how its write-ahead log and locks behave, and what it logs. The tests drive
 * LocalStore and then check the same path with RawDatabase, a second keyed connection, or with
 * fileBytes, so a result need not rest on the store's own answer. Every test starts with a fresh
 * temporary folder made by init, and the path helper resolves names inside it. Two tests also
 * change process-wide state, the file-size limit and the Qt message handler, and put it back
 * before checking what they gathered.
 */
#include "store/LocalStore.h"
#include "store/RawDatabase.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace pelvanto::store;
using pelvanto::store::test::fileBytes;
using pelvanto::store::test::RawDatabase;

namespace {

// Digits only, because RawDatabase and the sqlcipher commands put the key between single quotes
// without escaping it.
const QString kPassword = QStringLiteral("0123456789");

// Eleven values, as many as cofing has columns besides id. The two paths differ, so a row that
// came back with them swapped would not compare equal.
SettingsRow someSettings()
{
    return {"3", "C:\\x.exe", "1", "5", "0", "3", "0", "3", "C:\\y.exe", "0", "0"};
}

} // namespace

// Qt Test runs the private slots as tests in the order they are declared. A slot ending in _data
// fills the table for its namesake, and init runs again before each row of that table, so rows
// share no files either.
class LocalStoreFileTest : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void creationMakesEncryptedSchema();
    void cliNeedsThePassword();
    void creationRefusesAnExistingPath_data();
    void creationRefusesAnExistingPath();
    void failedCreationLeavesNoFile_data();
    void failedCreationLeavesNoFile();
    void failedWriteDuringCreationDeletesTheFile();

    void wrongPasswordFailsAndLeavesFileUnchanged();
    void unusableFilesFailToOpen_data();
    void unusableFilesFailToOpen();
    void filesWithoutTablesGetThem_data();
    void filesWithoutTablesGetThem();
    void reopeningClosesThePreviousConnection();
    void writeAheadLogIsEncrypted();
    void lockedFile();
    void failuresAreLoggedOnlyWhenAsked();

private:
    // Only builds a name and creates nothing. It takes relative names, since
    // QTemporaryDir::filePath refuses absolute ones.
    QString path(const QString& name = QStringLiteral("shopdata.db")) const { return m_dir->filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void LocalStoreFileTest::init()
{
    // The assignment destroys the previous QTemporaryDir, which deletes that folder with
    // everything in it.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void LocalStoreFileTest::creationMakesEncryptedSchema()
{
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    QVERIFY(QFile::exists(path()));
    // An unencrypted SQLite file begins with this text, so its absence shows that even the first
    // page is not stored in the clear.
    QVERIFY(!fileBytes(path()).startsWith("SQLite format 3"));

    RawDatabase unkeyed(path(), QString());
    int rc = SQLITE_OK;
    unkeyed.rows(QStringLiteral("select count(*) from sqlite_master"), &rc);
    QCOMPARE(rc, SQLITE_NOTADB);

    RawDatabase raw(path(), kPassword);
    // Ordering by rowid gives the order of creation. SQLite adds sqlite_sequence by itself for
    // AUTOINCREMENT columns, so it is filtered out; an automatic index from a UNIQUE column would
    // appear here and fail the comparison.
    const QList<QStringList> objects = raw.rows(QStringLiteral(
        "select type, name from sqlite_master where name <> 'sqlite_sequence' order by rowid"));
    const QList<QStringList> expectedObjects{
        {"table", "taobaoshop"}, {"index", "ishopid"}, {"index", "ishopname"}, {"table", "cofing"}};
    QCOMPARE(objects, expectedObjects);

    QStringList shopColumns;
    // In a table_info row, column 0 is the position and column 1 the name.
    for (const QStringList& row : raw.rows(QStringLiteral("pragma table_info(taobaoshop)")))
        shopColumns << row.at(1);
    QCOMPARE(shopColumns, QStringList({"id", "shopid", "babyid", "shopname", "lianxi", "shopdate", "status",
                                       "shoptime", "addtime"}));
    QStringList settingsColumns;
    for (const QStringList& row : raw.rows(QStringLiteral("pragma table_info(cofing)")))
        settingsColumns << row.at(1);
    QCOMPARE(settingsColumns, QStringList({"id", "zdjcz", "zmb", "zclsj", "zts", "zbcf", "zsjts", "zsfbc",
                                           "tdjcz", "tmb", "tjczx", "tjchqc"}));

    // Each index must be unique and cover exactly one column. These indexes are what makes a
    // second row with the same shopid or shopname fail.
    for (const auto& [index, column] : {std::pair{"ishopid", "shopid"}, std::pair{"ishopname", "shopname"}}) {
        const QList<QStringList> list = raw.rows(
            QStringLiteral("select \"unique\" from pragma_index_list('taobaoshop') where name = '%1'")
                .arg(index));
        // rows returns an empty list both when the query fails and when nothing matches. The
        // fallback tells the two apart: if the index is really missing, found stays false.
        if (list.isEmpty()) {
            // pragma table-valued functions arrived after SQLite 3.15; read the plain pragma.
            bool found = false;
            // Here column 1 is the index name and column 2 the unique flag.
            for (const QStringList& row : raw.rows(QStringLiteral("pragma index_list(taobaoshop)"))) {
                if (row.at(1) == QLatin1String(index)) {
                    found = true;
                    QCOMPARE(row.at(2), QStringLiteral("1"));
                }
            }
            QVERIFY2(found, index);
        } else {
            QCOMPARE(list.first().first(), QStringLiteral("1"));
        }
        // index_info gives one row for each indexed column, with the column name in position 2, so
        // a size of 1 rules out a combined index.
        const QList<QStringList> info = raw.rows(QStringLiteral("pragma index_info(%1)").arg(index));
        QCOMPARE(info.size(), 1);
        QCOMPARE(info.first().at(2), QString::fromLatin1(column));
    }
}

// Uses the sqlcipher program instead of the library linked into the test, so the file must be
// readable by a separate tool that knows only the password.
void LocalStoreFileTest::cliNeedsThePassword()
{
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    const QString query =
        QStringLiteral("select name from sqlite_master where type = 'table' order by name;");

    QProcess withoutKey;
    withoutKey.start(QStringLiteral("/usr/bin/sqlcipher"), {path(), query});
    QVERIFY(withoutKey.waitForFinished(30000));
    QVERIFY(withoutKey.exitCode() != 0);
    // Depends on how the installed tool words SQLITE_NOTADB; a tool with another wording fails
    // here even if it refuses the file.
    QVERIFY(withoutKey.readAllStandardError().contains("file is encrypted or is not a database"));

    QProcess wrongKey;
    // The -cmd text runs before the query, as it must: the key has to be set before the first read
    // of the file.
    wrongKey.start(QStringLiteral("/usr/bin/sqlcipher"), {"-cmd", "PRAGMA key='9876543210';", path(), query});
    QVERIFY(wrongKey.waitForFinished(30000));
    QVERIFY(wrongKey.exitCode() != 0);

    QProcess withKey;
    withKey.start(QStringLiteral("/usr/bin/sqlcipher"),
                  {"-cmd", QStringLiteral("PRAGMA key='%1';").arg(kPassword), path(), query});
    QVERIFY(withKey.waitForFinished(30000));
    QCOMPARE(withKey.exitCode(), 0);
    // This query does not filter sqlite_sequence, so it is listed along with the two tables, in
    // name order.
    QCOMPARE(QString::fromUtf8(withKey.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             QStringList({"cofing", "sqlite_sequence", "taobaoshop"}));
}

void LocalStoreFileTest::creationRefusesAnExistingPath_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("ordinary file") << "file";
    QTest::newRow("dangling link") << "link";
    QTest::newRow("directory") << "directory";
}

// Creation must refuse a path that is already taken and leave what is there as it was, whatever
// its kind.
void LocalStoreFileTest::creationRefusesAnExistingPath()
{
    QFETCH(QString, kind);
    const QByteArray content = "keep me";
    if (kind == QLatin1String("file")) {
        QFile file(path());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    } else if (kind == QLatin1String("link")) {
        // target.db is never made, so the link dangles. QFile::exists follows links and returns
        // false for such a path, so that check alone would not notice that the name is taken.
        QVERIFY(QFile::link(path(QStringLiteral("target.db")), path()));
    } else {
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("shopdata.db")));
    }

    QVERIFY(!LocalStore::CreateDatabase(path(), kPassword));

    if (kind == QLatin1String("file"))
        QCOMPARE(fileBytes(path()), content);
    if (kind == QLatin1String("link")) {
        QVERIFY(QFileInfo(path()).isSymLink());
        // Had creation followed the link, the new database would have appeared under this name.
        QVERIFY(!QFile::exists(path(QStringLiteral("target.db"))));
    }
    if (kind == QLatin1String("directory"))
        QVERIFY(QFileInfo(path()).isDir());
}

void LocalStoreFileTest::failedCreationLeavesNoFile_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("missing directory") << "missing/shopdata.db";
    QTest::newRow("under a plain file") << "plain/shopdata.db";
    // The folder exists, but proc lets no process create files in it, not even root.
    QTest::newRow("proc file system") << "/proc/pelvanto-shopdata.db";
    QTest::newRow("empty path") << "";
}

void LocalStoreFileTest::failedCreationLeavesNoFile()
{
    QFETCH(QString, target);
    {
        // Made for every row, though only one uses it as a path component: the listing at the end
        // then expects the same single entry each time.
        QFile plain(path(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    // An absolute target cannot go through the path helper, and an empty one would turn into the
    // folder itself, so both are passed on unchanged.
    const QString full = target.isEmpty() || target.startsWith('/') ? target : path(target);
    QVERIFY(!LocalStore::CreateDatabase(full, kPassword));
    // With an empty path the second check would look for a file named "-journal" in the working
    // directory.
    if (!full.isEmpty()) {
        QVERIFY(!QFileInfo::exists(full));
        QVERIFY(!QFileInfo::exists(full + QStringLiteral("-journal")));
    }
    // Catches leftovers under any other name too, such as a "missing" folder made on the way to
    // the target.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"plain"});
}

void LocalStoreFileTest::failedWriteDuringCreationDeletesTheFile()
{
    // With a zero file-size limit the file itself can be created but not written, so creation
    // fails after the file exists: the half-made file must be removed.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. When it is ignored, the write fails with an
    // error that creation can handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered; an unprivileged process could not raise the hard limit
    // again.
    limited.rlim_cur = 0;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool created = LocalStore::CreateDatabase(path(), kPassword);
    // Restored before the checks, because a failing QVERIFY returns at once and would leave the
    // rest of the run unable to write files.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    QVERIFY(!created);
    QVERIFY(!QFileInfo::exists(path()));
    QVERIFY(!QFileInfo::exists(path() + QStringLiteral("-journal")));

    // Creation refuses a taken path, so success under the same name also shows that the failed
    // attempt left nothing there.
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
}

void LocalStoreFileTest::wrongPasswordFailsAndLeavesFileUnchanged()
{
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    {
        LocalStore store;
        QVERIFY(store.OpenDatabase(path(), kPassword));
        QVERIFY(store.InsertSettingsRow(someSettings()));
        QVERIFY(store.StoreShop("101", "b1", "keeper", "2018-3-5", "2018-3-5 9:7:3",
                                QDateTime::currentDateTime()));
    }
    // Read only after the block has closed the store, so the rows are in the file itself and no
    // later folding of the log changes the bytes.
    const QByteArray before = fileBytes(path());

    // The empty password is a case of its own: it must not open an encrypted file either.
    for (const QString& wrong : {QStringLiteral("9876543210"), QString()}) {
        LocalStore store;
        QVERIFY(!store.OpenDatabase(path(), wrong));
        QVERIFY(!store.isOpen());
        // After a failed open the store must act as closed: reads return nothing and writes report
        // failure.
        QVERIFY(!store.ReadSettingsRow());
        QVERIFY(!store.InsertSettingsRow(someSettings()));
        QVERIFY(!store.StoreShop("102", "b2", "other", "2018-3-5", "", QDateTime::currentDateTime()));
        QVERIFY(store.AllShops().isEmpty());
    }
    QCOMPARE(fileBytes(path()), before);

    LocalStore store;
    QVERIFY(store.OpenDatabase(path(), kPassword));
    // value_or turns a missing row into a default one, so the comparison fails cleanly instead of
    // reading an empty optional.
    QCOMPARE(store.ReadSettingsRow().value_or(SettingsRow()), someSettings());
    QCOMPARE(store.AllShops().size(), 1);
}

void LocalStoreFileTest::unusableFilesFailToOpen_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing file") << "missing";
    QTest::newRow("directory") << "directory";
    QTest::newRow("random bytes") << "random";
    QTest::newRow("text file") << "text";
    QTest::newRow("plaintext database") << "plaintext";
    QTest::newRow("truncated database") << "truncated";
    QTest::newRow("damaged database") << "damaged";
}

void LocalStoreFileTest::unusableFilesFailToOpen()
{
    QFETCH(QString, kind);
    const QString file = path();
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("shopdata.db")));
    } else if (kind == QLatin1String("plaintext")) {
        RawDatabase raw(file, QString(), true);
        QCOMPARE(raw.exec(QStringLiteral("create table taobaoshop (id integer)")), SQLITE_OK);
    } else if (kind != QLatin1String("missing")) {
        QByteArray content;
        if (kind == QLatin1String("random")) {
            // The fixed seed gives the same 8192 bytes on every run, so a failure can be repeated.
            QRandomGenerator generator(20181205);
            for (int i = 0; i < 8192; ++i)
                content.append(char(generator.bounded(256)));
        } else if (kind == QLatin1String("text")) {
            // 23 bytes repeated 200 times make 4600, more than a few pages of the smallest size,
            // so the file is not refused merely for being short.
            content = QByteArray("this is not a database\n").repeated(200);
        } else {
            QVERIFY(LocalStore::CreateDatabase(file, kPassword));
            content = fileBytes(file);
            QVERIFY(content.size() > 1024);
            // 100 bytes are less than the smallest SQLite page of 512. The damaged case keeps its
            // length and loses only the first 64 bytes, which include the salt SQLCipher keeps in
            // the first 16, so the right password no longer gives the right key.
            if (kind == QLatin1String("truncated"))
                content.truncate(100);
            else
                content.replace(0, 64, QByteArray(64, '\x5a'));
        }
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(content);
    }
    const QByteArray before = fileBytes(file);

    LocalStore store;
    QVERIFY(!store.OpenDatabase(file, kPassword));
    QVERIFY(!store.isOpen());
    QVERIFY(store.AllShops().isEmpty());
    QVERIFY(!store.ReadSettingsRow());
    QVERIFY(!store.StoreShop("1", "", "k", "", "", QDateTime::currentDateTime()));

    // Opening must not create a missing file. The directory is left out of the byte comparison
    // because fileBytes returns an empty array for it both times.
    if (kind == QLatin1String("missing"))
        QVERIFY(!QFileInfo::exists(file));
    else if (kind != QLatin1String("directory"))
        QCOMPARE(fileBytes(file), before);
}

void LocalStoreFileTest::filesWithoutTablesGetThem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("0-byte file") << "empty";
    QTest::newRow("keyed file without tables") << "tableless";
    QTest::newRow("keyed file with one table missing") << "partial";
}

void LocalStoreFileTest::filesWithoutTablesGetThem()
{
    // A file that opens with the password but lacks the tables must not leave every statement
    // failing for ever: the missing tables and indexes are made when it is opened.
    QFETCH(QString, kind);
    // Opening for writing and closing again leaves a file of 0 bytes, which SQLite takes for a
    // new, empty database.
    if (kind == QLatin1String("empty")) {
        QFile out(path());
        QVERIFY(out.open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("tableless")) {
        RawDatabase raw(path(), kPassword, true);
        // Setting a key writes nothing by itself. Creating a table forces the encrypted pages out,
        // and dropping it leaves a keyed file with no tables.
        QCOMPARE(raw.exec(QStringLiteral("create table other (x)")), SQLITE_OK);
        QCOMPARE(raw.exec(QStringLiteral("drop table other")), SQLITE_OK);
    } else {
        QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
        RawDatabase raw(path(), kPassword);
        QCOMPARE(raw.exec(QStringLiteral("drop table cofing")), SQLITE_OK);
        // ishopname belongs to taobaoshop, which stays, so this case needs both a missing table
        // and a missing index on an existing table to be made.
        QCOMPARE(raw.exec(QStringLiteral("drop index ishopname")), SQLITE_OK);
    }

    {
        LocalStore store;
        QVERIFY(store.OpenDatabase(path(), kPassword));
        QVERIFY(store.InsertSettingsRow(someSettings()));
        QCOMPARE(store.ReadSettingsRow().value_or(SettingsRow()), someSettings());
        QVERIFY(store.StoreShop("1", "b", "keeper", "2018-3-5", "", QDateTime::currentDateTime()));
        // The id is new but the keeper is not, so the refusal shows that the unique index on
        // shopname is back in force.
        QVERIFY(!store.StoreShop("2", "b", "keeper", "2018-3-5", "", QDateTime::currentDateTime()));
        QCOMPARE(store.AllShops().size(), 1);
    }
    QVERIFY(!fileBytes(path()).startsWith("SQLite format 3"));
    QVERIFY(fileBytes(path()).size() > 0);
    LocalStore wrong;
    // For the 0-byte file this shows that the password of the first open became its key.
    QVERIFY(!wrong.OpenDatabase(path(), QStringLiteral("9876543210")));
    LocalStore again;
    QVERIFY(again.OpenDatabase(path(), kPassword));
    QCOMPARE(again.AllShops().size(), 1);

    RawDatabase raw(path(), kPassword);
    // Two tables and two indexes make 4; a lower count means that one was not restored.
    QCOMPARE(raw.rows(QStringLiteral("select count(*) from sqlite_master where name in "
                                     "('taobaoshop', 'ishopid', 'ishopname', 'cofing')")),
             QList<QStringList>{{"4"}});
}

void LocalStoreFileTest::reopeningClosesThePreviousConnection()
{
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    LocalStore store;
    QVERIFY(store.OpenDatabase(path(), kPassword));
    QVERIFY(store.StoreShop("5", "", "k", "", "", QDateTime::currentDateTime()));
    // A failed open must also drop the connection that was working before. The checks that follow
    // would find the shop if the store fell back to it.
    QVERIFY(!store.OpenDatabase(path(), QStringLiteral("bad")));
    QVERIFY(!store.isOpen());
    QVERIFY(store.AllShops().isEmpty());
    QVERIFY(store.OpenDatabase(path(), kPassword));
    QCOMPARE(store.AllShops().size(), 1);
}

void LocalStoreFileTest::writeAheadLogIsEncrypted()
{
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    const QString nick = QStringLiteral("PlainNickMarker店主");
    const QString babyId = QStringLiteral("PlainBabyMarker");
    const QString walPath = path() + QStringLiteral("-wal");
    {
        LocalStore store;
        QVERIFY(store.OpenDatabase(path(), kPassword));
        QVERIFY(store.InsertSettingsRow(someSettings()));
        for (int i = 1; i <= 50; ++i) {
            // The number goes into both the id and the nick because each must be unique; a
            // constant nick would fail at the second row.
            QVERIFY(store.StoreShop(QString::number(i), babyId + QString::number(i),
                                    nick + QString::number(i), "2018-3-5", "2018-3-5 9:7:3",
                                    QDateTime::currentDateTime()));
        }

        // Each row went to the log and has not reached the file yet.
        RawDatabase raw(path(), kPassword);
        // raw is declared after store and so closes first, which makes the store the last
        // connection when the block ends. The checks after the block depend on that.
        QCOMPARE(raw.rows(QStringLiteral("pragma journal_mode")), QList<QStringList>{{"wal"}});
        QCOMPARE(raw.rows(QStringLiteral("select count(*) from taobaoshop")), QList<QStringList>{{"50"}});
        const QByteArray wal = fileBytes(walPath);
        // 50 * 1024 is 51200 bytes, so each stored shop must have added more than 1 KiB on
        // average. Without this, an empty or missing log would pass the searches below.
        QVERIFY2(wal.size() > 50 * 1024, qPrintable(QString::number(wal.size())));
        // Besides the stored values, words of the schema are searched for, since an unencrypted
        // first page would show the CREATE statements. The ASCII part of the nick is tried on its
        // own as well.
        for (const QByteArray& plain :
             {nick.toUtf8(), QByteArray("PlainNickMarker"), babyId.toUtf8(), QByteArray("chrome.exe"),
              QByteArray("CREATE TABLE"), QByteArray("taobaoshop")}) {
            QVERIFY2(!wal.contains(plain), plain.constData());
            QVERIFY2(!fileBytes(path()).contains(plain), plain.constData());
        }
    }
    // The last connection folds the log into the file, removes it and leaves the file in the
    // rollback-journal mode.
    QVERIFY(!QFileInfo::exists(walPath));
    // WAL mode is recorded in the file and outlasts its connections, so "delete" shows that the
    // mode was really changed back.
    QCOMPARE(RawDatabase(path(), kPassword).rows(QStringLiteral("pragma journal_mode")),
             QList<QStringList>{{"delete"}});
    QVERIFY(!fileBytes(path()).contains("PlainNickMarker"));
    LocalStore store;
    QVERIFY(store.OpenDatabase(path(), kPassword));
    QCOMPARE(store.AllShops().size(), 50);
}

void LocalStoreFileTest::lockedFile()
{
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    LocalStore running;
    QVERIFY(running.OpenDatabase(path(), kPassword));
    QVERIFY(running.StoreShop("6", "", "j", "", "", QDateTime::currentDateTime()));

    {
        // Another program holds the write lock: writes wait, then fail silently; reads go on.
        RawDatabase other(path(), kPassword);
        // "begin immediate" takes the write lock at once; a plain "begin" would take it only at
        // the first write.
        QCOMPARE(other.exec(QStringLiteral("begin immediate")), SQLITE_OK);
        // The deletion is not committed, so the other connections must still see shop 6.
        QCOMPARE(other.exec(QStringLiteral("delete from taobaoshop")), SQLITE_OK);

        LocalStore second;
        QVERIFY(second.OpenDatabase(path(), kPassword));
        // In WAL mode readers see the last committed state and do not wait for the writer, so
        // opening and reading must work while the lock is held.
        QCOMPARE(second.AllShops().size(), 1);
        QVERIFY(!running.StoreShop("7", "", "k", "", "", QDateTime::currentDateTime()));
        QCOMPARE(running.AllShops().size(), 1);

        QCOMPARE(other.exec(QStringLiteral("rollback")), SQLITE_OK);
    }

    // The same shop that failed above is accepted now, so the failed attempt left no row that
    // would clash with its unique id or name. Together with shop 6 that makes the 2 counted below.
    QVERIFY(running.StoreShop("7", "", "k", "", "", QDateTime::currentDateTime()));
    LocalStore second;
    QVERIFY(second.OpenDatabase(path(), kPassword));
    QCOMPARE(second.AllShops().size(), 2);
}

namespace {

struct LoggedMessage
{
    QString category;
    QtMsgType type;
    QString text;
};

// Global because a Qt message handler is a plain function pointer and cannot carry an object of
// its own.
QList<LoggedMessage> g_logged;

// While installed it replaces Qt's output, so it receives messages of every category that gets
// through the filter, not just those of the store.
void collectMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    g_logged.append({QString::fromUtf8(context.category), type, text});
}

} // namespace

void LocalStoreFileTest::failuresAreLoggedOnlyWhenAsked()
{
    // Rules from this variable take precedence over setFilterRules, so neither the silent nor the
    // logging half would mean anything.
    if (qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        QSKIP("QT_LOGGING_RULES overrides the rules this test sets");
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    const QString nick = QStringLiteral("SecretNick");
    // Causes two failures, a wrong password and a repeated keeper. The return values are ignored
    // because only the messages matter here.
    const auto failSome = [&] {
        LocalStore wrong;
        wrong.OpenDatabase(path(), QStringLiteral("9876543210"));
        LocalStore store;
        store.OpenDatabase(path(), kPassword);
        store.StoreShop("1", "", nick, "", "", QDateTime::currentDateTime());
        store.StoreShop("2", "", nick, "", "", QDateTime::currentDateTime()); // same keeper
    };

    g_logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
    // Runs with the default rules, under which neither failure may be logged.
    failSome();
    QLoggingCategory::setFilterRules(QStringLiteral("pelvanto.store.warning=true"));
    // The first run stored shop 1, so the second needs a new file to fail in the same two places.
    // Creation refuses an existing path, so the old file has to go first.
    QFile::remove(path());
    QVERIFY(LocalStore::CreateDatabase(path(), kPassword));
    // Counted after the new file is made, so a successful creation must stay silent too, even with
    // warnings switched on.
    const qsizetype silent = g_logged.size();
    failSome();
    QLoggingCategory::setFilterRules(QString());
    qInstallMessageHandler(previous);

    QCOMPARE(silent, 0);
    QStringList texts;
    for (const LoggedMessage& message : g_logged) {
        QCOMPARE(message.category, QStringLiteral("pelvanto.store"));
        QCOMPARE(message.type, QtWarningMsg);
        // Neither the right password, the wrong one nor the keeper's name may appear in a message,
        // so a log can be passed on without giving them away.
        QVERIFY2(!message.text.contains(kPassword), qPrintable(message.text));
        QVERIFY2(!message.text.contains(QStringLiteral("9876543210")), qPrintable(message.text));
        QVERIFY2(!message.text.contains(nick), qPrintable(message.text));
        texts << message.text;
    }
    const QString all = texts.join('\n');
    QVERIFY2(all.contains(QStringLiteral("file is encrypted or is not a database")), qPrintable(all));
    // SQLite names the column of the clash and not its value, which is why this text can be logged
    // while the nick stays out.
    QVERIFY2(all.contains(QStringLiteral("UNIQUE constraint failed: taobaoshop.shopname")), qPrintable(all));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(LocalStoreFileTest)
#include "test_local_store_file.moc"
