/*
 * Keeps the pages of a monochrome display in memory and mirrors them to a server over TCP. Drawing
 * changes memory_ first and sends a message only while connected_ is set, so it also works without
 * a server. A background thread in Run connects, uploads all pages, then reads keys until the link
 * fails, and after a pause starts again. displayLock_ keeps drawing and upload apart, while
 * sendLock_ guards the socket and keeps messages from mixing.
 */
#include "vireo/display/gaic.h"

#include <algorithm>
#include <cstring>

#include "vireo/core/thread.h"
#include "vireo/platform/pltime.h"

// Waits in its own destructor because Main is overridden here: once this part is destroyed, the
// thread could no longer reach the override.
class CGAIC::Connection : public CThread {
public:
    explicit Connection(CGAIC& owner) : CThread(0), owner_(owner) { SetName("vov 1.0"); }
    ~Connection() override { WaitEnd(); }

protected:
    void Main() override { owner_.Run(); }

private:
    CGAIC& owner_;
};

CGAIC::CGAIC(const VovClientSettings& settings)
    : settings_(settings), memory_(static_cast<size_t>(vov::kPageBytes) * vov::kPages, 0xFF) {
    SetClass("CGAIC");
    SetWidth(vov::kWidth);
    SetHeight(vov::kHeight);
    SetPageCount(vov::kPages);
    // The qualified calls go round the overrides below, which would take the lock and try to send.
    CGraphics::SetDisplayPage(0);
    CGraphics::SetActivePage(0);
    Resize();
}

// The thread uses memory_ and socket_, so it must have ended before the members are destroyed.
CGAIC::~CGAIC() {
    Stop();
}

void CGAIC::Start() {
    if (thread_) return;
    thread_ = std::make_unique<Connection>(*this);
    thread_->Resume();
}

void CGAIC::Stop() {
    // Has to be set before the reset, which joins a thread that leaves Run only after seeing it.
    stop_ = true;
    thread_.reset(); // waits for the thread's end
}

// Sleeps in slices of at most 100 ms so that a stop is noticed soon: 250 ms becomes 100, 100 and
// 50. Returns true if the wait was cut short or a stop was requested by its end.
bool CGAIC::StopWait(int ms) {
    for (int waited = 0; waited < ms && !stop_; waited += 100)
        vireo::platform::SleepMs(static_cast<uint32_t>(std::min(100, ms - waited)));
    return stop_;
}

uint8_t CGAIC::GetMemByte(int position) {
    if (position < 0 || position >= vov::kPageBytes) return 0xFF;
    return memory_[static_cast<size_t>(activeOffset_ + position)];
}

// The byte at the lowest position becomes the top of the word, so the leftmost pixel is bit 31:
// bytes 80 00 00 01 give 0x80000001.
uint32_t CGAIC::GetMemWord(int index) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k)
        w = w << 8 | GetMemByte(4 * index + k);
    return w;
}

void CGAIC::PutMemByte(int position, uint8_t value) {
    if (position < 0 || position >= vov::kPageBytes) return;
    uint8_t& slot = memory_[static_cast<size_t>(activeOffset_ + position)];
    // Unchanged bytes cost no message, which matters when the same picture is drawn repeatedly.
    if (slot == value) return;
    slot = value;
    if (!connected_) return;
    // The position travels low byte first: 1000, or 0x03E8, goes out as E8 03.
    const uint8_t m[4] = {vov::kByte, static_cast<uint8_t>(position),
                          static_cast<uint8_t>(position >> 8), value};
    SendMessage(m, sizeof m);
}

void CGAIC::PutMemWord(int index, uint32_t value) {
    const int position = 4 * index;
    if (index < 0 || position + 4 > vov::kPageBytes || GetMemWord(index) == value) return;
    uint8_t m[7] = {vov::kWord, static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8)};
    for (int k = 0; k < 4; ++k) {
        // The value goes high byte first, unlike the position, and the same bytes are stored in
        // memory_ so that both sides agree.
        m[3 + k] = static_cast<uint8_t>(value >> (24 - 8 * k));
        memory_[static_cast<size_t>(activeOffset_ + position + k)] = m[3 + k];
    }
    if (connected_) SendMessage(m, sizeof m);
}

int CGAIC::SetActivePage(int page) {
    CLock guard(displayLock_);
    if (page < 0 || page >= vov::kPages || CGraphics::SetActivePage(page) != 0) return 1;
    activeOffset_ = page * vov::kPageBytes;
    const uint8_t m[2] = {vov::kActivePage, static_cast<uint8_t>(page)};
    // Clearing the flag makes Run leave its receive loop and reconnect, and the new upload then
    // carries the page selection.
    if (connected_ && SendMessage(m, sizeof m) != 0) connected_ = false;
    return 0;
}

