/*
 * Keeps a numbered list of the process's serial ports, gives ports their shared behaviour, and
 * adds a virtual port whose far end is the program itself. An installed port is opened, set to
 * 9600,N,8,1 and marked opened by its first GetSerial. Block writes go down to WriteByte one byte
 * at a time. In the virtual port, PutChar feeds the bytes that ReadByte returns, and GetChar takes
 * out what WriteByte stored, each direction pairing a ring with a count to wait on.
 */
#include "vireo/net/serial.h"

#include <cstdio>
#include <cstring>

#include "vireo/core/array.h"
#include "vireo/platform/pltime.h"

using vireo::platform::SleepMs;
using vireo::platform::TickCount;

namespace {

// The ports of the process. Ports are installed while other threads may already look them
// up (the virtual ports come after the readers have started), so the list has a lock.
struct Registry {
    CCriticalSection lock;
    std::unique_ptr<CPtrVector> ports = std::make_unique<CPtrVector>();
};

Registry& Ports() {
    static Registry registry;
    return registry;
}

// The port's user name: the object name keeps what fits of it.
std::string ObjectName(const char* name) {
    return std::string(name).substr(0, CBase::kNameSize - 1);
}

} // namespace

CSerial::CSerial(const char* name) : name_(name != nullptr ? name : "") {
    SetClass("CSerial");
    SetName(ObjectName(name_.c_str()).c_str());
}

CSerial::~CSerial() = default;

int CSerial::IsOpen() {
    return 0;
}

void CSerial::FlushInput() {
    uint8_t byte;
    // A failed read ends the loop too, so a port that reports input but delivers none cannot hold
    // the caller here.
    while (RxEmpty() == 0)
        if (ReadByte(byte, 0) != 0) break;
}

// Records text such as "com1:9600,N,8,1" for GetSettings; no hardware is touched at this level.
int CSerial::SetParams(unsigned baud, char parity, int data, int stop) {
    char text[96];
    snprintf(text, sizeof text, "%s:%u,%c,%d,%d", name_.c_str(), baud, parity, data, stop);
    {
        CLock lock(settingsLock_);
        settings_ = text;
    }
    LogNotice("%s", text);
    return 0;
}

std::string CSerial::GetSettings() const {
    CLock lock(settingsLock_);
    return settings_;
}

// The timeout counts for each byte, not for the block: 10 bytes at 100 ms may take about a second.
// A result of 1 can follow a partly sent block.
int CSerial::Write(const void* buffer, int length, int timeout) {
    if (WaitOpen(timeout) != 0) return 1;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    for (int i = 0; i < length; i++)
        if (WriteByte(bytes[i], timeout) != 0) return 1;
    return 0;
}

int CSerial::WriteString(const char* text, int timeout) {
    return Write(text, static_cast<int>(strlen(text)), timeout);
}

int CSerial::WriteRts(const void* buffer, int length, int timeout) {
    SetRts(1);
    int result = Write(buffer, length, timeout);
    // RTS has to stay up until the queued bytes have left, so the wait comes before lowering it,
    // after a failed write as well.
    WaitSent();
    SetRts(0);
    return result;
}

void CSerial::SetRts(int) {}
void CSerial::SetDtr(int) {}
int CSerial::GetDsr() {
    return 0;
}
int CSerial::GetDcd() {
    return 0;
}
int CSerial::GetStatus() {
    return 0;
}

void CSerial::Close() {
    if (flags_.fetch_and(~kOpened) & kOpened) LogNotice("%s closed", name_.c_str());
}

int CSerial::WaitOpen(int timeout) {
    if (IsOpen() != 0) return 0;
    SleepRest(TickCount(), timeout);
    return 1;
}

void CSerial::SleepRest(uint32_t start, int timeout) {
    // Zero still sleeps 1 ms, so a loop over a closed port does not spin. With a timeout of 50 and
    // 20 ms spent, the sleep is 30.
    uint32_t total = timeout < 0 ? kClosedWait : timeout == 0 ? 1 : static_cast<uint32_t>(timeout);
    uint32_t spent = TickCount() - start;
    if (spent < total) SleepMs(total - spent);
}

int CSerial::Install(CSerial* port) {
    VASSERT(port != nullptr);
    Registry& r = Ports();
    CLock lock(r.lock);
    int n = static_cast<int>(r.ports->Add(port));
    port->LogNotice("Serial #%d installed as %s", n, port->GetPortName());
    return n;
}

CSerial* CSerial::GetAt(int n) {
    Registry& r = Ports();
    CLock lock(r.lock);
    if (n < 0 || static_cast<size_t>(n) >= r.ports->GetCount()) return nullptr;
    return static_cast<CSerial*>(r.ports->At(static_cast<size_t>(n)));
}

