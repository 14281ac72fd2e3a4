/*
 * Sets attributes before QApplication exists, then runs the program with the build's
 * configuration.
 */
#include "app/shell/Program.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    pelvanto::app::PrepareApplication();
    QApplication application(argc, argv);
    return pelvanto::app::RunProgram(pelvanto::app::ProgramConfig::FromBuild());
}
