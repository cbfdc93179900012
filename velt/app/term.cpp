// The terminal program: its one application object and the entry point.
#include "app/appterm.h"
#include "app/termargs.h"

static CDize theApp;

int main(int argc, char** argv) {
    const int done = TakeStartOptions(argc, argv, theApp.GetFullName());
    if (done >= 0) return done;
    theApp.SetExecArgs(argv);
    return AppMain(argc, argv);
}
