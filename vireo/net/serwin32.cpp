/*
 * Runs a serial port on an OsSerial device and brings the device back after it was absent or lost.
 * The port name becomes a device path through the table of set paths, then the environment, then
 * the com<n> rule, and otherwise serves as the path itself. Open notes that the port is wanted,
 * and each read or write first passes Ready, which may reopen the device. The line parameters last
 * accepted are kept in line_ and applied at every opening.
 */
#include "vireo/net/serwin32.h"

#include <cctype>
#include <cstdlib>
#include <map>

#include "vireo/platform/pltime.h"

using vireo::platform::OsSerial;
using vireo::platform::SerialLine;
using vireo::platform::SerialParity;
using vireo::platform::TickCount;

namespace {

struct PathTable {
    CCriticalSection lock;
    std::map<std::string, std::string> paths;
};

PathTable& Paths() {
    static PathTable table;
    return table;
}

std::string Lower(const char* name) {
    std::string out;
    for (const char* p = name; *p != '\0'; p++)
        out += static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return out;
}

// VELT_COM1 for "com1": upper case, anything but letters and digits as '_'.
std::string EnvironmentKey(const char* name) {
    std::string key = "VELT_";
    for (const char* p = name; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        key += isalnum(c) ? static_cast<char>(toupper(c)) : '_';
    }
    return key;
}

// "/dev/ttyS0" for "com1"; empty when the name is not com<n> with n from 1.
std::string DefaultPath(const std::string& lower) {
    // At most three digits pass, so n cannot overflow. "com10" gives "/dev/ttyS9", while "com0"
    // and "com1x" give an empty string.
    if (lower.size() < 4 || lower.size() > 6 || lower.compare(0, 3, "com") != 0) return {};
    int n = 0;
    for (size_t i = 3; i < lower.size(); i++) {
        if (!isdigit(static_cast<unsigned char>(lower[i]))) return {};
        n = n * 10 + (lower[i] - '0');
    }
    if (n < 1) return {};
    return "/dev/ttyS" + std::to_string(n - 1);
}

} // namespace

std::string SerialDevicePath(const char* name) {
    std::string lower = Lower(name);
    {
        PathTable& t = Paths();
        CLock lock(t.lock);
        auto it = t.paths.find(lower);
        // The path is copied while the lock is held, so a later change to the table cannot touch
        // the result.
        if (it != t.paths.end()) return it->second;
    }
    const char* env = std::getenv(EnvironmentKey(name).c_str());
    if (env != nullptr && *env != '\0') return env;
    std::string path = DefaultPath(lower);
    return path.empty() ? name : path;
}

// Takes effect at the port's next Open, which looks the path up; a retry in Ready keeps using the
// old path_. A null or empty path removes the entry.
void SetSerialDevicePath(const char* name, const char* path) {
    PathTable& t = Paths();
    CLock lock(t.lock);
    if (path == nullptr || *path == '\0')
        t.paths.erase(Lower(name));
    else
        t.paths[Lower(name)] = path;
}

SerialWin32::SerialWin32(const char* name, std::unique_ptr<OsSerial> device)
    : CSerial(name), device_(device ? std::move(device) : vireo::platform::MakeOsSerial()) {
    SetClass("SerialWin32");
}

SerialWin32::~SerialWin32() = default;

int SerialWin32::Open() {
    path_ = SerialDevicePath(GetPortName());
    // Set before the attempt, so that Ready goes on trying after a failed Open.
    wanted_ = true;
    if (OpenDevice() == 0) return 0;
    SysError(path_.c_str());
    return 1;
}

int SerialWin32::OpenDevice() {
    // Noted before the attempt, so failed ones also count towards the retry interval.
    lastTry_ = TickCount();
    if (device_->Open(path_.c_str()) != 0) return 1;
    // A device found again gets back the line it had.
    device_->SetLine(line_);
    return 0;
}

int SerialWin32::IsOpen() {
    return device_->IsOpen() ? 1 : 0;
}

int SerialWin32::Ready(int timeout) {
    if (device_->IsOpen()) return 0;
    // The unsigned difference stays right when the tick count wraps. Until kRetryMs has passed
    // since the last attempt, the call just waits out its timeout in WaitOpen.
    if (wanted_ && TickCount() - lastTry_ >= static_cast<uint32_t>(kRetryMs) && OpenDevice() == 0) {
        LogNotice("%s: %s open again", GetPortName(), path_.c_str());
        return 0;
    }
    return WaitOpen(timeout);
}

