/*
 * Lets one remote client at a time write into the display's memory and passes badges and keys back
 * to it. Serve repeats ServeOne, which opens the listener if needed, waits for a permitted peer
 * and runs Session until the connection fails or a stop is asked for. Session alternates between
 * sending input and polling for a one-byte command, which Command completes by reading its
 * arguments. Display bytes reach the screen through PutByte, after a bounds check where the client
 * chooses the position.
 */
#include "vireo/display/vovserver.h"

#include <algorithm>
#include <vector>

#include "vireo/display/gaic.h"
#include "vireo/display/gmemory.h"
#include "vireo/display/graph.h"

namespace vovwire {

// Subtracts instead of adding, so large values cannot overflow the sum. A position equal to
// kPageBytes passes only with length 0.
bool InBounds(long position, long length) {
    return position >= 0 && length >= 0 && position <= vov::kPageBytes &&
           length <= vov::kPageBytes - position;
}

} // namespace vovwire

namespace {
constexpr size_t kPiece = 1024;
constexpr uint8_t kInk = 0, kPaper = 7; // colours whose bits are 1 and 0
} // namespace

// stop must hold a callable function, since it is called without a test.
CVovServer::CVovServer(const VovServerSettings& settings, CGraphics& display, StopCheck stop)
    : settings_(settings), display_(display), stop_(std::move(stop)) {
    SetClass("CVovServer");
    SetName("CVovServer");
}

CVovServer::~CVovServer() = default;

int CVovServer::Open() {
    listener_ = std::make_unique<CSocket>("TCP");
    SocketAddress address{};
    // Without a named host nothing outside this machine may write the display.
    const char* host = settings_.peer.empty() ? "127.0.0.1" : "0.0.0.0";
    if (MakeAddress(host, settings_.port, &address) != 0 || listener_->Bind(address) != 0 ||
        listener_->Listen(1) != 0) {
        LogError("VOV server: port %d cannot be bound", settings_.port);
        // Dropped so that a later ServeOne opens afresh instead of accepting on a socket that is
        // not listening.
        listener_.reset();
        return 1;
    }
    SocketAddress local{};
    boundPort_ = listener_->GetSockName(&local) == 0 ? local.port : settings_.port;
    return 0;
}

// With a peer named, Open listens on every interface and this comparison does the selection. Only
// the IP counts, not the port. A name that MakeAddress cannot turn into an address refuses
// everybody.
bool CVovServer::PeerAllowed(const SocketAddress& peer) {
    if (settings_.peer.empty()) return true; // loopback listener
    SocketAddress allowed{};
    return MakeAddress(settings_.peer.c_str(), 0, &allowed) == 0 && allowed.ip == peer.ip;
}

// Returns only when ServeOne reports a stop or a listener that could not be opened; a lost client
// just leads to the next wait.
void CVovServer::Serve(const BadgeSource& badges) {
    badges_ = badges;
    while (ServeOne() == 0) {
    }
}

int CVovServer::ServeOne() {
    if (!listener_ && Open() != 0) return 1;
    display_.Clear();
    display_.SetCursor(0, 0);
    display_.Print("VOV Server vov 1.0 ready\n");
    display_.Print("Waiting on port %d\n", boundPort_);
    SocketAddress peer{};
    while (!session_) {
        if (stop_()) return 1;
        // Waits at most acceptMs, so stop_ is asked again regularly.
        CSocket* accepted = listener_->Accept(&peer, settings_.acceptMs);
        if (accepted == nullptr) continue;
        if (!PeerAllowed(peer)) {
            LogWarning("VOV: %s refused", AddressToText(peer).c_str());
            // Not yet handed to session_, so the refused socket has to be deleted here.
            delete accepted;
            continue;
        }
        session_.reset(accepted);
    }
    display_.Print("VOV: Connected with %s:%d\n", AddressToText(peer).c_str(), peer.port);
    session_->SetSendTimeout(settings_.sendMs);
    session_->SetReceiveTimeout(settings_.ioMs);
    Session();
    // Must be empty again, or the next ServeOne would skip its accept loop and go on with the old
    // connection.
    session_.reset();
    return stop_() ? 1 : 0;
}

