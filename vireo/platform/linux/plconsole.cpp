// Console keys. Raw mode (no echo, no line buffering) is set only when standard input is a
// terminal, and the saved mode is restored at exit, so a crash of the program does not leave
// the operator's shell unusable more than necessary.
#include "vireo/platform/plconsole.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vireo::platform {

namespace {
std::once_flag rawOnce;
termios savedMode;
bool rawSet = false;

void RestoreMode() {
    if (rawSet) tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

void EnsureRaw() {
    std::call_once(rawOnce, [] {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedMode) != 0) return;
        termios raw = savedMode;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
            rawSet = true;
            std::atexit(RestoreMode);
        }
    });
}
} // namespace

void ConsolePutChar(char c) {
    ConsoleWrite(&c, 1);
}

namespace {
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n <= 0) return; // the output leads nowhere: the text is lost
        text += n;
        length -= static_cast<size_t>(n);
    }
}
} // namespace

void ConsoleWrite(const char* text, size_t length) {
    WriteAll(STDOUT_FILENO, text, length);
}

void ConsoleWriteError(const char* text, size_t length) {
    WriteAll(STDERR_FILENO, text, length);
}

bool ConsoleKeyWaiting() {
    EnsureRaw();
    pollfd p{STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

int ConsoleReadKey() {
    if (!ConsoleKeyWaiting()) return -1;
    unsigned char c;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
}

} // namespace vireo::platform
