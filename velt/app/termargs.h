// The options term reads before anything starts: --help, --version and --dir DIR. They come
// first on the command line; every other word is the terminal's own command line, passed on.
#pragma once

// Reads the leading options of argv and removes them (argc and argv then hold the rest,
// argv[0] first). Returns -1 to go on and start the terminal, or the exit code after the
// help, the version or a message on the standard error (a directory that cannot be used).
int TakeStartOptions(int& argc, char**& argv, const char* fullName);
