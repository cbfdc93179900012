// CVovServer: the display as a remote display for a host application (the VOV server): the
// host's commands write the display's one-bit memory, keys and badges go back to it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"

class CGraphics;

namespace vovwire {
// Whether a write of length bytes from position stays inside the 9600-byte display memory.
bool InBounds(long position, long length);
} // namespace vovwire

struct VovServerSettings {
    int port = 3169;
    // The one host served (VOV:SERVER); empty: the server listens on loopback only.
    std::string peer;
    int ioMs = 5000;    // each piece of a command's data
    int sendMs = 10000; // keys and badges to the host
    int pollMs = 100;   // the wait for a command byte
    int acceptMs = 1000; // the poll for a connection
};

class CVovServer : public CBase {
public:
    // A badge waiting at the terminal, taken and its reader released at once; false when none.
    using BadgeSource = std::function<bool(std::string& text)>;
    using StopCheck = std::function<bool()>;

    CVovServer(const VovServerSettings& settings, CGraphics& display, StopCheck stop);
    ~CVovServer() override;

    // Serves host after host until the stop check holds (the terminal thread, for good).
    void Serve(const BadgeSource& badges);

    // Listens; 0, or 1 when the port cannot be bound.
    int Open();
    int GetBoundPort() const { return boundPort_; }
    // Waits for the configured host, polling each second, and serves it until the connection
    // ends; 1 once the stop check holds.
    int ServeOne();
private:
    int Session();
    // 0 to go on, nonzero to end the connection.
    int Command(uint8_t command);
    int Receive(void* data, size_t size);
    void PutByte(int position, uint8_t value);
    bool PeerAllowed(const SocketAddress& peer);

    VovServerSettings settings_;
    CGraphics& display_;
    BadgeSource badges_;
    StopCheck stop_;
    std::unique_ptr<CSocket> listener_;
    std::unique_ptr<CSocket> session_;
    int boundPort_ = 0;
};
