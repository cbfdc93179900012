/*
 * Serves a monochrome display to one remote viewer at a time over the RFB protocol and feeds the
 * viewer's keys back into the program. Step runs a state machine: listen, accept, version,
 * authentication, initialisation, then one message or idle poll per call; a handler that returns
 * non-zero sends it back to kReset, which keeps the listener. In a session, frame_ holds the
 * display as just read and shadow_ what was last sent, and their difference decides what an
 * incremental update carries. The socket pointers are guarded by lock_, so Close can drop them
 * between two socket calls, after which the handlers fail cleanly into a reset.
 */
#include "vireo/display/vncserver.h"

#include <algorithm>
#include <cstring>

#include "vireo/platform/pltime.h"

namespace rfb {

const uint8_t kChallenge[kChallengeSize] = {0, 1, 2,  3,  4,  5,  6,  7,
                                            8, 9, 10, 11, 12, 13, 14, 15};

namespace {

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Be32(const uint8_t* p) {
    // The first byte is widened before the shift, since as a plain int a value of 0x80 or more
    // would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
// Keeps only the low 16 bits of v, which lets Put32 pass its whole value for the lower half.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v >> 16);
    Put16(p + 2, v);
}

struct KeyRow {
    uint32_t symbol;
    int code;
};
// Several symbols may share a code: 10, 13 and 0xFF0D all give 13. A symbol that is not listed
// here gives no key unless KeyCode computes it.
constexpr KeyRow kKeys[] = {
    {9, 9},          {0xFF09, 9},      {10, 13},         {13, 13},         {0xFF0D, 13},
    {27, 27},        {0xFF1B, 27},     {0xFF51, 19200},  {0xFF52, 18432},  {0xFF53, 19712},
    {0xFF54, 20480},
};
// Here code is a bit of modifiers_, not a key code. Left and right keys have bits of their own, so
// releasing one does not cancel the other.
constexpr KeyRow kModifiers[] = {
    {0xFFE1, 4}, {0xFFE2, 8}, {0xFFE3, 1}, {0xFFE4, 2}, {0xFFE9, 16}, {0xFFEA, 32},
};

} // namespace

// The format is made of the defaults of PixelFormat. The constructor, Listen and Initialise share
// it, so what a new viewer is told matches what SendArea produces until the viewer picks another.
PixelFormat ServerFormat() {
    return PixelFormat{};
}

// Only the pixel width is checked, because PutPixel works in whole bytes. On refusal f is left
// untouched. Bytes 13 to 15 are padding and are not read.
bool ParsePixelFormat(const uint8_t b[16], PixelFormat& f) {
    if (b[0] != 8 && b[0] != 16 && b[0] != 32) return false;
    f.bitsPerPixel = b[0];
    f.depth = b[1];
    f.bigEndian = b[2] != 0;
    f.trueColour = b[3] != 0;
    f.redMax = Be16(b + 4);
    f.greenMax = Be16(b + 6);
    f.blueMax = Be16(b + 8);
    f.redShift = b[10];
    f.greenShift = b[11];
    f.blueShift = b[12];
    return true;
}

void WritePixelFormat(const PixelFormat& f, uint8_t b[16]) {
    // Clears the padding in bytes 13 to 15 too, which nothing below writes.
    memset(b, 0, 16);
    b[0] = static_cast<uint8_t>(f.bitsPerPixel);
    b[1] = static_cast<uint8_t>(f.depth);
    b[2] = f.bigEndian ? 1 : 0;
    b[3] = f.trueColour ? 1 : 0;
    Put16(b + 4, static_cast<uint32_t>(f.redMax));
    Put16(b + 6, static_cast<uint32_t>(f.greenMax));
    Put16(b + 8, static_cast<uint32_t>(f.blueMax));
    b[10] = static_cast<uint8_t>(f.redShift);
    b[11] = static_cast<uint8_t>(f.greenShift);
    b[12] = static_cast<uint8_t>(f.blueShift);
}

// Works out the two pixel values once per format, so that SendArea only has to choose between
// them. Ink is 0 and paper has each component at its maximum: with maxima 31, 63, 31 and shifts
// 11, 5, 0 paper is 0xF800 | 0x07E0 | 0x001F = 0xFFFF.
Pixels PixelsFor(const PixelFormat& f) {
    Pixels p;
    p.bytes = f.bitsPerPixel / 8;
    p.bigEndian = f.bigEndian;
    p.colourMap = !f.trueColour;
    if (p.colourMap) {
        // These indexes must agree with the two entries sent by SendColourMap.
        p.ink = 0; // colour 0 of the map, black
        p.paper = 1;
        return p;
    }
    // Shifts at or beyond the pixel's width would be undefined; such a component is left out.
    auto component = [&](int max, int shift) -> uint32_t {
        return shift >= 0 && shift < 32 ? static_cast<uint32_t>(max) << shift : 0u;
    };
    p.ink = 0;
    p.paper = component(f.redMax, f.redShift) | component(f.greenMax, f.greenShift) |
              component(f.blueMax, f.blueShift);
    // Drops component bits outside the pixel. Four-byte pixels are skipped because a shift by 32
    // would be undefined.
    if (p.bytes < 4) p.paper &= (1u << (8 * p.bytes)) - 1;
    return p;
}

void PutPixel(const Pixels& p, uint32_t value, uint8_t* out) {
    for (int i = 0; i < p.bytes; ++i) {
        // The value 0x1234 in two bytes is written as 12 34 for a big-endian viewer and as 34 12
        // otherwise.
        const int shift = p.bigEndian ? 8 * (p.bytes - 1 - i) : 8 * i;
        out[i] = static_cast<uint8_t>(value >> shift);
    }
}

// Gives the number of bytes after the type byte, and is meant to be asked twice for messages of
// variable length. With a null head it returns the fixed part to read first; with that part in
// hand it returns the whole body, fixed part included. An encodings message with 3 entries gives
// 3, then 15. The result is -1 for an unknown type or an overlong cut text.
long MessageBody(uint8_t type, const uint8_t* head) {
    switch (type) {
    case kSetPixelFormat:
        return 3 + 16;
    case kSetEncodings:
        return head == nullptr ? 3 : 3 + 4L * Be16(head + 1);
    case kUpdateRequest:
        return 9;
    case kKeyEvent:
        return 7;
    case kPointerEvent:
        return 5;
    case kCutText:
        if (head == nullptr) return 7;
        // Tested before the cast and the addition, so the length that follows is bounded by
        // kMaxCutText.
        if (Be32(head + 3) > kMaxCutText) return -1;
        return 7 + static_cast<long>(Be32(head + 3));
    default:
        return -1;
    }
}

int KeyCode(uint32_t symbol) {
    if (symbol >= '0' && symbol <= '9') return static_cast<int>(symbol);
    // Nine consecutive symbols map to codes 256 apart: 0xFFC0 gives 15104 + 2 * 256 = 15616.
    if (symbol >= 0xFFBE && symbol <= 0xFFC6) return 15104 + 256 * static_cast<int>(symbol - 0xFFBE);
    for (const KeyRow& row : kKeys)
        if (row.symbol == symbol) return row.code;
    return 0;
}

int ModifierBit(uint32_t symbol) {
    for (const KeyRow& row : kModifiers)
        if (row.symbol == symbol) return row.code;
    return 0;
}

// Finds the smallest rectangle that holds each differing byte. Bounds are inclusive, and columns
// count bytes, that is, groups of eight pixels. If row 3 differs at byte 5 and row 10 at byte 2,
// the area is rows 3 to 10, columns 2 to 5. When nothing differs the result is false and a is not
// written.
bool ChangedArea(const uint8_t* frame, const uint8_t* shadow, int rowBytes, int rows, Area& a) {
    bool any = false;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* f = frame + static_cast<size_t>(r) * rowBytes;
        const uint8_t* s = shadow + static_cast<size_t>(r) * rowBytes;
        if (memcmp(f, s, static_cast<size_t>(rowBytes)) == 0) continue;
        // The scans below need no bounds check: memcmp has just shown that some byte in the row
        // differs, and both stop there at the latest.
        int c0 = 0, c1 = rowBytes - 1;
        while (f[c0] == s[c0]) ++c0;
        while (f[c1] == s[c1]) --c1;
        if (!any) {
            a = Area{r, r, c0, c1};
            any = true;
        } else {
            a.row1 = r;
            a.col0 = std::min(a.col0, c0);
            a.col1 = std::max(a.col1, c1);
        }
    }
    return any;
}

} // namespace rfb

