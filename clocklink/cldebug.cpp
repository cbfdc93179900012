#include "cldebug.h"

#include <cstdarg>
#include <cstring>

#include "clsocket.h"

namespace {

// An employee record is the badge code, then 100 characters; its PIN lies 4 characters after
// the code. Shorter list records are badge codes and carry no PIN.
constexpr size_t kEmployeeTail = 100;
constexpr size_t kPinOffset = 4;
constexpr size_t kPinLength = 4;

void MaskFrom(std::string& text, size_t from, size_t length) {
    for (size_t i = from; i < text.size() && i < from + length; ++i)
        text[i] = '*';
}

} // namespace

void CLinkDebug::Start(const char* path) {
    Stop();
    if (path == nullptr || path[0] == '\0') return;
    file_ = std::fopen(path, "w");
    if (file_) Line("Start debug");
}

void CLinkDebug::Stop() {
    if (file_ == nullptr) return;
    Line("Stop debug");
    std::fclose(file_);
    file_ = nullptr;
}

void CLinkDebug::Line(const char* format, ...) {
    if (file_ == nullptr) return;
    char stamp[32];
    clsocket::LocalStamp(stamp, sizeof stamp);
    char message[1400];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fprintf(file_, "%s%s\n", stamp, message);
    std::fflush(file_);
}

std::string CLinkDebug::Printable(const char* data, size_t length) {
    std::string text(data, length);
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '.';
    }
    return text;
}

std::string CLinkDebug::MaskedCommand(const char* command) {
    std::string text = Printable(command, std::strlen(command));
    if (text.rfind("*W", 0) == 0) {
        // "*W" section ":" key ":" value: the value may be a password or a key.
        const size_t colon = text.find(':', 2);
        const size_t second = colon == std::string::npos ? colon : text.find(':', colon + 1);
        if (second != std::string::npos) MaskFrom(text, second + 1, text.size());
    } else if (text.rfind("*TK", 0) == 0) {
        // Key strokes through the monitor tunnel include its password.
        MaskFrom(text, 3, text.size());
    } else if ((text[0] == 'L' || text[0] == 'x') && text.size() - 1 >= kEmployeeTail) {
        const size_t code = text.size() - 1 - kEmployeeTail;
        MaskFrom(text, 1 + code + kPinOffset, kPinLength);
    }
    return text;
}

bool CLinkDebug::AnswerIsSecret(const char* command) {
    return std::strncmp(command, "*R", 2) == 0;
}
