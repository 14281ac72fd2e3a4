/*
 * Hands the arguments after the program name to RunCommandLine.
 */
#include "shopservice/CommandLine.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return pelvanto::shopservice::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc));
}
