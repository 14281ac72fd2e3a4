/*
 * Finishes PrepareApplication before QApplication is constructed, then returns RunProgram's result
 * as the exit status.
 */
#include "shell/Program.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    pelvanto::shell::PrepareApplication();
    QApplication application(argc, argv);
    return pelvanto::shell::RunProgram(pelvanto::shell::ProgramConfig::FromBuild());
}