CSerial* CSerial::GetSerial(int n) {
    Registry& r = Ports();
    // Held while opening, so that two first users of a port open it once.
    CLock lock(r.lock);
    // GetAt enters the same lock again, so the lock must let its holding thread back in.
    CSerial* port = GetAt(n);
    if (port == nullptr || port->IsOpened()) return port;
    port->Open();
    port->SetParams(9600, 'N', 8, 1);
    // Set whatever Open and SetParams returned, so a port whose device is absent is still handed
    // out.
    port->flags_ |= kOpened;
    port->LogNotice("Get serial # %d as %s", n, port->GetPortName());
    return port;
}

int CSerial::GetCount() {
    Registry& r = Ports();
    CLock lock(r.lock);
    return static_cast<int>(r.ports->GetCount());
}

std::string CSerial::Describe(int n) {
    CSerial* port = GetAt(n);
    if (port == nullptr) return {};
    char line[160];
    snprintf(line, sizeof line, "Serial # %02d %s", n, port->GetPortName());
    std::string out = line;
    if (port->IsOpened()) out += "(" + port->GetSettings() + ")";
    return out;
}

void CSerial::UninstallAll() {
    Registry& r = Ports();
    CLock lock(r.lock);
    r.ports = std::make_unique<CPtrVector>();
}

VSerial::Ring::Ring(int size) : bytes_(static_cast<size_t>(size < 2 ? 2 : size)) {}

bool VSerial::Ring::Put(uint8_t byte) {
    CLock lock(lock_);
    size_t next = (tail_ + 1) % bytes_.size();
    // One slot stays free, because equal head_ and tail_ mean empty. A ring of size 8 thus holds 7
    // bytes, and the smallest, of size 2, holds one.
    if (next == head_) return false;
    bytes_[tail_] = byte;
    tail_ = next;
    return true;
}

bool VSerial::Ring::Take(uint8_t& byte) {
    CLock lock(lock_);
    if (head_ == tail_) return false;
    byte = bytes_[head_];
    head_ = (head_ + 1) % bytes_.size();
    return true;
}

bool VSerial::Ring::Empty() {
    CLock lock(lock_);
    return head_ == tail_;
}

// space_ starts with as many counts as the send ring can hold, 7 for a sendSize of 8; data_ starts
// at 0.
VSerial::VSerial(const char* name, int receiveSize, int sendSize)
    : CSerial(name), receive_(receiveSize), send_(sendSize), data_(0),
      space_(sendSize < 2 ? 1 : sendSize - 1) {
    SetClass("VSerial");
}

VSerial::~VSerial() = default;

int VSerial::ReadByte(uint8_t& byte, int timeout) {
    if (data_.Wait(timeout) != 0) return 1;
    // A count of "data" always stands for a byte in the queue.
    bool taken = receive_.Take(byte);
    VASSERT(taken);
    return 0;
}

int VSerial::WriteByte(uint8_t byte, int timeout) {
    if (space_.Wait(timeout) != 0) return 1;
    bool put = send_.Put(byte);
    VASSERT(put);
    return 0;
}

int VSerial::RxEmpty() {
    return receive_.Empty() ? 1 : 0;
}

int VSerial::GetChar(uint8_t& byte) {
    if (!send_.Take(byte)) return 1;
    space_.Post();
    LogInfo("GetChar: %02X", byte);
    return 0;
}

// WriteByte posts nothing that could wake this side, so it polls. A timeout of 250 sleeps about
// 100, 100 and 50 ms; 0 tries once, and a negative one waits without end.
int VSerial::GetCharWait(uint8_t& byte, int timeout) {
    constexpr int kPollMs = 100;
    uint32_t start = TickCount();
    while (GetChar(byte) != 0) {
        uint32_t spent = TickCount() - start;
        if (timeout >= 0 && spent >= static_cast<uint32_t>(timeout)) return 1;
        uint32_t left = timeout < 0 ? kPollMs : static_cast<uint32_t>(timeout) - spent;
        SleepMs(left < kPollMs ? left : kPollMs);
    }
    return 0;
}

int VSerial::PutChar(uint8_t byte) {
    if (!receive_.Put(byte)) return 1;
    // Posted after the byte is stored; the other way round, a reader could wake to an empty ring.
    data_.Post();
    LogInfo("PutChar: %02X", byte);
    return 0;
}

void VSerial::SetOnline(bool online) {
    if (online_.exchange(online) != online)
        LogNotice("%s: %s", GetPortName(), online ? "Online" : "Offline");
}
