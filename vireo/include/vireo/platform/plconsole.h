// The process's console: standard output and keys typed on standard input. Raw key mode is
// taken only when standard input is a terminal, and given back when the process ends.
#pragma once
#include <cstddef>

namespace vireo::platform {

void ConsolePutChar(char c);
void ConsoleWrite(const char* text, size_t length);
// Standard error: for the last words of a program that stops on a failed assertion.
void ConsoleWriteError(const char* text, size_t length);
// True when a key is waiting on standard input.
bool ConsoleKeyWaiting();
// The next key, or -1 when none is waiting (or standard input has ended).
int ConsoleReadKey();

} // namespace vireo::platform
