#include "services/telclnt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct KeyText {
    int key;
    const char* text;
};

// The texts a vt100 sends for the keys that have no character of their own.
constexpr KeyText kVt100Keys[] = {
    {CTelnetClient::kKeyUp, "\x1b[A"},
    {CTelnetClient::kKeyDown, "\x1b[B"},
    {CTelnetClient::kKeyRight, "\x1b[C"},
    {CTelnetClient::kKeyLeft, "\x1b[D"},
};

const char* MappedKey(int key) {
    for (const KeyText& k : kVt100Keys)
        if (k.key == key) return k.text;
    return nullptr;
}

} // namespace

CTelnetClient::CTelnetClient(int rows, int columns, CVtSink* sink, KeySource keys)
    : screen_(rows, columns, sink), sink_(sink), keys_(std::move(keys)) {
    SetClass("CTelnetClient");
    blink_.Start();
}

void CTelnetClient::RegisterOptions() {
    CTelnet::RegisterOptions();
    RegisterOption(telnet::kTtype, this);
    RegisterOption(telnet::kNaws, this);
}

// A client offers its type and size; it does not echo, so it asks nothing of the server.
void CTelnetClient::Negotiate() {
    Will(telnet::kTtype, true);
    Will(telnet::kNaws, true);
}

void CTelnetClient::TerminalSideChanged(CTelnet*, int option, bool enabled) {
    if (option != telnet::kNaws || !enabled) return;
    const uint8_t size[4] = {
        static_cast<uint8_t>(screen_.Columns() >> 8), static_cast<uint8_t>(screen_.Columns()),
        static_cast<uint8_t>(screen_.Rows() >> 8), static_cast<uint8_t>(screen_.Rows())};
    SendSubNegotiation(telnet::kNaws, size, 4);
}

void CTelnetClient::SubOption(CTelnet*, int option, int length, const uint8_t* data) {
    if (option != telnet::kTtype || length < 1 || data[0] != telnet::kSend) return;
    uint8_t answer[16];
    answer[0] = telnet::kIs;
    const size_t typeLength = strlen(TerminalType());
    memcpy(answer + 1, TerminalType(), typeLength);
    SendSubNegotiation(telnet::kTtype, answer, static_cast<int>(typeLength + 1));
}

int CTelnetClient::OpenCapture(const char* path, long limit) {
    if (capture_.Open(path, limit) == 0) return 0;
    SysError(path);
    return 1;
}

void CTelnetClient::SetRaw(bool raw) {
    raw_ = raw;
    SetRawMode(raw);
}

void CTelnetClient::ShowCursor(bool shown) {
    if (sink_ == nullptr) return;
    const int row = screen_.CursorRow();
    const int column = screen_.CursorColumn();
    const uint16_t cell = screen_.Cell(row, column);
    const int attributes = cell >> 8;
    sink_->DrawCell(row, column, static_cast<uint8_t>(cell),
                    shown ? attributes ^ CVtScreen::kReverse : attributes);
}

void CTelnetClient::Blink() {
    if (sink_ == nullptr || !blink_.Expired()) return;
    blink_.Start();
    cursorShown_ = !cursorShown_;
    ShowCursor(cursorShown_);
}

void CTelnetClient::Feed(uint8_t c) {
    capture_.Append(c);
    if (cursorShown_) ShowCursor(false);
    screen_.Feed(c);
    if (cursorShown_) ShowCursor(true);
}

void CTelnetClient::Print(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    for (const char* p = text; *p != 0; ++p)
        Feed(static_cast<uint8_t>(*p));
}

int CTelnetClient::SendKey(int key) {
    // Enter goes as LF, which the engine's translation sends as CR LF; raw mode sends CR.
    if (key == kKeyEnter && !raw_) key = '\n';
    if (const char* text = MappedKey(key)) {
        if (Write(text, static_cast<int>(strlen(text))) < 0) return 1;
    } else if (PutChar(static_cast<uint8_t>(key)) != 0) {
        return 1;
    }
    return Flush();
}

// Feeds everything received so far; 1 when the connection is lost, after feeding what came
// before the loss.
int CTelnetClient::Drain() {
    uint8_t buffer[kReadSize];
    for (;;) {
        // Read polls only when nothing waits, so after a failure it still hands over what the
        // failing poll had decoded.
        const int n = Read(buffer, kReadSize);
        if (n < 0) {
            while (Waiting() > 0)
                for (int i = 0, got = Read(buffer, kReadSize); i < got; ++i)
                    Feed(buffer[i]);
            return 1;
        }
        if (n == 0) return 0;
        for (int i = 0; i < n; ++i)
            Feed(buffer[i]);
    }
}

int CTelnetClient::Session() {
    Blink();
    if (Drain() != 0) return 1;
    const int key = keys_ ? keys_() : 0;
    if (key != 0) return SendKey(key);
    // No key: wait for data, returning as soon as some comes.
    const bool lost = Poll(kIdleMs) < 0;
    return Drain() != 0 || lost ? 1 : 0;
}
