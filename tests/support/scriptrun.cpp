// Runs one script file with the terminal's general and network commands in the current
// directory, then prints the named variables as NAME=value lines: the script commands that
// talk to the world, driven by tests against real peers.
#include <cstdio>
#include <string>

#include "core/vars.h"
#include "script/scrcmd.h"
#include "script/script.h"
#include "services/scrnet.h"
#include "vireo/core/debug.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: script_run FILE [VARIABLE...]\n");
        return 2;
    }
    gDebug = new CDebug("script");
    gDebug->SetLevel(kLevelInfo);
    // The log goes to a file the test reads, the variables to standard output.
    gDebug->SetFile("script_run.log");
    RegisterGeneralCommands();
    RegisterNetCommands();
    CScript script("");
    const int result = script.Run(argv[1]);
    for (int i = 2; i < argc; ++i) {
        std::string value;
        gVars->Get(argv[i], value);
        std::printf("%s=%s\n", argv[i], value.c_str());
    }
    return result == 0 ? 0 : 1;
}