namespace {

constexpr uint8_t kUpdateType = 0;
constexpr uint8_t kColourMapType = 1;
constexpr uint32_t kSecurityVnc = 2;
constexpr size_t kMaxName = 127;
constexpr int kAcceptStepMs = 100;

// The character a reader would hand over for a typed badge symbol, or 0 when a reader could
// not read it: digits, and the hexadecimal letters as the ':'..'?' that readers send for them.
char BadgeCharacter(uint32_t symbol) {
    if (symbol >= '0' && symbol <= '9') return static_cast<char>(symbol);
    // Both cases give the same character: 'C' and 'c' become ':' + 2, which is '<'.
    if (symbol >= 'A' && symbol <= 'F') return static_cast<char>(':' + (symbol - 'A'));
    if (symbol >= 'a' && symbol <= 'f') return static_cast<char>(':' + (symbol - 'a'));
    return 0;
}

} // namespace

// The display's size is read once, here, and both buffers are sized from it; a later change of
// size is not followed. settings_.name is cut to kMaxName bytes before Initialise sends it.
CVNCServer::CVNCServer(const VncSettings& settings, CGraphics& display, VncHooks& hooks)
    : settings_(settings), display_(display), hooks_(hooks) {
    SetClass("CVNCServer");
    SetName("CVNCServer");
    width_ = display_.GetWidth();
    height_ = display_.GetHeight();
    rowBytes_ = width_ / 8;
    frame_.assign(display_.MonoFrameBytes(), 0);
    shadow_.assign(frame_.size(), 0);
    pixels_ = rfb::PixelsFor(rfb::ServerFormat());
    if (settings_.name.size() > kMaxName) settings_.name.resize(kMaxName);
}

