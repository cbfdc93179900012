// CVNCServer: the remote-control server, one RFB 3.3 viewer at a time, showing the display's
// one-bit frame and turning the viewer's keys into terminal keys, badge text and a restart.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"
#include "vireo/display/graph.h"

// The rules of the wire, apart from any socket so tests and the fuzz target reach them.
namespace rfb {

constexpr char kVersion[] = "RFB 003.003\n";
constexpr int kVersionSize = 12;
constexpr int kChallengeSize = 16;
// The fixed challenge: the stored password form is the answer to it.
extern const uint8_t kChallenge[kChallengeSize];

// A viewer's pixel format (the 16 bytes of its set-pixel-format message).
struct PixelFormat {
    int bitsPerPixel = 8;
    int depth = 6;
    bool bigEndian = false;
    bool trueColour = false;
    int redMax = 3, greenMax = 3, blueMax = 3;
    int redShift = 0, greenShift = 2, blueShift = 4;
};
// The server's own format, as the server initialisation announces it.
PixelFormat ServerFormat();
// Reads the 16 bytes; false for bits per pixel other than 8, 16 or 32.
bool ParsePixelFormat(const uint8_t bytes[16], PixelFormat& format);
void WritePixelFormat(const PixelFormat& format, uint8_t bytes[16]);

// How the two colours of the frame go to the viewer: the pixel values for ink (a set bit) and
// paper, and their width in bytes and byte order.
struct Pixels {
    uint32_t ink = 0;
    uint32_t paper = 1;
    int bytes = 1;
    bool bigEndian = false;
    // Whether the viewer needs the two-entry colour map (a format without true colour).
    bool colourMap = true;
};
// Ink black and paper white in the viewer's format.
Pixels PixelsFor(const PixelFormat& format);
// Puts one pixel value in its bytes at out.
void PutPixel(const Pixels& pixels, uint32_t value, uint8_t* out);

// The bytes that follow the type byte of a viewer's message, with those already read (head)
// when the length depends on them: 3 for set-encodings (padding, count) and 7 for cut text
// (padding, length). Returns -1 for an unknown type; for the two messages with a variable
// part it returns the size of the fixed head when head is null.
long MessageBody(uint8_t type, const uint8_t* head);
constexpr uint8_t kSetPixelFormat = 0, kSetEncodings = 2, kUpdateRequest = 3, kKeyEvent = 4,
                  kPointerEvent = 5, kCutText = 6;
// Cut text longer than this ends the session instead of being read.
constexpr uint32_t kMaxCutText = 1 << 20;

// The terminal key a key symbol gives (0: none); badge starts and modifiers give none.
int KeyCode(uint32_t symbol);
// Bits of the modifier a symbol is (0 when it is none).
int ModifierBit(uint32_t symbol);
constexpr int kControlBits = 1 | 2, kAltBits = 16 | 32;
constexpr uint32_t kDelete = 0xFFFF;

// The changed area of two frames of rows of rowBytes bytes: the rows and byte columns that
// hold every difference; false when the frames are equal.
struct Area {
    int row0 = 0, row1 = 0;   // rows row0..row1
    int col0 = 0, col1 = 0;   // byte columns col0..col1
};
bool ChangedArea(const uint8_t* frame, const uint8_t* shadow, int rowBytes, int rows, Area& area);

} // namespace rfb

// What the server asks of its owner: the password check, the badge, the restart, and the
// pause after a refused login.
class VncHooks {
public:
    virtual ~VncHooks() = default;
    // Whether the viewer's 16-byte answer to the fixed challenge is the stored one.
    virtual bool CheckResponse(const uint8_t response[rfb::kChallengeSize]) = 0;
    // Text typed after '<' or '>' and ended with Return (the direction character first).
    virtual void Badge(const std::string& text) = 0;
    // Control+Alt+Delete.
    virtual void Restart() = 0;
    // After "Access denied", before the connection is closed.
    virtual void RefusedLogin() = 0;
};

struct VncSettings {
    int port = 5900;
    // The address to listen on; empty for every interface.
    std::string address;
    // Waits of the handshake and sends (ms); the session's poll between messages.
    int handshakeMs = 10000;
    int pollMs = 300;
    // A listener that cannot be bound is tried again after this long.
    int retryMs = 1000;
    // The server initialisation's name (cut to 127 characters).
    std::string name;
};

class CVNCServer : public CBase {
public:
    enum State { kReset, kListening, kVersion, kAuth, kInit, kSession };
    static constexpr size_t kMaxBadge = 127;

    CVNCServer(const VncSettings& settings, CGraphics& display, VncHooks& hooks);
    ~CVNCServer() override;

    // One step of the state machine; the state after it. Every wait inside is bounded.
    int Step();
    int GetState() const { return state_; }
    // The port the listener took (the settings' port, or the one chosen for port 0).
    int GetBoundPort() const { return boundPort_.load(); }
    // Closes both sockets (from any thread); the next Step starts over.
    void Close();

private:
    // 0 to go on, nonzero to reset.
    int Listen();
    int Accept();
    int Version();
    int Authenticate();
    int Initialise();
    int Session();
    int Message(uint8_t type);
    int SetPixelFormat();
    int SkipBytes(uint32_t count);
    void Key(bool down, uint32_t symbol);
    void BadgeKey(uint32_t symbol);
    int SendColourMap();
    int SendFull();
    int SendChanged();
    int SendArea(const rfb::Area& area);
    bool ReadFrame();
    int Send(const void* data, size_t size);
    int Receive(void* data, size_t size);
    void DropSockets();

    VncSettings settings_;
    CGraphics& display_;
    VncHooks& hooks_;
    int state_ = kReset;
    std::atomic<int> boundPort_{0};
    bool bindLogged_ = false;
    // One lock over the sockets and every send: Close may come from another thread.
    std::mutex lock_;
    std::unique_ptr<CSocket> listener_;
    std::unique_ptr<CSocket> session_;
    bool updatePending_ = false;
    int modifiers_ = 0;
    std::string badge_;
    bool badgeTyping_ = false;
    rfb::Pixels pixels_;
    int width_ = 0, height_ = 0, rowBytes_ = 0;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> shadow_;
    std::vector<uint8_t> row_; // the update being sent
};
