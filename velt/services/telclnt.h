// CTelnetClient: the terminal side of a telnet session: a telnet engine that announces a
// terminal type and window size, runs what the server sends through a vt100 screen, and
// sends the terminal's keys back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "services/telcap.h"
#include "vireo/core/socket.h"
#include "vireo/display/vtscreen.h"
#include "vireo/net/telnet.h"

class CTelnetClient : public CTelnet, public CTelnetHandler {
public:
    static constexpr int kReadSize = 1024;
    static constexpr int kIdleMs = 50;
    static constexpr uint32_t kBlinkMs = 700;
    // Key codes of the display's key queue for the cursor keys.
    static constexpr int kKeyUp = 0x4800;
    static constexpr int kKeyDown = 0x5000;
    static constexpr int kKeyRight = 0x4D00;
    static constexpr int kKeyLeft = 0x4B00;
    static constexpr int kKeyEnter = 13;

    // The oldest waiting key, or 0 when none waits.
    using KeySource = std::function<int()>;

    // The screen draws into sink (may be null); the cursor blinks only with a sink.
    CTelnetClient(int rows, int columns, CVtSink* sink, KeySource keys);

    void RegisterOptions() override;
    void Negotiate() override;
    void TerminalSideChanged(CTelnet* telnet, int option, bool enabled) override;
    void SubOption(CTelnet* telnet, int option, int length, const uint8_t* data) override;

    const char* TerminalType() const { return "vt100"; }
    // Starts the capture file (path, size limit; 0 keeps none). 0 when open or off.
    int OpenCapture(const char* path, long limit);
    // Raw mode sends Enter as CR alone; the engine then does no telnet processing either.
    void SetRaw(bool raw);

    // One received character through the emulation and into the capture file.
    void Feed(uint8_t c);
    // A text fed as if received.
    void Print(const char* format, ...) VIREO_PRINTF(2, 3);
    // One pass of the connected loop: everything received so far goes to the screen, then a
    // waiting key goes to the server, else it waits up to kIdleMs for data. 1 when the
    // connection is lost.
    int Session();
    // The key as the server gets it; 0 when sent, 1 when the connection failed.
    int SendKey(int key);

    CVtScreen& Screen() { return screen_; }

private:
    int Drain();
    void ShowCursor(bool shown);
    void Blink();

    CVtScreen screen_;
    CVtSink* sink_;
    KeySource keys_;
    CTelnetCapture capture_;
    bool raw_ = false;
    bool cursorShown_ = false;
    CTimer blink_{kBlinkMs};
};