void SerialWin32::Failed(long result, uint32_t start, int timeout) {
    if (result == OsSerial::kLost) {
        LogWarning("%s: %s lost", GetPortName(), path_.c_str());
        // Restarts the interval, so the first attempt to reopen comes kRetryMs after the loss, not
        // at once.
        lastTry_ = TickCount();
    }
    // Only a time-out has already waited; anything else would let a caller's loop spin.
    if (result != OsSerial::kTimedOut) SleepRest(start, timeout);
}

int SerialWin32::ReadByte(uint8_t& byte, int timeout) {
    // Taken before Ready, so that time spent reopening the device counts towards the wait in
    // Failed.
    uint32_t start = TickCount();
    if (Ready(timeout) != 0) return 1;
    long n = device_->Read(&byte, 1, timeout == 0 ? 1 : timeout);
    if (n == 1) return 0;
    Failed(n, start, timeout);
    return 1;
}

int SerialWin32::WriteByte(uint8_t byte, int timeout) {
    uint32_t start = TickCount();
    if (Ready(timeout) != 0) return 1;
    long n = device_->Write(&byte, 1, timeout == 0 ? 1 : timeout);
    if (n == 1) return 0;
    Failed(n, start, timeout);
    return 1;
}

int SerialWin32::RxEmpty() {
    // An error counts as empty too, which lets FlushInput finish.
    return device_->InputWaiting() > 0 ? 0 : 1;
}

int SerialWin32::WaitSent() {
    if (!device_->IsOpen()) return 1;
    return device_->Drain();
}

// Refuses an unsupported rate or data bits outside 5 to 8, leaving next untouched. A stop value
// other than 2 becomes 1, and an unknown parity letter keeps the current parity: 9600,'X',8,3 on
// an even line gives even parity, 8 data bits and 1 stop bit.
int SerialWin32::MakeLine(const SerialLine& current, unsigned baud, char parity, int data, int stop,
                          SerialLine& next) {
    if (!vireo::platform::SerialRateSupported(baud) || data < 5 || data > 8) return 1;
    next = current;
    next.baud = baud;
    next.dataBits = data;
    next.stopBits = stop == 2 ? 2 : 1;
    switch (parity) {
    case 'E':
    case 'e':
        next.parity = SerialParity::kEven;
        break;
    case 'N':
    case 'n':
        next.parity = SerialParity::kNone;
        break;
    case 'O':
    case 'o':
        next.parity = SerialParity::kOdd;
        break;
    default:
        break;
    }
    return 0;
}

int SerialWin32::SetParams(unsigned baud, char parity, int data, int stop) {
    CSerial::SetParams(baud, parity, data, stop);
    SerialLine current = line_;
    if (device_->IsOpen()) device_->GetLine(current);
    SerialLine next;
    if (MakeLine(current, baud, parity, data, stop, next) != 0) {
        LogWarning("%s: line %u,%d not supported", GetPortName(), baud, data);
        return 1;
    }
    // Kept even while the device is closed: the call then returns 1, but OpenDevice applies these
    // values later.
    line_ = next;
    if (!device_->IsOpen()) return 1;
    if (device_->SetLine(next) == 0) return 0;
    SysError(path_.c_str());
    return 1;
}

void SerialWin32::SetRts(int on) {
    // A device without modem lines (a pseudo-terminal) simply has no RTS to drive.
    device_->SetModemLine(vireo::platform::kLineRts, on != 0);
}

void SerialWin32::SetDtr(int on) {
    device_->SetModemLine(vireo::platform::kLineDtr, on != 0);
}

int SerialWin32::ModemLine(unsigned line) {
    unsigned lines = 0;
    // A failed query reads as a line that is off.
    if (device_->GetModemLines(lines) != 0) return 0;
    return (lines & line) != 0 ? 1 : 0;
}

int SerialWin32::GetDsr() {
    return ModemLine(vireo::platform::kLineDsr);
}

int SerialWin32::GetDcd() {
    return ModemLine(vireo::platform::kLineDcd);
}

void SerialWin32::Close() {
    CSerial::Close();
    // Without this the next read or write could reopen the device through Ready.
    wanted_ = false;
    device_->Close();
}
