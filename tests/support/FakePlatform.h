#pragma once

#include "platform/Clipboard.h"
#include "platform/Desktop.h"
#include "platform/NetworkStatus.h"
#include "platform/SystemClock.h"
#include "platform/WindowTitles.h"

#include <QList>
#include <QMutex>
#include <QPair>
#include <QStringList>

namespace pelvanto::test {

// A clock that stands still at a chosen local time and records every attempt to set it.
class FakeClock final : public platform::SystemClock
{
public:
    explicit FakeClock(QDateTime now = QDateTime(QDate(2019, 3, 1), QTime(10, 0, 0))) : m_now(std::move(now))
    {
    }
    QDateTime now() const override
    {
        QMutexLocker lock(&m_mutex);
        return m_now;
    }
    bool setLocalTime(const QDateTime& localTime) override
    {
        QMutexLocker lock(&m_mutex);
        m_setCalls.append(localTime);
        return localTime.isValid() && m_allowSet;
    }
    void setNow(const QDateTime& now)
    {
        QMutexLocker lock(&m_mutex);
        m_now = now;
    }
    QList<QDateTime> setCalls() const
    {
        QMutexLocker lock(&m_mutex);
        return m_setCalls;
    }
    bool m_allowSet = false; // like an ordinary user without the right to set the clock

private:
    mutable QMutex m_mutex;
    QDateTime m_now;
    QList<QDateTime> m_setCalls;
};

class FakeNetworkStatus final : public platform::NetworkStatus
{
public:
    bool reportsConnection() override { return connected; }
    bool connected = true;
};

// Records what would have been launched instead of launching it. The *Works flags decide what
// each launch reports; a chat also fails, like the real one, when no launch command is given.
class FakeDesktop final : public platform::Desktop
{
public:
    void writeBrowserFeatureValues(const QString& executableName) override
    {
        featureWrites.append(executableName);
    }
    QString aliimLaunchCommand() override { return aliimCommand; }
    bool startProgram(const QString& program, const QString& argument) override
    {
        started.append({program, argument});
        return startWorks;
    }
    bool openInDefaultBrowser(const QString& address) override
    {
        opened.append(address);
        return openWorks;
    }
    bool launchChat(const QString& link, const QString& launchCommand) override
    {
        chats.append({link, launchCommand});
        return chatWorks && !launchCommand.isEmpty();
    }
    // The links handed over, in order.
    QStringList chatLinks() const
    {
        QStringList links;
        for (const auto& chat : chats)
            links.append(chat.first);
        return links;
    }

    QString aliimCommand;
    QStringList featureWrites;
    QList<QPair<QString, QString>> started;
    QStringList opened;
    QList<QPair<QString, QString>> chats; // link, launch command
    bool startWorks = true;
    bool openWorks = true;
    bool chatWorks = true;
};

// A clipboard inside the process; `works` false makes it refuse every text.
class FakeClipboard final : public platform::Clipboard
{
public:
    bool setText(const QString& value) override
    {
        if (!works)
            return false;
        text = value;
        return true;
    }
    QString text;
    bool works = true;
};

// Window titles as the test sets them; counts the scans.
class FakeWindowTitles final : public platform::WindowTitles
{
public:
    QStringList listTopLevelTitles() override
    {
        ++scans;
        return titles;
    }

    QStringList titles;
    int scans = 0;
};

} // namespace pelvanto::test
