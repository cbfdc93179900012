// CGAIC: the remote display client, a one-bit surface of two 320 x 240 pages in memory whose
// every change goes, over one TCP connection, to a VOV server that sends back keys.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vireo/core/socket.h"
#include "vireo/display/gmemory.h"

// The client's message types (client to server), and the server's.
namespace vov {
constexpr uint8_t kPageData = 0, kActivePage = 1, kDisplayPage = 2, kFill = 3, kByte = 4,
                  kWord = 5;
constexpr uint8_t kServerKey = 1, kServerBadge = 2;
constexpr int kWidth = 320, kHeight = 240, kPageBytes = kWidth * kHeight / 8, kPages = 2;
// A badge's text has room for this many characters.
constexpr int kMaxBadge = 127;
} // namespace vov

struct VovClientSettings {
    std::string host;
    int port = 3169;
    int retryMs = 5000;   // after a failed connect
    int closeMs = 500;    // after a lost connection
    int sendMs = 10000;   // every send
    int receiveMs = 100;  // every receive
};

class CGAIC : public CGMemory {
public:
    explicit CGAIC(const VovClientSettings& settings);
    ~CGAIC() override;

    // Starts the connection thread (once); Stop ends it (the process's end, and tests).
    void Start();
    void Stop();
    bool IsConnected() const { return connected_.load(); }

    uint8_t* GetBuffer() override { return memory_.data(); }
    uint8_t GetMemByte(int position) override;
    void PutMemByte(int position, uint8_t value) override;
    void PutMemWord(int index, uint32_t value) override;
    uint32_t GetMemWord(int index) override;
    int SetActivePage(int page) override;
    int SetDisplayPage(int page) override;
    void Clear() override;
    // The server has no scroll: the page keeps its content.
    void ScrollUp(int pixels) override;

protected:
    // One message byte from the server: 0 to go on, nonzero to end the connection.
    virtual int OnServerByte(uint8_t byte);
    // Exactly size bytes of the connection, within the receive time-out (connection thread).
    int ReceiveExact(void* data, int size);

private:
    class Connection;
    void Run();
    bool Upload();
    // The whole message, or the connection's end: 0 sent, 1 not (or not connected).
    int SendMessage(const uint8_t* data, size_t size);
    bool StopWait(int ms);

    VovClientSettings settings_;
    std::vector<uint8_t> memory_;
    int activeOffset_ = 0;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    // One lock over the socket and every send: drawing threads send whole messages.
    std::mutex sendLock_;
    std::unique_ptr<CSocket> socket_;
    std::unique_ptr<Connection> thread_;
};
