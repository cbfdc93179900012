// CSerial: a numbered serial port, the one interface through which readers, buses and the
// host link talk to their devices; a process-wide registry numbers the ports and opens them.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/sem.h"

class CSerial : public CBase {
public:
    // The wait of an operation on a closed port whose time-out is "for ever".
    static constexpr int kClosedWait = 10000;

    explicit CSerial(const char* name);
    ~CSerial() override;

    virtual int Open() = 0;
    // One byte within timeout ms (negative: for ever). 0 when it came.
    virtual int ReadByte(uint8_t& byte, int timeout) = 0;
    virtual int WriteByte(uint8_t byte, int timeout) = 0;
    // Nonzero when no byte is waiting.
    virtual int RxEmpty() = 0;
    // Returns when everything written has left the port.
    virtual int WaitSent() = 0;
    virtual int IsOpen();
    // Drops the bytes already received.
    virtual void FlushInput();
    // Keeps the settings text and logs it; a device port also sets its line.
    virtual int SetParams(unsigned baud, char parity, int data, int stop);
    // Waits for the port to be open, then writes byte by byte up to the first failure.
    virtual int Write(const void* buffer, int length, int timeout);
    virtual int WriteString(const char* text, int timeout);
    // Half-duplex send: RTS is up from before the first byte until the last one has left.
    virtual int WriteRts(const void* buffer, int length, int timeout);
    virtual void SetRts(int on);
    virtual void SetDtr(int on);
    virtual int GetDsr();
    virtual int GetDcd();
    // A further status input that no port of this build has.
    virtual int GetStatus();
    virtual void Close();

    const char* GetPortName() const { return name_.c_str(); }
    // "name:baud,parity,data,stop" as last set; empty before the first SetParams.
    std::string GetSettings() const;
    bool IsOpened() const { return (flags_ & kOpened) != 0; }

    // Appends a port (never null) and returns its number. The registry does not own it.
    static int Install(CSerial* port);
    // Port n, opened at 9600,N,8,1 on its first use; null when n is not installed.
    static CSerial* GetSerial(int n);
    // Port n as it is; null when n is not installed.
    static CSerial* GetAt(int n);
    static int GetCount();
    // The line of the port list: "Serial # %02d %s", and "(%s)" with the settings of an
    // opened port. Empty when n is not installed.
    static std::string Describe(int n);
    // Forgets every port (tests, and the end of the process).
    static void UninstallAll();

protected:
    // 0 when the port is open; else sleeps timeout ms (kClosedWait for a negative one, at
    // least 1 ms so that a caller's loop never spins) and returns 1.
    int WaitOpen(int timeout);
    // Sleeps what is left of timeout ms counted from start: a failed operation takes its
    // time-out, as a read that found nothing would.
    static void SleepRest(uint32_t start, int timeout);

private:
    static constexpr unsigned kOpened = 1;

    std::atomic<unsigned> flags_{0};
    std::string name_;
    std::string settings_;
    mutable CCriticalSection settingsLock_;
};

// VSerial: a port made of two in-memory byte queues for a link inside the process: the port's
// user reads and writes as on any port, the far end moves bytes with GetChar and PutChar.
class VSerial : public CSerial {
public:
    VSerial(const char* name, int receiveSize, int sendSize);
    ~VSerial() override;

    int Open() override { return 0; }
    int IsOpen() override { return 1; }
    int ReadByte(uint8_t& byte, int timeout) override;
    int WriteByte(uint8_t byte, int timeout) override;
    int RxEmpty() override;
    // The link has no transmitter of its own to wait for.
    int WaitSent() override { return 0; }

    // Far end: takes the oldest byte written by the port's user; 1 when there is none.
    int GetChar(uint8_t& byte);
    // GetChar that looks again every 100 ms for up to timeout ms (negative: for ever).
    int GetCharWait(uint8_t& byte, int timeout);
    // Far end: a byte for the port's user to read; 1 when the receive queue is full.
    int PutChar(uint8_t byte);

    // Logs the link's state on each change.
    void SetOnline(bool online);
    bool IsOnline() const { return online_; }

private:
    // A fixed ring of bytes that keeps one slot free, with its own lock.
    class Ring {
    public:
        explicit Ring(int size);
        bool Put(uint8_t byte);
        bool Take(uint8_t& byte);
        bool Empty();

    private:
        CCriticalSection lock_;
        std::vector<uint8_t> bytes_;
        size_t head_ = 0;
        size_t tail_ = 0;
    };

    Ring receive_;
    Ring send_;
    CSemaphore data_;
    CSemaphore space_;
    std::atomic<bool> online_{false};
};
