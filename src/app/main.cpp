#include "app/shell/Program.h"
#include "platform/Desktop.h"
#include "platform/NetworkStatus.h"
#include "platform/SystemClock.h"
#include "ui/MainWindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The browser boxes share GPU contexts with the window; this must precede the application.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication::setApplicationName(QStringLiteral("Pelvanto"));
    QApplication::setOrganizationName(QStringLiteral("Pelvanto"));
    QApplication application(argc, argv);

    pelvanto::platform::RealSystemClock clock;
    pelvanto::platform::RealNetworkStatus network;
    pelvanto::platform::RealDesktop desktop;
    pelvanto::app::Program program({clock, network, desktop}, pelvanto::app::ProgramConfig::FromBuild());
    if (!program.start())
        return 0;
    program.window().show();
    return application.exec();
}
