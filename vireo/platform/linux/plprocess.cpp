// Process-wide set-up and the orderly-shutdown signals. SIGINT and SIGTERM are blocked in
// every thread and taken by one watcher thread with sigwait, so the handler may lock, log
// and post like any other code.
#include "vireo/platform/plprocess.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vireo::platform {

namespace {
void (*shutdownHandler)(int) = nullptr;

void* SignalWatcher(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) == 0 && shutdownHandler != nullptr) shutdownHandler(sig);
    }
    return nullptr;
}
} // namespace

void ProcessSetup() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                dup2(opened, fd);
                close(opened);
            }
        }
    }
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IONBF, 0);
}

void OnShutdownSignal(void (*handler)(int signal)) {
    static sigset_t set;
    shutdownHandler = handler;
    static bool watching = false;
    if (watching) return;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t watcher;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    watching = pthread_create(&watcher, &attr, SignalWatcher, &set) == 0;
    pthread_attr_destroy(&attr);
}

void ExitProcess(int code) {
    std::exit(code);
}

void QuickExit(int code) {
    _exit(code);
}

void ReExecute(char** argv) {
    // The shutdown signals are blocked in every thread and the mask survives exec: the new
    // run must start with them deliverable, as a fresh process does.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::fflush(stdout);
    execv("/proc/self/exe", argv);
}

void AbortProcess() {
    std::abort();
}

int LastError() {
    return errno;
}

void SetLastError(int error) {
    errno = error;
}

const char* ErrorText(int error) {
    // Past the table of messages (or negative) the text is the fixed "Unknown Error".
    const char* text = error < 0 ? nullptr : strerrordesc_np(error);
    return text != nullptr ? text : "Unknown Error";
}

} // namespace vireo::platform