CVNCServer::~CVNCServer() {
    DropSockets();
}

void CVNCServer::Close() {
    DropSockets();
}

// Waits for a socket call in progress, since those hold the same lock. Stepping again afterwards
// passes through kReset and opens a new listener, so the caller has to stop stepping first.
void CVNCServer::DropSockets() {
    std::lock_guard<std::mutex> guard(lock_);
    session_.reset();
    listener_.reset();
}

// Performs one action of the current state and returns the state reached. A handler returns 0 to
// go on, whether or not it changed state_, and non-zero to give up the viewer.
int CVNCServer::Step() {
    int result = 0;
    switch (state_) {
    case kReset:
        result = Listen();
        break;
    case kListening:
        result = Accept();
        break;
    case kVersion:
        result = Version();
        break;
    case kAuth:
        result = Authenticate();
        break;
    case kInit:
        result = Initialise();
        break;
    default:
        result = Session();
        break;
    }
    if (result != 0 && state_ != kReset) {
        LogInfo("Reset from state %d", state_);
        state_ = kReset;
        // The viewer sees the connection close at once, not at the next step.
        std::lock_guard<std::mutex> guard(lock_);
        session_.reset();
    }
    return state_;
}

// Clears what belonged to the previous viewer, then makes sure there is a listener. It returns 0
// even on failure: state_ stays kReset, so the next Step simply tries again.
int CVNCServer::Listen() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        session_.reset();
    }
    updatePending_ = false;
    modifiers_ = 0;
    badge_.clear();
    badgeTyping_ = false;
    pixels_ = rfb::PixelsFor(rfb::ServerFormat());
    // Zero bytes stand for blank paper, so until an update is sent the viewer is taken to show an
    // empty screen.
    shadow_.assign(shadow_.size(), 0);
    // The listener outlives the sessions: the viewer that waited in its backlog is taken next.
    if (listener_) {
        state_ = kListening;
        return 0;
    }
    // Built in a local variable, so that listener_ only ever receives a socket that is bound and
    // listening; a failed one is destroyed on return.
    auto listener = std::make_unique<CSocket>("TCP");
    SocketAddress address{};
    const bool bound =
        settings_.address.empty()
            ? listener->Bind(settings_.port, true) == 0
            : MakeAddress(settings_.address.c_str(), settings_.port, &address) == 0 &&
                  listener->Bind(address, true) == 0;
    if (!bound || listener->Listen(1) != 0) {
        // Said once per outage; tried again after a pause rather than at once.
        if (!bindLogged_) LogWarning("Cannot listen on port %d", settings_.port);
        bindLogged_ = true;
        vireo::platform::SleepMs(static_cast<uint32_t>(settings_.retryMs));
        return 0;
    }
    bindLogged_ = false;
    SocketAddress local{};
    // The socket is asked for its real port, which may differ from the configured one; if that
    // fails, the configured port is reported.
    int port = settings_.port;
    if (listener->GetSockName(&local) == 0) port = local.port;
    {
        std::lock_guard<std::mutex> guard(lock_);
        listener_ = std::move(listener);
    }
    boundPort_ = port;
    LogNotice("%11.11s listen on port %d", rfb::kVersion, port);
    state_ = kListening;
    return 0;
}

