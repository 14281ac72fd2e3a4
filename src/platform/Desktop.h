#pragma once

#include <QString>

#include <functional>

class QObject;

namespace pelvanto::platform {

// Launching programs and links, and the registry values around the browser engine and the
// aliim: chat handler.
class Desktop
{
public:
    virtual ~Desktop() = default;

    // Records the browser-engine feature values for the given executable name. Windows writes the
    // two FeatureControl values; elsewhere there is nothing to write. Failures are ignored.
    virtual void writeBrowserFeatureValues(const QString& executableName) = 0;

    // The command registered for aliim: links, empty when there is none. Windows: the default
    // value of HKCU\Software\Classes\aliim\Shell\Open\Command. Linux: the desktop entry that
    // `xdg-mime query default x-scheme-handler/aliim` names.
    virtual QString aliimLaunchCommand() = 0;

    // The same look-up without making the caller wait: done gets the command later, on the
    // caller's thread, and is never called once context is destroyed. This implementation asks
    // aliimLaunchCommand() at once.
    virtual void lookUpAliimLaunchCommand(QObject* context, std::function<void(const QString&)> done);

    // Starts a program with one argument, passed verbatim (no shell). False when it cannot start.
    virtual bool startProgram(const QString& program, const QString& argument) = 0;

    // Opens an address with the system's default browser; one without a scheme opens as http.
    virtual bool openInDefaultBrowser(const QString& address) = 0;

    // Hands an aliim: link, byte for byte, to the chat client that launchCommand (the value
    // aliimLaunchCommand() gave) names. False when launchCommand is empty or the client cannot
    // be started; true says only that it was started, not that it accepted the link.
    virtual bool launchChat(const QString& link, const QString& launchCommand) = 0;
};

class RealDesktop final : public Desktop
{
public:
    void writeBrowserFeatureValues(const QString& executableName) override;
    QString aliimLaunchCommand() override;
    // Runs the look-up as a child process watched through context's event loop.
    void lookUpAliimLaunchCommand(QObject* context, std::function<void(const QString&)> done) override;
    bool startProgram(const QString& program, const QString& argument) override;
    bool openInDefaultBrowser(const QString& address) override;
    bool launchChat(const QString& link, const QString& launchCommand) override;
};

} // namespace pelvanto::platform