int CGAIC::SetDisplayPage(int page) {
    CLock guard(displayLock_);
    if (page < 0 || page >= vov::kPages || CGraphics::SetDisplayPage(page) != 0) return 1;
    const uint8_t m[2] = {vov::kDisplayPage, static_cast<uint8_t>(page)};
    if (connected_ && SendMessage(m, sizeof m) != 0) connected_ = false;
    return 0;
}

void CGAIC::Clear() {
    CLock guard(displayLock_);
    // One fill message instead of a message per word.
    const bool was = connected_.exchange(false);
    // Takes displayLock_ again on this thread, so that lock must allow re-entry. With connected_
    // false its writes reach memory only.
    CGMemory::Clear();
    if (!was) return;
    // After the clear all bytes of the page are equal, so the first one serves as the fill value.
    const uint8_t m[2] = {vov::kFill, GetMemByte(0)};
    SendMessage(m, sizeof m);
    connected_ = true;
}

void CGAIC::ScrollUp(int) {}

int CGAIC::SendMessage(const uint8_t* data, size_t size) {
    // Held for the whole send, so messages from two threads cannot interleave and Run cannot swap
    // the socket meanwhile.
    std::lock_guard<std::mutex> guard(sendLock_);
    if (!socket_) return 1;
    return socket_->SendExact(data, static_cast<int>(size));
}

int CGAIC::ReceiveExact(void* data, int size) {
    // Only the connection thread replaces the socket, and it is the one receiving.
    return socket_ && size >= 0 ? socket_->RecvExact(data, size) : 1;
}

int CGAIC::OnServerByte(uint8_t byte) {
    if (byte != vov::kServerKey) return 0;
    uint8_t code[2];
    if (ReceiveExact(code, 2) != 0) return 1;
    // Low byte first and signed: 41 00 gives 65, FF FF gives -1.
    PushKey(static_cast<int16_t>(code[0] | code[1] << 8));
    return 0;
}

bool CGAIC::Upload() {
    CLock guard(displayLock_);
    for (int page = 0; page < vov::kPages; ++page) {
        uint8_t select[2] = {vov::kActivePage, static_cast<uint8_t>(page)};
        std::vector<uint8_t> m(5 + vov::kPageBytes);
        m[0] = vov::kPageData;
        m[1] = m[2] = 0;
        m[3] = static_cast<uint8_t>(vov::kPageBytes);
        m[4] = static_cast<uint8_t>(vov::kPageBytes >> 8);
        memcpy(m.data() + 5, memory_.data() + static_cast<size_t>(page) * vov::kPageBytes,
               vov::kPageBytes);
        if (SendMessage(select, 2) != 0 || SendMessage(m.data(), m.size()) != 0) return false;
    }
    // The loop left the last page selected on the server, so the real active and display pages are
    // sent again.
    const uint8_t pages[4] = {vov::kActivePage, static_cast<uint8_t>(GetActivePage()),
                              vov::kDisplayPage, static_cast<uint8_t>(GetDisplayPage())};
    if (SendMessage(pages, sizeof pages) != 0) return false;
    // Under the display lock: no change can fall between the upload and the flag.
    connected_ = true;
    return true;
}

void CGAIC::Run() {
    LogNotice("VOV client to %s:%d", settings_.host.c_str(), settings_.port);
    // Only the first failed attempt of a series is logged; a successful connection arms the
    // message again.
    bool failureLogged = false;
    while (!stop_) {
        connected_ = false;
        // Connected as a local object before it goes into socket_, so drawing threads never wait
        // on sendLock_ during a slow connect.
        auto socket = std::make_unique<CSocket>("TCP");
        socket->SetSendTimeout(settings_.sendMs);
        if (socket->Connect(settings_.host.c_str(), settings_.port) != 0) {
            if (!failureLogged)
                LogNotice("Unable connect  to %s:%d", settings_.host.c_str(), settings_.port);
            failureLogged = true;
            if (StopWait(settings_.retryMs)) break;
            continue;
        }
        socket->SetReceiveTimeout(settings_.receiveMs);
        failureLogged = false;
        LogNotice("Connesso a %s:%d", settings_.host.c_str(), settings_.port);
        {
            std::lock_guard<std::mutex> guard(sendLock_);
            socket_ = std::move(socket);
        }
        if (Upload()) {
            while (connected_ && !stop_) {
                uint8_t byte;
                // A result of 0 goes round the loop, where connected_ and stop_ are tested again.
                const int got = socket_->Recv(&byte, 1, settings_.receiveMs);
                if (got < 0) break;
                if (got == 1 && OnServerByte(byte) != 0) break;
            }
        }
        connected_ = false;
        if (StopWait(settings_.closeMs)) break;
        std::lock_guard<std::mutex> guard(sendLock_);
        socket_.reset();
    }
    connected_ = false;
    std::lock_guard<std::mutex> guard(sendLock_);
    socket_.reset();
}
