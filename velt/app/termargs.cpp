/*
 * Deals with a leading option word before the terminal starts and hands back an argument list that
 * looks as if the option had never been there. For --dir, TakeStartOptions asks DirectoryFault
 * first and changes the process's directory only when that finds nothing wrong, so relative file
 * names resolve there from then on.
 */
#include "app/termargs.h"

#include <cstdio>
#include <cstring>

#include "vireo/platform/pldir.h"
#include "vireo/platform/plprocess.h"

namespace {

namespace pl = vireo::platform;

const char kHelp[] =
    "usage: term [--dir DIRECTORY] [WORDS...]\n"
    "       term --help | --version\n"
    "Runs the terminal in DIRECTORY (default: the current directory), which holds its\n"
    "config.ini, data files and scripts; a missing config.ini is written with the defaults.\n"
    "  --dir DIRECTORY  the terminal directory (must exist, readable and writable)\n"
    "  --help           this text\n"
    "  --version        the terminal's name and version\n"
    "Environment: VELT_DISPLAY=none runs without a window; VELT_SUPERVISED=1 leaves a reload\n"
    "to the supervisor (exit code 3) instead of running the program again.\n";

// Why dir cannot be the terminal directory, or nullptr when it can.
const char* DirectoryFault(const char* dir) {
    // Caught first, so that the message names the real cause instead of a system error.
    if (dir[0] == '\0') return "empty name";
    if (pl::GetPathKind(dir) == pl::PathKind::kMissing) return pl::ErrorText(pl::LastError());
    if (pl::GetPathKind(dir) != pl::PathKind::kDirectory) return "not a directory";
    if (!pl::CanAccess(dir, false) || !pl::CanAccess(dir, true))
        return "not readable and writable by this user";
    return nullptr;
}

} // namespace

// Only argv[1] is examined: in "term --dir /data --help" the last word is passed on to the
// terminal.
int TakeStartOptions(int& argc, char**& argv, const char* fullName) {
    if (argc < 2) return -1;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", fullName);
        return 0;
    }
    if (std::strcmp(argv[1], "--dir") != 0) return -1;
    // A missing word ends with 2, an unusable directory with 1.
    if (argc < 3) {
        std::fputs("term: --dir needs the terminal directory\n", stderr);
        return 2;
    }
    const char* dir = argv[2];
    const char* fault = DirectoryFault(dir);
    if (fault == nullptr && pl::ChangeDirectory(dir) != 0) fault = pl::ErrorText(pl::LastError());
    if (fault != nullptr) {
        std::fprintf(stderr, "term: cannot use the terminal directory \"%s\": %s\n", dir, fault);
        return 1;
    }
    // The reload runs the program again in this directory with the words that follow.
    argv[2] = argv[0];
    // "term --dir /data a" arrives with argc 4 and leaves as "term a" with argc 2.
    argv += 2;
    argc -= 2;
    return -1;
}
