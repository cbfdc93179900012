// Serial communication devices: a line opened by device path, its settings, reads and writes
// bounded by time-outs, and the modem-control lines. An interface, so ports can run on a fake.
#pragma once
#include <cstddef>
#include <memory>

namespace vireo::platform {

enum class SerialParity { kNone, kEven, kOdd };

struct SerialLine {
    unsigned baud = 9600;
    SerialParity parity = SerialParity::kNone;
    int dataBits = 8;
    int stopBits = 1;
    bool operator==(const SerialLine&) const = default;
};

// Modem-control lines as bits: the two outputs and the four status inputs.
enum SerialModemLine : unsigned {
    kLineRts = 1,
    kLineDtr = 2,
    kLineCts = 4,
    kLineDsr = 8,
    kLineDcd = 16,
    kLineRing = 32,
};

class OsSerial {
public:
    // Results of Read and Write other than a count of bytes.
    static constexpr long kTimedOut = 0;
    static constexpr long kFailed = -1;
    // The device hung up or vanished; it has been closed.
    static constexpr long kLost = -2;

    virtual ~OsSerial() = default;

    // Opens an existing terminal device for reading and writing, without waiting for carrier,
    // never as the controlling terminal, exclusive, raw. 0 on success, 1 on failure (the
    // error is kept for SysError); anything that is not a terminal is refused.
    virtual int Open(const char* path) = 0;
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;

    // 0 when the device took the settings; 1 when it refused them or is closed.
    virtual int SetLine(const SerialLine& line) = 0;
    virtual int GetLine(SerialLine& line) = 0;

    // Wait up to timeoutMs (negative: for ever) and move at most size bytes: the count, or
    // kTimedOut, kFailed, kLost.
    virtual long Read(void* buffer, size_t size, int timeoutMs) = 0;
    virtual long Write(const void* data, size_t size, int timeoutMs) = 0;
    // Bytes received and not yet read; 0 when none or closed.
    virtual long InputWaiting() = 0;
    // Returns when everything written has left the line: 0; 1 when the output stopped moving
    // (held by the peer) or the device failed.
    virtual int Drain() = 0;

    // 0 when done; 1 when the device has no such line (a pseudo-terminal) or is closed.
    virtual int SetModemLine(unsigned line, bool on) = 0;
    // 0 and the lines' bits; 1 when the device has no modem lines or is closed.
    virtual int GetModemLines(unsigned& lines) = 0;
    // True when other opens of the device are refused.
    virtual bool IsExclusive() = 0;
};

// A device over the machine's serial devices.
std::unique_ptr<OsSerial> MakeOsSerial();
// True for the line rates the devices can be set to.
bool SerialRateSupported(unsigned baud);

} // namespace vireo::platform
