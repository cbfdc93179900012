// CLinkDebug: the library's optional debug file, one time-stamped line per event, flushed at
// once; Masked/Printable prepare wire texts for it so no secret or control byte reaches it.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "vireo/core/base.h"

class CLinkDebug {
public:
    CLinkDebug() = default;
    ~CLinkDebug() { Stop(); }
    CLinkDebug(const CLinkDebug&) = delete;
    CLinkDebug& operator=(const CLinkDebug&) = delete;

    // Opens path for writing (truncated); a file already open is closed first.
    void Start(const char* path);
    void Stop();
    bool IsOpen() const { return file_ != nullptr; }
    void Line(const char* format, ...) VIREO_PRINTF(2, 3);

    // The wire bytes as one line of text: control bytes become '.'.
    static std::string Printable(const char* data, size_t length);
    // A command text with what may be a secret replaced by '*': setting values, the PIN of an
    // employee record and monitor key strokes.
    static std::string MaskedCommand(const char* command);
    // True when the answer to command may carry a setting's value.
    static bool AnswerIsSecret(const char* command);

private:
    std::FILE* file_ = nullptr;
};