int CVNCServer::Accept() {
    SocketAddress peer{};
    CSocket* accepted = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!listener_) return 1;
        // Short steps, so a stop of the program never waits for a viewer to come.
        accepted = listener_->Accept(&peer, kAcceptStepMs);
    }
    // Nobody came within this step; state_ stays kListening and the next Step waits again.
    if (accepted == nullptr) return 0;
    char text[32] = "";
    int port = 0;
    AddressToText(peer, text, sizeof text, &port);
    LogNotice("Connected with %s:%d", text, port);
    // The send time-out stays for the whole session, whereas Session and Receive each set the
    // receive time-out anew.
    accepted->SetSendTimeout(settings_.handshakeMs);
    accepted->SetReceiveTimeout(settings_.handshakeMs);
    accepted->SetKeepAlive(1);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // From here session_ owns the accepted socket.
        session_.reset(accepted);
    }
    // In RFB the server speaks first; the viewer answers with its own version.
    if (Send(rfb::kVersion, rfb::kVersionSize) != 0) return 1;
    state_ = kVersion;
    return 0;
}

int CVNCServer::Version() {
    // The additional zero byte ends the text for the log, whatever the viewer sent.
    char version[rfb::kVersionSize + 1] = {};
    if (Receive(version, rfb::kVersionSize) != 0) return 1;
    LogNotice("Client %11.11s", version);
    if (memcmp(version, rfb::kVersion, rfb::kVersionSize) != 0) {
        LogWarning("Unsupported version");
        return 1;
    }
    // Security type and challenge go out together, as no answer is awaited between them.
    uint8_t out[4 + rfb::kChallengeSize];
    rfb::Put32(out, kSecurityVnc);
    memcpy(out + 4, rfb::kChallenge, rfb::kChallengeSize);
    if (Send(out, sizeof out) != 0) return 1;
    state_ = kAuth;
    return 0;
}

int CVNCServer::Authenticate() {
    // The whole answer within the handshake's time-out, however the stream cuts it; a viewer
    // that stays silent is dropped rather than held on to.
    uint8_t response[rfb::kChallengeSize];
    if (Receive(response, sizeof response) != 0) return 1;
    // The hooks decide on the answer. After a refusal the return value makes Step close the
    // connection.
    if (!hooks_.CheckResponse(response)) {
        LogNotice("Access denied");
        hooks_.RefusedLogin();
        return 1;
    }
    uint8_t ok[4] = {0, 0, 0, 0};
    if (Send(ok, sizeof ok) != 0) return 1;
    state_ = kInit;
    return 0;
}

int CVNCServer::Initialise() {
    // The viewer's wish to share must be taken off the stream, or it would be read as the next
    // message type. Its value changes nothing, as there is only one session.
    uint8_t shared = 0;
    if (Receive(&shared, 1) != 0) return 1;
    // 24 fixed bytes precede the name: width 2, height 2, pixel format 16, name length 4. The name
    // has no terminating zero.
    std::vector<uint8_t> out(24 + settings_.name.size());
    rfb::Put16(out.data(), static_cast<uint32_t>(width_));
    rfb::Put16(out.data() + 2, static_cast<uint32_t>(height_));
    rfb::WritePixelFormat(rfb::ServerFormat(), out.data() + 4);
    rfb::Put32(out.data() + 20, static_cast<uint32_t>(settings_.name.size()));
    memcpy(out.data() + 24, settings_.name.data(), settings_.name.size());
    // No colour map follows unasked: viewers that set their own format take any message
    // they did not expect as a broken stream.
    if (Send(out.data(), out.size()) != 0) return 1;
    state_ = kSession;
    return 0;
}

