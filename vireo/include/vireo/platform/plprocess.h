// The process as a whole: start-up hygiene, orderly-shutdown signals, exit and abort.
#pragma once

namespace vireo::platform {

// Reopens descriptors 0-2 on /dev/null when closed, ignores SIGPIPE and makes standard
// output unbuffered. Called once at the start of main, before any thread exists.
void ProcessSetup();

// Calls handler (on a thread of its own, never inside a signal handler) each time the
// process is asked to stop with SIGINT or SIGTERM. Must be called before other threads start
// so that they inherit the blocked signals.
void OnShutdownSignal(void (*handler)(int signal));

[[noreturn]] void ExitProcess(int code);
// Ends the process at once, from any thread, running no destructors (an operator's stop).
[[noreturn]] void QuickExit(int code);
// Replaces the process with a fresh run of the same program and arguments (a reload). Returns
// only when that fails.
void ReExecute(char** argv);
[[noreturn]] void AbortProcess();

// errno of the calling thread and its standard text ("Unknown Error" when out of the table).
int LastError();
// Puts back an error number saved before a clean-up, so the report names the call that failed.
void SetLastError(int error);
const char* ErrorText(int error);

} // namespace vireo::platform
