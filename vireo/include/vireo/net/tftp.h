// CTftp: single files to and from a TFTP peer over UDP (octet mode), as a client (Put, Get) or
// as a server answering one request at a time. Received files take their name only once
// complete, so a transfer cut short leaves the old file, or none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"
#include "vireo/platform/pldir.h"
#include "vireo/platform/plfile.h"

class CSafeFile;

// The packets, apart so they can be tested and fuzzed without a socket.
namespace tftp {

enum Opcode : uint16_t { kRrq = 1, kWrq = 2, kData = 3, kAck = 4, kError = 5 };
constexpr size_t kBlockSize = 512;
constexpr size_t kPacketMax = 1030;
enum ErrorCode : uint16_t {
    kNotDefined = 0,
    kFileNotFound = 1,
    kAccessViolation = 2,
    kDiskFull = 3,
    kIllegalOperation = 4,
    kFileExists = 6,
};

struct Packet {
    uint16_t opcode = 0;
    uint16_t number = 0;           // block (DATA, ACK) or error code (ERROR)
    std::string name;              // file name (RRQ, WRQ) or message (ERROR)
    std::string mode;              // RRQ, WRQ
    const uint8_t* data = nullptr; // DATA
    size_t size = 0;
};

// False for a packet that is not well formed (short, unknown opcode, texts not ended by NUL,
// DATA beyond 512 bytes).
bool Parse(const uint8_t* bytes, size_t size, Packet& out);
// Each returns the packet's length in out (room for kPacketMax), 0 when it does not fit.
size_t BuildRequest(uint8_t* out, Opcode opcode, std::string_view name, std::string_view mode);
size_t BuildData(uint8_t* out, uint16_t block, const void* data, size_t size);
size_t BuildAck(uint8_t* out, uint16_t block);
size_t BuildError(uint8_t* out, uint16_t code, std::string_view message);
// The error code that tells a peer why the file system failed.
uint16_t ErrorCodeFor(vireo::platform::ErrorKind kind);

} // namespace tftp

class CTftp : public CBase {
public:
    static constexpr int kDefaultPort = 69;
    static constexpr uint32_t kGlobalTimeoutMs = 120000;

    // Waits and tries; tests shorten them.
    struct Timing {
        int connectTries = 5;
        int connectWaitMs = 1000;
        int blockTries = 5;
        int blockWaitMs = 4000;
        int sendTimeoutMs = 1000;
        int finalWaitMs = 1000;
    };

    CTftp();
    ~CTftp() override;

    void SetTiming(const Timing& timing) { timing_ = timing; }
    // The server port a client asks (69 unless set).
    void SetServerPort(int port) { serverPort_ = port; }
    // The server's rule for a requested name: true when it may be read (write false) or
    // written, with the path to use in path. Without one every request is refused.
    using NameRule = std::function<bool(const std::string& name, bool write, std::string& path)>;
    void SetNameRule(NameRule rule) { nameRule_ = std::move(rule); }
    // Called between steps: true ends the transfer (the program is stopping).
    void SetStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }

    // Client. 0 on success, 1 on failure. timeoutMs nonzero replaces the 120 s limit of the
    // whole transfer.
    int Put(const char* local, const char* remote, const char* host, uint32_t timeoutMs = 0);
    int Get(const char* local, const char* remote, const char* host, uint32_t timeoutMs = 0);

    // Server: binds the port (0 on success, 1 when it cannot be bound), then ServeOnce answers
    // at most one request, waiting up to waitMs for it.
    int ServerOpen(int port);
    void ServeOnce(int waitMs);
    // The port the server is bound to.
    int ServerPort() const;

private:
    bool Open(const char* host, uint32_t timeoutMs);
    bool Send();
    // A packet from anyone, up to timeoutMs: its length, 0 for none, -1 on error.
    int Receive(int timeoutMs, SocketAddress& from);
    bool WaitFor(uint16_t opcode, uint16_t block, int tries, int waitMs);
    bool Connect(uint16_t opcode, uint16_t block);
    bool SendFile(const char* name);
    bool SendStream(vireo::platform::OsFile& file, const char* name);
    bool ReceiveFile(const char* name);
    void Dally();
    void SendError(uint16_t code, const char* text);
    void SendFileError(const char* what);
    void Last(size_t length) { lastLength_ = length; }
    bool Stopping() const { return stopCheck_ && stopCheck_(); }
    bool GlobalExpired();

    Timing timing_;
    int serverPort_ = kDefaultPort;
    std::unique_ptr<CSocket> socket_;
    SocketAddress peer_;
    uint8_t last_[tftp::kPacketMax] = {};
    size_t lastLength_ = 0;
    uint8_t rx_[tftp::kPacketMax] = {};
    tftp::Packet packet_;
    CTimer global_;
    NameRule nameRule_;
    std::function<bool()> stopCheck_;
};
