#include "core/ProgramState.h"
#include "service/JsonDocument.h"
#include "service/RequestSignature.h"
#include "service/ServiceConfig.h"
#include "service/ServiceHandshake.h"
#include "support/FakePlatform.h"
#include "support/LoopbackServer.h"
#include "support/ScriptedMessageBoxes.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

using namespace pelvanto;

// The release packages as a machine gets them: scripts/package builds them from this build tree's
// binaries (building a release tree here would take most of the suite's time; the packaging steps
// are the same), they are installed on this machine, the installed service runs the way its unit
// runs it and answers the program's handshake, and removing and purging them leaves nothing.
// It needs root and dpkg, as CI has. It changes the machine, so one run at a time holds a lock,
// and it leaves an installation it did not make alone.
namespace {

const QString Source = QStringLiteral(PELVANTO_SOURCE_DIR);
const QString Build = QStringLiteral(PELVANTO_BUILD_DIR);
const QStringList Packages{QStringLiteral("pelvanto"), QStringLiteral("pelvanto-service")};
const QString ServiceUser = QStringLiteral("pelvanto-service");
const QString Settings = QStringLiteral("/etc/pelvanto-service/service.conf");
const QString State = QStringLiteral("/var/lib/pelvanto-service");
const QString Unit = QStringLiteral("/lib/systemd/system/pelvanto-service.service");
const QString BackupUnit = QStringLiteral("/lib/systemd/system/pelvanto-service-backup.service");
const QString BackupTimer = QStringLiteral("/lib/systemd/system/pelvanto-service-backup.timer");

struct Result
{
    int code = -1;
    QByteArray output; // standard output and error together
};

Result Run(const QString& program, const QStringList& arguments, const QByteArray& input = {},
           int timeoutMs = 300000)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Maintainer scripts call adduser and friends from the sbin folders.
    env.insert(QStringLiteral("PATH"),
               QStringLiteral("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    env.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(30000))
        return {-1, "cannot start " + program.toUtf8()};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(10000);
        return {-1, process.readAll() + "\n(timed out)"};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// apt-get waits for the package system's lock (another developer's bootstrap) instead of failing.
Result Apt(const QStringList& arguments)
{
    return Run(QStringLiteral("apt-get"),
               QStringList{"-y", "-q", "--no-install-recommends", "-o", "DPkg::Lock::Timeout=600"} +
                   arguments,
               {}, 900000);
}

// "installed", "config-files" (removed, settings kept), "not-installed", ...
QString PackageState(const QString& package)
{
    const Result r = Run(QStringLiteral("dpkg-query"),
                         {QStringLiteral("-W"), QStringLiteral("-f=${db:Status-Status}"), package});
    return r.code == 0 ? QString::fromUtf8(r.output).trimmed() : QStringLiteral("not-installed");
}

// Purges those of the packages that left anything (apt-get refuses a name it no longer knows).
Result Purge(const QStringList& packages)
{
    QStringList present;
    for (const QString& package : packages) {
        if (PackageState(package) != QLatin1String("not-installed"))
            present << package;
    }
    return present.isEmpty() ? Result{0, {}} : Apt(QStringList{"purge"} + present);
}

QString Tail(const QByteArray& output)
{
    return QString::fromUtf8(output.right(6000));
}

QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The permission bits of a file, such as 0640; -1 when it is missing.
int Mode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The processes that run the given executable.
int RunningCopies(const QString& executable)
{
    int count = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == executable)
            ++count;
    }
    return count;
}

QString SignatureNow(const QString& installation)
{
    const auto config = service::ServiceConfig::FromBuild();
    return service::ComputeRequestSignature(QDateTime::currentMSecsSinceEpoch(), installation,
                                            config.signatureMultiplier1, config.signatureMultiplier2);
}

// Until the service's own unit is in the tree, the packages carry this one; it names the same
// user, command and files.
const char* StandInUnit = R"([Unit]
Description=Pelvanto shop-data service
After=network.target

[Service]
User=pelvanto-service
Group=pelvanto-service
ExecStart=/usr/bin/pelvanto-service --listen 127.0.0.1:18580 --database /var/lib/pelvanto-service/shops.db --config /etc/pelvanto-service/service.conf
StateDirectory=pelvanto-service
Restart=on-failure

[Install]
WantedBy=multi-user.target
)";

} // namespace

class PackagingTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("installing packages needs root");
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg")).isEmpty())
            QSKIP("installing packages needs dpkg");
        // Held until the process ends: a second run (another work tree on this machine) waits.
        m_lock = ::open("/run/lock/pelvanto-packaging-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(m_lock >= 0);
        QVERIFY(::flock(m_lock, LOCK_EX) == 0);
        for (const QString& package : Packages) {
            QVERIFY2(PackageState(package) == QLatin1String("not-installed"),
                     qPrintable(package +
                                QStringLiteral(" is installed (or its settings are kept) on this "
                                               "machine; this test leaves such an installation alone: "
                                               "purge it first (apt-get purge pelvanto pelvanto-service)")));
        }

        QVERIFY(m_dir.isValid());
        QStringList arguments{"--from-build", Build, "--dist", m_dir.filePath(QStringLiteral("dist"))};
        if (!QFileInfo::exists(Source + QStringLiteral("/packaging/pelvanto-service.service"))) {
            qInfo("packaging/pelvanto-service.service is not in this tree: a stand-in unit is packaged");
            QFile unit(m_dir.filePath(QStringLiteral("pelvanto-service.service")));
            QVERIFY(unit.open(QIODevice::WriteOnly) && unit.write(StandInUnit) > 0);
            unit.close();
            arguments << "--service-unit" << unit.fileName();
        }
        const Result built = Run(Source + QStringLiteral("/scripts/package"), arguments, {}, 900000);
        QVERIFY2(built.code == 0, qPrintable(Tail(built.output)));
        // lintian ran inside and found no error; what it did report stays in the log.
        qInfo("%s", built.output.right(3000).constData());

        const QString version = ReadText(Build + QStringLiteral("/packaging/version")).trimmed();
        const QString arch =
            QString::fromUtf8(Run(QStringLiteral("dpkg"), {"--print-architecture"}).output).trimmed();
        QVERIFY(!version.isEmpty() && !arch.isEmpty());
        for (const QString& package : Packages) {
            const QString deb =
                m_dir.filePath(QStringLiteral("dist/%1_%2_%3.deb").arg(package, version, arch));
            QVERIFY2(QFileInfo::exists(deb), qPrintable(deb));
            m_debs.append(deb);
        }
    }

    void packagesHoldTheirFilesAndComputedDependencies()
    {
        struct Expected
        {
            QStringList files;
            QStringList depends;
        };
        const QString hicolor = QStringLiteral("./usr/share/icons/hicolor/");
        Expected program{
            {"./usr/bin/pelvanto", "./usr/share/applications/net.pelvanto.pelvanto.desktop",
             "./usr/share/metainfo/net.pelvanto.pelvanto.metainfo.xml", "./usr/share/man/man1/pelvanto.1.gz",
             hicolor + "scalable/apps/pelvanto.svg"},
            {"libc6 (>=", "libqt6widgets6", "libqt6webenginewidgets6", "libsqlcipher", "libcurl"}};
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
            program.files << hicolor + QStringLiteral("%1x%1/apps/pelvanto.png").arg(size);
        const Expected service{{"./usr/bin/pelvanto-service", "." + Unit, "." + BackupUnit, "." + BackupTimer,
                                "." + Settings, "./usr/share/man/man1/pelvanto-service.1.gz",
                                "./usr/share/doc/pelvanto-service/README.Debian"},
                               {"libc6 (>=", "libsqlite3-0", "libpqxx", "adduser"}};
        const QList<Expected> expected{program, service};
        for (int i = 0; i < m_debs.size(); ++i) {
            const Result contents = Run(QStringLiteral("dpkg-deb"), {"--contents", m_debs[i]});
            QCOMPARE(contents.code, 0);
            for (const QString& file : expected[i].files)
                QVERIFY2(contents.output.contains(" " + file.toUtf8() + "\n") ||
                             contents.output.contains(" " + file.toUtf8() + " -> "),
                         qPrintable(m_debs[i] + QStringLiteral(" lacks ") + file));
            // State is made by the service, never shipped.
            QVERIFY(!contents.output.contains(" ./var/"));
            const QString depends =
                QString::fromUtf8(Run(QStringLiteral("dpkg-deb"), {"--field", m_debs[i], "Depends"}).output);
            for (const QString& dependency : expected[i].depends)
                QVERIFY2(depends.contains(dependency), qPrintable(depends));
            qInfo("%s: %lld bytes", qPrintable(QFileInfo(m_debs[i]).fileName()), QFileInfo(m_debs[i]).size());
        }
        // Only the settings are conffiles: an upgrade keeps what the operator changed there.
        const Result conffiles = Run(QStringLiteral("dpkg-deb"), {"--info", m_debs[1], "conffiles"});
        QCOMPARE(QString::fromUtf8(conffiles.output).trimmed(), Settings);
    }

    void installingMakesTheUserAndStartsNothing()
    {
        const Result installed = Apt(QStringList{"install"} + m_debs);
        m_installed = true;
        QVERIFY2(installed.code == 0, qPrintable(Tail(installed.output)));
        for (const QString& package : Packages)
            QCOMPARE(PackageState(package), QStringLiteral("installed"));
        QVERIFY(QFileInfo(QStringLiteral("/usr/bin/pelvanto")).isExecutable());
        QVERIFY(QFileInfo(QStringLiteral("/usr/bin/pelvanto-service")).isExecutable());
        const Result desktop = Run(QStringLiteral("desktop-file-validate"),
                                   {"/usr/share/applications/net.pelvanto.pelvanto.desktop"});
        QVERIFY2(desktop.code == 0 && desktop.output.isEmpty(), desktop.output.constData());

        // A system account without a login, at home in the state folder.
        const QStringList account =
            QString::fromUtf8(Run(QStringLiteral("getent"), {"passwd", ServiceUser}).output)
                .trimmed()
                .split(':');
        QCOMPARE(account.size(), 7);
        QVERIFY2(account[2].toInt() > 0 && account[2].toInt() < 1000, qPrintable(account[2]));
        QCOMPARE(account[5], State);
        QCOMPARE(account[6], QStringLiteral("/usr/sbin/nologin"));

        const QFileInfo state(State);
        QVERIFY(state.isDir());
        QCOMPARE(state.owner(), ServiceUser);
        QCOMPARE(state.group(), ServiceUser);
        QCOMPARE(Mode(State), 0750);
        // The settings may hold a password hash: root writes them, the service reads them.
        const QFileInfo settings(Settings);
        QCOMPARE(settings.owner(), QStringLiteral("root"));
        QCOMPARE(settings.group(), ServiceUser);
        QCOMPARE(Mode(Settings), 0640);

        // The unit runs the installed service as its user with these settings, and nothing
        // enabled or started it.
        const QString unit = ReadText(Unit);
        const auto execStart =
            QRegularExpression(QStringLiteral("^ExecStart=(.*)$"), QRegularExpression::MultilineOption)
                .match(unit);
        QVERIFY2(execStart.hasMatch(), qPrintable(unit));
        QVERIFY2(execStart.captured(1).startsWith(QStringLiteral("/usr/bin/pelvanto-service ")),
                 qPrintable(unit));
        QVERIFY2(execStart.captured(1).contains(QStringLiteral("--config ") + Settings), qPrintable(unit));
        const auto user =
            QRegularExpression(QStringLiteral("^User=(.*)$"), QRegularExpression::MultilineOption)
                .match(unit);
        QVERIFY2(!user.hasMatch() || user.captured(1).trimmed() == ServiceUser, qPrintable(unit));
        // The nightly backup: its timer starts the one-shot service, which runs the installed
        // command as the service's user into the state folder; nothing enabled the timer either
        // (the search below finds timers.target.wants/pelvanto-service-backup.timer too).
        const QString backupUnit = ReadText(BackupUnit);
        for (const QString& line :
             {QStringLiteral("Type=oneshot"), QStringLiteral("User=") + ServiceUser,
              QStringLiteral("ExecStart=/usr/bin/pelvanto-service backup --config ") + Settings +
                  QStringLiteral(" --folder ") + State + QStringLiteral("/backups")})
            QVERIFY2(backupUnit.contains(line), qPrintable(backupUnit));
        const QString timer = ReadText(BackupTimer);
        QVERIFY2(timer.contains(QStringLiteral("OnCalendar=")) &&
                     timer.contains(QStringLiteral("WantedBy=timers.target")),
                 qPrintable(timer));
        if (QFileInfo(QStringLiteral("/etc/systemd/system")).isDir()) {
            const Result enabled =
                Run(QStringLiteral("find"), {"/etc/systemd/system", "-name", "pelvanto-service*"});
            QVERIFY2(enabled.code == 0 && enabled.output.trimmed().isEmpty(), enabled.output.constData());
        }
        QCOMPARE(RunningCopies(QStringLiteral("/usr/bin/pelvanto-service")), 0);
    }

    void installedServiceAnswersTheHandshake()
    {
        // What the operator does first: a back-office password, and here a product name to see
        // that the service reads the file.
        const Result hash =
            Run(QStringLiteral("/usr/bin/pelvanto-service"), {"hash-password"}, "geheim-打包\n");
        QVERIFY2(hash.code == 0 && hash.output.startsWith("admin_password_hash = "), hash.output.constData());
        {
            QFile settings(Settings);
            QVERIFY(settings.open(QIODevice::Append));
            settings.write(hash.output + "software = 打包测试\n");
        }

        // As the unit runs it: its user, its settings, its state folder (on a free loopback port;
        // no systemd runs here). A test that dies takes the service along.
        QProcess service;
        service.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        QTemporaryDir logs;
        service.setStandardErrorFile(logs.filePath(QStringLiteral("stderr")));
        service.start(QStringLiteral("setpriv"),
                      {"--reuid=" + ServiceUser, "--regid=" + ServiceUser, "--init-groups", "--no-new-privs",
                       "--", "/usr/bin/pelvanto-service", "--listen", "127.0.0.1:0", "--database",
                       State + QStringLiteral("/shops.db"), "--config", Settings});
        QVERIFY(service.waitForStarted(10000));
        for (int i = 0; i < 600 && !service.canReadLine() && service.state() == QProcess::Running; ++i)
            service.waitForReadyRead(100);
        const auto listening = QRegularExpression(QStringLiteral("listening on (127\\.0\\.0\\.1:\\d+)"))
                                   .match(QString::fromUtf8(service.readLine()));
        QVERIFY2(listening.hasMatch(), qPrintable(ReadText(logs.filePath(QStringLiteral("stderr")))));

        auto config = service::ServiceConfig::FromBuild();
        config.primaryHost = listening.captured(1);
        {
            test::LoopbackServer gone;
            config.fallbackHost = QString::fromLatin1(gone.hostPort());
        }
        config.totalTimeoutMs = 20000;
        ProgramState state;
        state.InstallationId = QStringLiteral("0123456789abcdef");
        state.RequestSignature = SignatureNow(state.InstallationId);
        service::JsonDocument document;
        test::ScriptedMessageBoxes boxes;
        test::FakeClock clock;
        service::HandshakeContext context{boxes, clock, [](const QString&) {}};
        const service::HandshakeResult result = service::ServiceHandshake(
            config, state.InstallationId, state.RequestSignature, document, context);
        QVERIFY(result.answered());
        service::ApplyHandshakeResult(result, state);
        QCOMPARE(state.SoftwareName, QStringLiteral("打包测试"));
        QCOMPARE(state.ServiceHostNames, QStringList{listening.captured(1)});
        QVERIFY(!state.FetchUrlTemplate.isEmpty());

        service.terminate();
        QVERIFY(service.waitForFinished(30000));
        QVERIFY2(service.exitStatus() == QProcess::NormalExit && service.exitCode() == 0,
                 qPrintable(ReadText(logs.filePath(QStringLiteral("stderr")))));
        QCOMPARE(QFileInfo(State + QStringLiteral("/shops.db")).owner(), ServiceUser);
    }

    // The installed backup unit's command as systemd would run it (its user, its environment; no
    // systemd runs here) while the store the service made lies in the state folder: a dated copy
    // in the backups folder, owned by the service's user.
    void nightlyBackupRunsAsItsUnitRunsIt()
    {
        const QString unit = ReadText(BackupUnit);
        const auto field = [&](const char* key) {
            const auto m = QRegularExpression(QStringLiteral("^%1=(.*)$").arg(QLatin1String(key)),
                                              QRegularExpression::MultilineOption)
                               .match(unit);
            return m.hasMatch() ? m.captured(1).trimmed() : QString();
        };
        const QString environment = field("Environment");
        QCOMPARE(environment,
                 QStringLiteral("PELVANTO_SERVICE_DATABASE=") + State + QStringLiteral("/shops.db"));
        const QStringList command = field("ExecStart").split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QVERIFY(!command.isEmpty());
        const Result backup = Run(QStringLiteral("setpriv"),
                                  QStringList{"--reuid=" + ServiceUser, "--regid=" + ServiceUser,
                                              "--init-groups", "--no-new-privs", "--", "env", environment} +
                                      command);
        QVERIFY2(backup.code == 0, backup.output.constData());
        const QStringList copies =
            QDir(State + QStringLiteral("/backups")).entryList({QStringLiteral("shops-*.db")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        const QFileInfo copy(State + QStringLiteral("/backups/") + copies[0]);
        QCOMPARE(copy.owner(), ServiceUser);
        QVERIFY(copy.size() > 0);
    }

    void reinstallKeepsTheChangedSettings()
    {
        const QString before = ReadText(Settings);
        QVERIFY(before.contains(QStringLiteral("admin_password_hash = ")));
        const Result again = Apt({"install", "--reinstall", m_debs[1]});
        QVERIFY2(again.code == 0, qPrintable(Tail(again.output)));
        QCOMPARE(ReadText(Settings), before);
        QCOMPARE(QFileInfo(Settings).group(), ServiceUser);
        QCOMPARE(Mode(Settings), 0640);
        QVERIFY(QFileInfo::exists(State + QStringLiteral("/shops.db")));
    }

    void removeKeepsSettingsAndPurgeLeavesNothing()
    {
        QStringList files;
        for (const QString& package : Packages) {
            const Result listed = Run(QStringLiteral("dpkg-query"), {"--listfiles", package});
            QCOMPARE(listed.code, 0);
            for (const QString& path : QString::fromUtf8(listed.output).split('\n', Qt::SkipEmptyParts)) {
                if (!QFileInfo(path).isDir())
                    files << path;
            }
        }
        QVERIFY(files.contains(QStringLiteral("/usr/bin/pelvanto")));

        const Result removed = Apt(QStringList{"remove"} + Packages);
        QVERIFY2(removed.code == 0, qPrintable(Tail(removed.output)));
        QCOMPARE(PackageState(QStringLiteral("pelvanto")), QStringLiteral("not-installed"));
        QCOMPARE(PackageState(QStringLiteral("pelvanto-service")), QStringLiteral("config-files"));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/usr/bin/pelvanto-service")));
        QVERIFY(QFileInfo::exists(Settings));
        QVERIFY(QFileInfo::exists(State + QStringLiteral("/shops.db")));

        const Result purged = Purge(Packages);
        QVERIFY2(purged.code == 0, qPrintable(Tail(purged.output)));
        m_installed = false;
        for (const QString& package : Packages)
            QCOMPARE(PackageState(package), QStringLiteral("not-installed"));
        for (const QString& file : files)
            QVERIFY2(!QFileInfo::exists(file) && !QFileInfo(file).isSymLink(), qPrintable(file));
        for (const QString& folder : {QStringLiteral("/etc/pelvanto-service"), State})
            QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
        // The account stays, as Debian keeps package accounts: files it owns elsewhere must not
        // pass to a later account with its id.
        QCOMPARE(Run(QStringLiteral("getent"), {"passwd", ServiceUser}).code, 0);
    }

    void cleanupTestCase()
    {
        // A failed step leaves no installation behind for the next run.
        if (m_installed)
            Purge(Packages);
    }

private:
    int m_lock = -1;
    QTemporaryDir m_dir;
    QStringList m_debs; // the program's, then the service's
    bool m_installed = false;
};

QTEST_GUILESS_MAIN(PackagingTest)
#include "test_packaging.moc"
