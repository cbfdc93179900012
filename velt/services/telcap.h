// CTelnetCapture: the trace file of what a telnet server sent ("telnet.in"), off unless a
// size is set, and never longer than that size.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vireo/platform/plfile.h"

class CTelnetCapture {
public:
    // Starts the file afresh; a limit of 0 (or less) keeps no file. 0 when open or off, 1 when
    // it cannot be opened (errno kept for the caller's SysError).
    int Open(const char* path, long limit);
    void Append(uint8_t byte) { Append(&byte, 1); }
    void Append(const uint8_t* data, size_t length);
    bool IsOpen() const { return file_.IsOpen(); }

private:
    vireo::platform::OsFile file_;
    long limit_ = 0;
    long written_ = 0;
};
