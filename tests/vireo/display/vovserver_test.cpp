#include "vireo/display/vovserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vireo/display/gaic.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The server on its own thread over a one-bit display (a client that never connects), and a
// host application in the test.
class VovServer : public ::testing::Test {
protected:
    void Start(const std::string& peer = "") {
        VovClientSettings none;
        none.host = "127.0.0.1";
        display_ = std::make_unique<CGAIC>(none); // its thread is never started
        VovServerSettings s;
        s.port = 0;
        s.peer = peer;
        s.ioMs = 5000;
        s.pollMs = 20;
        s.acceptMs = 50;
        server_ = std::make_unique<CVovServer>(s, *display_, [this] { return stop_.load(); });
        ASSERT_EQ(server_->Open(), 0);
        thread_ = std::thread([this] {
            server_->Serve([this](std::string& text) {
                std::lock_guard<std::mutex> guard(lock_);
                if (badges_.empty()) return false;
                text = badges_.front();
                badges_.pop_front();
                return true;
            });
        });
        host_ = std::make_unique<CSocket>("TCP");
        host_->SetReceiveTimeout(10000);
        host_->SetSendTimeout(10000);
        ASSERT_EQ(host_->Connect("127.0.0.1", server_->GetBoundPort()), 0);
    }
    void TearDown() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    void Send(const Bytes& b) { ASSERT_EQ(host_->SendExact(b.data(), static_cast<int>(b.size())), 0); }
    Bytes Read(size_t n) {
        Bytes out(n);
        if (host_->RecvExact(out.data(), static_cast<int>(n)) != 0) out.clear();
        return out;
    }
    // Waits until byte position of page holds value (the server runs on its own thread).
    bool WaitByte(int page, int position, uint8_t value) {
        for (int i = 0; i < 2000; ++i) {
            {
                CLock guard(display_->DisplayLock());
                if (display_->GetPageBuffer(page)[position] == value) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool ClosedByServer() {
        uint8_t b;
        return host_->Recv(&b, 1, 10000) < 0;
    }

    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::deque<std::string> badges_;
    std::unique_ptr<CGAIC> display_;
    std::unique_ptr<CVovServer> server_;
    std::thread thread_;
    std::unique_ptr<CSocket> host_;
};

TEST_F(VovServer, CommandsWriteTheDisplayMemory) {
    Start();
    Send({0, 10, 0, 3, 0, 0x11, 0x22, 0x33});  // three bytes at 10
    Send({4, 0x7F, 0x25, 0x44});               // the last byte
    Send({5, 20, 0, 1, 2, 3, 4});              // four bytes at 20
    Send({9, 1, 2});                           // commands above 5 are ignored
    EXPECT_TRUE(WaitByte(0, 23, 4));
    EXPECT_EQ(display_->GetPageBuffer(0)[10], 0x11);
    EXPECT_EQ(display_->GetPageBuffer(0)[12], 0x33);
    EXPECT_EQ(display_->GetPageBuffer(0)[9599], 0x44);
    Send({1, 1, 4, 0, 0, 0x55});               // page 1 active, then a byte there
    EXPECT_TRUE(WaitByte(1, 0, 0x55));
    EXPECT_EQ(display_->GetPageBuffer(0)[0], 0x00); // cleared for the connection
    Send({3, 0x00});                           // fill the active page
    EXPECT_TRUE(WaitByte(1, 9599, 0x00));
    Send({2, 1});
    for (int i = 0; i < 2000 && display_->GetDisplayPage() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(display_->GetDisplayPage(), 1);
}

TEST_F(VovServer, KeysAndBadgesGoToTheHost) {
    Start();
    {
        std::lock_guard<std::mutex> guard(lock_);
        badges_.push_back(">975");
    }
    EXPECT_EQ(Read(6), Bytes({2, 4, 0x3E, 0x39, 0x37, 0x35}));
    display_->PushKey(15104);
    EXPECT_EQ(Read(3), Bytes({1, 0x00, 0x3B}));
}

TEST_F(VovServer, WritesOutsideTheDisplayMemoryAreRefused) {
    const struct {
        Bytes command;
    } cases[] = {
        {{0, 0x7F, 0x25, 2, 0, 0xAA, 0xAA}}, // 9599 + 2 bytes
        {{0, 0x81, 0x25, 0, 0}},             // position past the end
        {{0, 0, 0, 0x81, 0x25}},             // 9601 bytes
        {{4, 0x80, 0x25, 0xAA}},             // byte 9600
        {{5, 0x7D, 0x25, 1, 2, 3, 4}},       // 9597..9600
        {{5, 0xFF, 0xFF, 1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        Start();
        Send(c.command);
        EXPECT_TRUE(ClosedByServer());
        // The page as the server cleared it for the connection: nothing was written.
        for (int p = 9590; p < 9600; ++p)
            EXPECT_EQ(display_->GetPageBuffer(0)[p], 0x00) << p;
        TearDown();
        stop_ = false;
    }
    EXPECT_TRUE(vovwire::InBounds(9596, 4));
    EXPECT_TRUE(vovwire::InBounds(0, 9600));
    EXPECT_FALSE(vovwire::InBounds(-1, 1));
}

TEST_F(VovServer, OnlyTheConfiguredHostIsServed) {
    Start("10.255.255.1"); // the test connects from loopback
    EXPECT_TRUE(ClosedByServer());
}

} // namespace
