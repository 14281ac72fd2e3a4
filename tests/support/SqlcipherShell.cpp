/*
 * Drives the sqlcipher shell as a child process in two ways. RunSqlcipher starts a shell per call,
 * waits for it to end and collects its output, and the two query helpers build on it.
 * StoreWriteLock keeps one shell alive through its standard input, so the transaction opened there
 * lasts until release() or the destructor ends it.
 */
#include "support/SqlcipherShell.h"

#include <QElapsedTimer>

namespace pelvanto::test {
namespace {

const QString kShell = QStringLiteral("/usr/bin/sqlcipher");

QString KeyCommand(const QString& key)
{
    // Test passwords are hexadecimal: nothing to quote.
    return QStringLiteral("PRAGMA key='%1';").arg(key);
}

} // namespace

SqlcipherOutput RunSqlcipher(const QString& path, const QString& key, const QString& sql)
{
    SqlcipherOutput output;
    QProcess shell;
    // -cmd runs the key before the statements in sql, as the file cannot be read until it is
    // keyed. -bail ends the shell at the first failing statement.
    shell.start(kShell, {QStringLiteral("-bail"), QStringLiteral("-cmd"), KeyCommand(key), path, sql});
    // A shell that did not start or still runs after 30 seconds leaves ok false and both outputs
    // empty.
    if (!shell.waitForFinished(30000)) {
        shell.kill();
        shell.waitForFinished(5000);
        return output;
    }
    output.ok = shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    output.lines =
        QString::fromUtf8(shell.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    output.error = shell.readAllStandardError();
    return output;
}

QString IntegrityCheck(const QString& path, const QString& key)
{
    const SqlcipherOutput output = RunSqlcipher(path, key, QStringLiteral("pragma integrity_check;"));
    if (!output.ok)
        return QString::fromUtf8(output.error).trimmed();
    return output.lines.join(QLatin1Char('\n'));
}

QStringList StoredShopIds(const QString& path, const QString& key)
{
    const SqlcipherOutput output =
        RunSqlcipher(path, key, QStringLiteral("select shopid from taobaoshop order by shopid;"));
    return output.ok ? output.lines : QStringList();
}

StoreWriteLock::StoreWriteLock(const QString& path, const QString& key, Kind kind)
{
    m_shell.start(kShell, {path});
    if (!m_shell.waitForStarted(30000))
        return;
    m_shell.write(
        (KeyCommand(key) +
         (kind == Kind::Exclusive ? QStringLiteral("\nbegin exclusive;\ndelete from taobaoshop;\nselect 'held';\n")
                                  : QStringLiteral("\nbegin immediate;\ndelete from taobaoshop;\nselect 'held';\n")))
            .toUtf8());
    QByteArray said;
    QElapsedTimer timer;
    timer.start();
    // The marker may arrive in pieces, so output is gathered until it is whole, the shell ends or
    // 30 seconds pass.
    while (!said.contains("held\n") && m_shell.state() == QProcess::Running && timer.elapsed() < 30000) {
        m_shell.waitForReadyRead(1000);
        said += m_shell.readAllStandardOutput();
    }
    m_held = said.contains("held\n");
}

StoreWriteLock::~StoreWriteLock()
{
    release();
}

void StoreWriteLock::release()
{
    if (m_shell.state() == QProcess::NotRunning)
        return;
    // Closing the input after the rollback lets the shell exit by itself; kill is for one that
    // does not.
    m_shell.write("rollback;\n");
    m_shell.closeWriteChannel();
    if (!m_shell.waitForFinished(30000)) {
        m_shell.kill();
        m_shell.waitForFinished(5000);
    }
    m_held = false;
}

} // namespace pelvanto::test
