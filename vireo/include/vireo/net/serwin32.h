// SerialWin32: a port over one of the machine's serial devices, found from the port's name
// ("com1" is the first device unless a path is given for it); the platform layer does the I/O.
#pragma once
#include <memory>
#include <string>

#include "vireo/platform/plserial.h"
#include "vireo/net/serial.h"

// The device path of a port name: the path given with SetSerialDevicePath, else the
// environment variable VELT_<NAME> (VELT_COM1 for "com1"), else /dev/ttyS<n-1> for "com<n>",
// else the name itself.
std::string SerialDevicePath(const char* name);
// Gives a port name its device path (the terminal's configuration feeds it); an empty path
// goes back to the default.
void SetSerialDevicePath(const char* name, const char* path);

class SerialWin32 : public CSerial {
public:
    // How often a port whose device is missing or gone looks for it again.
    static constexpr int kRetryMs = 1000;

    // device: null for the machine's serial devices; tests give a fake.
    explicit SerialWin32(const char* name,
                         std::unique_ptr<vireo::platform::OsSerial> device = nullptr);
    ~SerialWin32() override;

    int Open() override;
    int IsOpen() override;
    int ReadByte(uint8_t& byte, int timeout) override;
    int WriteByte(uint8_t byte, int timeout) override;
    int RxEmpty() override;
    int WaitSent() override;
    int SetParams(unsigned baud, char parity, int data, int stop) override;
    void SetRts(int on) override;
    void SetDtr(int on) override;
    int GetDsr() override;
    int GetDcd() override;
    void Close() override;

    const std::string& GetDevicePath() const { return path_; }
    // True while the device is open and refuses other opens.
    bool IsExclusive() const { return device_->IsExclusive(); }

    // The line that SetParams asks of a device now set to current: parity letters E/e, N/n,
    // O/o; any other letter keeps the current parity; two stop bits only for 2. 0 and the
    // line in next, or 1 when the device cannot take the rate or the data bits.
    static int MakeLine(const vireo::platform::SerialLine& current, unsigned baud, char parity,
                        int data, int stop, vireo::platform::SerialLine& next);

private:
    // 0 when the device is open (looking for a missing one again when it is time); else
    // waits the time-out and returns 1.
    int Ready(int timeout);
    int OpenDevice();
    // After a failed transfer: notes a lost device, then waits out the time-out.
    void Failed(long result, uint32_t start, int timeout);
    int ModemLine(unsigned line);

    std::unique_ptr<vireo::platform::OsSerial> device_;
    vireo::platform::SerialLine line_;
    std::string path_;
    // Set by Open, cleared by Close: while set, a missing device is looked for again.
    bool wanted_ = false;
    uint32_t lastTry_ = 0;
};