// Waits up to pollMs for the type byte of a message. The lock is released before the message is
// handled, because Send and Receive take it again themselves.
int CVNCServer::Session() {
    uint8_t type = 0;
    int got;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!session_) return 1;
        session_->SetReceiveTimeout(settings_.pollMs);
        got = session_->Recv(&type, 1, settings_.pollMs);
    }
    if (got < 0) return 1;
    // Quiet moments are used to push changes. updatePending_ stays set after a send, so this goes
    // on until a full request or a reset clears it.
    if (got == 0) return updatePending_ ? SendChanged() : 0;
    return Message(type);
}

int CVNCServer::Message(uint8_t type) {
    const long head = rfb::MessageBody(type, nullptr);
    if (head < 0) {
        // Its length is unknown, so the rest of the stream cannot be read any more.
        LogNotice("unsupported %x", type);
        return 1;
    }
    // Taken out before the common read, as its 19 bytes would not fit into body; the fixed parts
    // of the other messages take at most 9.
    if (type == rfb::kSetPixelFormat) return SetPixelFormat();
    uint8_t body[16];
    if (Receive(body, static_cast<size_t>(head)) != 0) return 1;
    switch (type) {
    case rfb::kSetEncodings:
    case rfb::kCutText: {
        // The fixed part has already been read, so only the rest is skipped: 2 encodings give 11 -
        // 3 = 8 bytes. The content has no effect, but must be consumed to reach the next message
        // type.
        const long whole = rfb::MessageBody(type, body);
        if (whole < 0) return 1;
        return SkipBytes(static_cast<uint32_t>(whole - head));
    }
    case rfb::kUpdateRequest:
        // Non-zero asks for changes only, zero for the full screen. The requested rectangle in the
        // following bytes is not looked at.
        updatePending_ = body[0] != 0;
        return body[0] != 0 ? SendChanged() : SendFull();
    case rfb::kKeyEvent:
        // The symbol follows the down flag and two bytes of padding.
        Key(body[0] != 0, rfb::Be32(body + 3));
        return 0;
    default: // pointer events: there is no pointer
        return 0;
    }
}

int CVNCServer::SkipBytes(uint32_t count) {
    uint8_t buffer[512];
    while (count > 0) {
        // Reads in pieces of the buffer's size: 1200 bytes go as 512, 512 and 176.
        const uint32_t n = std::min<uint32_t>(count, sizeof buffer);
        if (Receive(buffer, n) != 0) return 1;
        count -= n;
    }
    return 0;
}

int CVNCServer::SetPixelFormat() {
    uint8_t body[19];
    // The format proper starts after three bytes of padding.
    if (Receive(body, sizeof body) != 0) return 1;
    rfb::PixelFormat format;
    if (!rfb::ParsePixelFormat(body + 3, format)) {
        LogNotice("Pixel format of %d bits refused", body[3]);
        return 1;
    }
    pixels_ = rfb::PixelsFor(format);
    LogInfo("Viewer pixels: %d bits, %s", format.bitsPerPixel,
            format.trueColour ? "true colour" : "colour map");
    // A viewer that works with a map needs its two colours before the first pixels arrive.
    return pixels_.colourMap ? SendColourMap() : 0;
}

