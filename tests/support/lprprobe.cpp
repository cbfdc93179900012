// Prints one file through the terminal's LPR client, for peer tests:
//   lpr_probe PORT QUEUE FILE [addcr] [ff] [jobs=N]
// "jobs=N" spends N job numbers first. Prints "RESULT n" with Print's result.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "vireo/net/lpr.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    CLpr lpr;
    lpr.SetHost("127.0.0.1");
    lpr.SetPort(atoi(argv[1]));
    lpr.SetQueue(argv[2]);
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "addcr") lpr.SetAddCr(true);
        if (option == "ff") lpr.SetFormFeed(true);
        if (option.rfind("jobs=", 0) == 0)
            for (int n = atoi(option.c_str() + 5); n > 0; --n)
                CLpr::NextJob();
    }
    std::printf("RESULT %d\n", lpr.Print(argv[3]));
    return 0;
}