// Each round sends at most one badge and one key, then waits up to pollMs for a command, which
// bounds the delay of further input. Returns 1 when the connection fails or a command ends it, 0
// on a stop.
int CVovServer::Session() {
    while (!stop_()) {
        std::string badge;
        if (badges_ && badges_(badge)) {
            // The length travels in a single byte, so a longer badge is cut to 255 characters.
            const size_t n = std::min<size_t>(badge.size(), 255);
            std::vector<uint8_t> frame = {vov::kServerBadge, static_cast<uint8_t>(n)};
            frame.insert(frame.end(), badge.begin(), badge.begin() + static_cast<long>(n));
            LogNotice("Bagde %s", badge.c_str());
            if (session_->SendExact(frame.data(), static_cast<int>(frame.size())) != 0) return 1;
        }
        if (const int key = display_.TakeKey(); key != 0) {
            // Low byte first: key 15104, or 0x3B00, is sent as 00 3B after the type.
            const uint8_t frame[3] = {vov::kServerKey, static_cast<uint8_t>(key),
                                      static_cast<uint8_t>(key >> 8)};
            if (session_->SendExact(frame, sizeof frame) != 0) return 1;
        }
        uint8_t command = 0;
        session_->SetReceiveTimeout(settings_.pollMs);
        const int got = session_->Recv(&command, 1, settings_.pollMs);
        // The short time-out is for the command byte only; its arguments get the longer ioMs.
        session_->SetReceiveTimeout(settings_.ioMs);
        if (got < 0) return 1;
        if (got == 1 && Command(command) != 0) return 1;
    }
    return 0;
}

// Needs a live session_, so it may only be called from within Session.
int CVovServer::Receive(void* data, size_t size) {
    return session_->RecvExact(data, static_cast<int>(size));
}

void CVovServer::PutByte(int position, uint8_t value) {
    // The display's other users (drawing, the remote viewers' frames) read it under its lock.
    CLock guard(display_.DisplayLock());
    if (auto* memory = dynamic_cast<CGMemory*>(&display_)) {
        memory->PutMemByte(position, value);
        return;
    }
    // Any other display: the eight pixels of the byte in the colours whose bits they are.
    const int width = display_.GetWidth();
    // Guards the divisions below against a width of 0.
    if (width <= 0) return;
    const long bit = static_cast<long>(position) * 8;
    for (int k = 0; k < 8; ++k) {
        // Bytes run on from row to row, highest bit leftmost. At width 640, position 81 starts at
        // bit 648, which is x = 8, y = 1.
        const long i = bit + k;
        display_.PutPixels(static_cast<int>(i % width), static_cast<int>(i / width),
                           (value & (0x80 >> k)) ? kInk : kPaper, 1);
    }
}

// Returns non-zero when the session must end, because arguments did not arrive or a write lies
// outside the page.
int CVovServer::Command(uint8_t command) {
    uint8_t head[4];
    switch (command) {
    case vov::kPageData: {
        if (Receive(head, 2) != 0) {
            LogNotice("pos error");
            return 1;
        }
        if (Receive(head + 2, 2) != 0) {
            LogNotice("value error");
            return 1;
        }
        // Both numbers are 16 bits, low byte first: 50 00 is 80.
        const long position = head[0] | head[1] << 8, length = head[2] | head[3] << 8;
        if (!vovwire::InBounds(position, length)) {
            // The data cannot be placed; the stream is not followed any further.
            LogWarning("VOV write of %ld bytes at %ld refused", length, position);
            return 1;
        }
        std::vector<uint8_t> data(kPiece);
        // Written piece by piece as it arrives: 2500 bytes go as 1024, 1024 and 452. If the
        // connection breaks, the pieces already received stay on the display.
        for (long done = 0; done < length;) {
            const size_t n = std::min<size_t>(kPiece, static_cast<size_t>(length - done));
            if (Receive(data.data(), n) != 0) return 1;
            for (size_t k = 0; k < n; ++k)
                PutByte(static_cast<int>(position + done + static_cast<long>(k)), data[k]);
            done += static_cast<long>(n);
        }
        return 0;
    }
    case vov::kActivePage:
    case vov::kDisplayPage: {
        if (Receive(head, 1) != 0) return 1;
        LogNotice(command == vov::kActivePage ? "Setactivepage %d" : "SetDisplaypage %d", head[0]);
        if (command == vov::kActivePage)
            display_.SetActivePage(head[0]);
        else
            display_.SetDisplayPage(head[0]);
        return 0;
    }
    case vov::kFill: {
        if (Receive(head, 1) != 0) return 1;
        // The lock is taken per byte, so another user of the display may see a page that is partly
        // filled.
        for (int p = 0; p < vov::kPageBytes; ++p)
            PutByte(p, head[0]);
        return 0;
    }
    case vov::kByte:
    case vov::kWord: {
        // kWord carries four data bytes, not two; body holds them after the two bytes of position.
        const size_t values = command == vov::kByte ? 1 : 4;
        uint8_t body[6];
        if (Receive(body, 2 + values) != 0) return 1;
        const long position = body[0] | body[1] << 8;
        // Checked for the whole group, so a write that would cross the end of the page is refused
        // before its first byte.
        if (!vovwire::InBounds(position, static_cast<long>(values))) {
            LogWarning("VOV write of %zu bytes at %ld refused", values, position);
            return 1;
        }
        for (size_t k = 0; k < values; ++k)
            PutByte(static_cast<int>(position + static_cast<long>(k)), body[2 + k]);
        return 0;
    }
    default:
        return 0; // commands above 5 are ignored
    }
}