int CVNCServer::SendColourMap() {
    // Type, padding, first colour 0 and count 2 make up 6 bytes; then come two entries of three
    // 16-bit components, black and white.
    uint8_t out[6 + 12] = {kColourMapType, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0,
                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return Send(out, sizeof out);
}

// The order of the tests matters. Modifiers are followed on press and release, even while a badge
// is being typed; other releases are dropped. Badge typing then takes each further press, so
// neither the restart combination nor the key table sees it.
void CVNCServer::Key(bool down, uint32_t symbol) {
    if (const int bit = rfb::ModifierBit(symbol); bit != 0) {
        modifiers_ = down ? modifiers_ | bit : modifiers_ & ~bit;
        return;
    }
    if (!down) return;
    if (badgeTyping_) {
        BadgeKey(symbol);
        return;
    }
    if (symbol == '<' || symbol == '>') {
        badgeTyping_ = true;
        badge_.assign(1, static_cast<char>(symbol));
        return;
    }
    if (symbol == rfb::kDelete) {
        // Two separate tests, so that either key of each kind will do.
        if ((modifiers_ & rfb::kControlBits) != 0 && (modifiers_ & rfb::kAltBits) != 0) {
            LogNotice("Ctrl+Alt+Del: restart");
            hooks_.Restart();
        }
        return;
    }
    if (const int code = rfb::KeyCode(symbol); code != 0) display_.PushKey(code);
}

void CVNCServer::BadgeKey(uint32_t symbol) {
    if (symbol == 13 || symbol == 10 || symbol == 0xFF0D) {
        // A lone start character is not a badge and is dropped silently.
        if (badge_.size() > 1) {
            LogNotice("Badge %s", badge_.c_str());
            hooks_.Badge(badge_);
        }
        badge_.clear();
        badgeTyping_ = false;
        return;
    }
    // Only what a reader could read goes into a badge; anything else abandons the typing.
    if (const char c = BadgeCharacter(symbol); c != 0 && badge_.size() < kMaxBadge) {
        badge_ += c;
        return;
    }
    // Reached also when the badge is full: an overlong one is discarded whole rather than cut.
    badge_.clear();
    badgeTyping_ = false;
}

bool CVNCServer::ReadFrame() {
    // Areas are counted in bytes, so the width has to be a multiple of eight pixels. A false
    // result makes the callers send nothing and keep the session.
    if (rowBytes_ == 0 || width_ % 8 != 0) return false;
    return display_.GetMonoFrame(frame_.data(), frame_.size()) == 0;
}

// Sends the whole screen without comparing; SendArea brings shadow_ up to date on the way.
int CVNCServer::SendFull() {
    if (!ReadFrame()) return 0;
    return SendArea(rfb::Area{0, height_ - 1, 0, rowBytes_ - 1});
}

int CVNCServer::SendChanged() {
    if (!ReadFrame()) return 0;
    rfb::Area area;
    if (!rfb::ChangedArea(frame_.data(), shadow_.data(), rowBytes_, height_, area)) return 0;
    return SendArea(area);
}

// Expands one bit per pixel into the viewer's format and sends it as a single raw rectangle. Byte
// columns 2 to 5 become x = 16, w = 32. The caller must have filled frame_ through ReadFrame.
int CVNCServer::SendArea(const rfb::Area& a) {
    const int x = a.col0 * 8, w = (a.col1 - a.col0 + 1) * 8;
    const int y = a.row0, h = a.row1 - a.row0 + 1;
    const size_t pixelBytes = static_cast<size_t>(pixels_.bytes);
    // The whole update in one send: small pieces would wait for the viewer's acknowledgements.
    row_.resize(16 + static_cast<size_t>(w) * h * pixelBytes);
    uint8_t* header = row_.data();
    memset(header, 0, 16);
    header[0] = kUpdateType;
    header[3] = 1;
    rfb::Put16(header + 4, static_cast<uint32_t>(x));
    rfb::Put16(header + 6, static_cast<uint32_t>(y));
    rfb::Put16(header + 8, static_cast<uint32_t>(w));
    rfb::Put16(header + 10, static_cast<uint32_t>(h));
    rfb::Put32(header + 12, 0); // raw
    uint8_t* out = row_.data() + 16;
    for (int r = y; r < y + h; ++r) {
        const size_t start = static_cast<size_t>(r) * rowBytes_ + a.col0;
        for (int c = 0; c < w / 8; ++c) {
            const uint8_t byte = frame_[start + c];
            // Marked as sent before the send itself. Should that fail, the session is reset and
            // Listen clears shadow_ anyway.
            shadow_[start + c] = byte;
            // The highest bit is the leftmost pixel, and a set bit is ink.
            for (int bit = 7; bit >= 0; --bit, out += pixelBytes)
                rfb::PutPixel(pixels_, (byte >> bit) & 1 ? pixels_.ink : pixels_.paper, out);
        }
    }
    return Send(row_.data(), row_.size());
}

int CVNCServer::Send(const void* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    // Close may have dropped the session since the last call.
    if (!session_) return 1;
    return session_->SendExact(data, static_cast<int>(size));
}

int CVNCServer::Receive(void* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!session_) return 1;
    // RecvExact loops over short reads, each within the handshake's time-out.
    session_->SetReceiveTimeout(settings_.handshakeMs);
    return session_->RecvExact(data, static_cast<int>(size));
}
