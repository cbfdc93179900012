// The terminal program: its one application object and the entry point.
#include "app/appterm.h"

static CDize theApp;

int main(int argc, char** argv) {
    theApp.SetExecArgs(argv);
    return AppMain(argc, argv);
}
