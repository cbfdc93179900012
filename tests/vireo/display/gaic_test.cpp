/*
 * Plays the server for a real CGAIC client over a loopback TCP connection and compares the bytes
 * the client sends with the expected messages. The client uploads both pages on connecting; after
 * that, drawing calls change its memory and send only what changed. Connect has to run before a
 * test reads messages, because it accepts the client and takes the upload off the stream. Keys
 * travel the other way, from the test's socket to the client's key queue.
 */
#include "vireo/display/gaic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A VOV server in the test: records what the client sends, sends keys back.
class VovClient : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = std::make_unique<CSocket>("TCP");
        SocketAddress any{};
        ASSERT_EQ(MakeAddress("127.0.0.1", 0, &any), 0);
        // Port 0 lets the system pick a free one. GetSockName reads it back for the client's
        // settings, so the socket must be bound and listening before the client is made.
        ASSERT_EQ(listener_->Bind(any), 0);
        ASSERT_EQ(listener_->Listen(1), 0);
        SocketAddress local{};
        ASSERT_EQ(listener_->GetSockName(&local), 0);
        VovClientSettings s;
        s.host = "127.0.0.1";
        s.port = local.port;
        s.retryMs = 50;
        s.closeMs = 10;
        client_ = std::make_unique<CGAIC>(s);
    }
    void TearDown() override {
        // The client goes first, while the connection it is using is still open on this side.
        client_.reset();
        peer_.reset();
    }
    // Accepts the client and reads its upload; returns it.
    Bytes Connect() {
        client_->Start();
        SocketAddress from{};
        for (int i = 0; i < 300 && !peer_; ++i)
            peer_.reset(listener_->Accept(&from, 100));
        EXPECT_TRUE(peer_) << "the client did not connect";
        if (!peer_) return {};
        peer_->SetReceiveTimeout(10000);
        // Two page blocks, each of a 2-byte page choice, a 5-byte header and 9600 bytes, and 4
        // closing bytes: 19218 in total. Leaving any unread would shift every later comparison.
        Bytes upload = Read(2 * (2 + 5 + vov::kPageBytes) + 4);
        // The flag is set right after the upload: wait for it before drawing.
        for (int i = 0; i < 1000 && !client_->IsConnected(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(client_->IsConnected());
        return upload;
    }
    Bytes Read(size_t n) {
        Bytes out(n);
        // The result is all or nothing: an empty vector means that the connection failed or the
        // timeout ran out.
        if (peer_->RecvExact(out.data(), static_cast<int>(n)) != 0) out.clear();
        return out;
    }
    // What came before the marker byte written at the last position.
    Bytes Until(uint8_t marker) {
        // TCP keeps the order, so whatever arrives before the marker was sent before it. Position
        // 9599 is 0x257F, sent low byte first. A byte that does not change is not sent, so each
        // call within a test needs a new marker value.
        client_->PutMemByte(vov::kPageBytes - 1, marker);
        Bytes got;
        const Bytes tail = {vov::kByte, 0x7F, 0x25, marker};
        while (got.size() < 100000) {
            Bytes b = Read(1);
            if (b.empty()) break;
            got.push_back(b[0]);
            if (got.size() >= 4 && Bytes(got.end() - 4, got.end()) == tail) {
                got.erase(got.end() - 4, got.end());
                return got;
            }
        }
        ADD_FAILURE() << "no marker";
        return got;
    }

    std::unique_ptr<CSocket> listener_;
    std::unique_ptr<CSocket> peer_;
    std::unique_ptr<CGAIC> client_;
};

TEST_F(VovClient, DrawingBeforeConnectingIsUploadedWithBothPages) {
    client_->PutPixels(0, 0, 7, 8); // byte 0 of page 0: white has bit 0
    Bytes up = Connect();
    ASSERT_EQ(up.size(), 2u * (2 + 5 + 9600) + 4);
    // The last two bytes are the length, low byte first: 0x2580 = 9600.
    EXPECT_EQ(Bytes(up.begin(), up.begin() + 7), Bytes({1, 0, 0, 0, 0, 0x80, 0x25}));
    EXPECT_EQ(up[7], 0x00);
    EXPECT_EQ(up[8], 0xFF); // never drawn
    const size_t page1 = 2 + 5 + 9600;
    EXPECT_EQ(Bytes(up.begin() + page1, up.begin() + page1 + 7),
              Bytes({1, 1, 0, 0, 0, 0x80, 0x25}));
    EXPECT_EQ(Bytes(up.end() - 4, up.end()), Bytes({1, 0, 2, 0}));
}

TEST_F(VovClient, ChangesAreSentOnceAsBytesWordsAndFills) {
    Connect();
    client_->SetPaper(7);
    client_->Clear();
    // Clearing goes out as one two-byte fill, not as 9600 bytes.
    EXPECT_EQ(Until(1), Bytes({3, 0}));
    EXPECT_EQ(client_->GetMemByte(100), 0);
    // The same pixel twice: one message.
    client_->PutPixels(1, 0, 0, 1);
    client_->PutPixels(1, 0, 0, 1);
    // Pixel 1 is the second highest bit of the first byte, hence 0x40. The other three bytes go
    // along because changes are sent as whole words.
    EXPECT_EQ(Until(2), Bytes({5, 0, 0, 0x40, 0, 0, 0}));
    // A whole row in word mode: ten words.
    client_->HLine(0, 10, 320);
    Bytes row = Until(3);
    // A row is 320 / 8 = 40 bytes, so row 10 starts at byte 400 and its ten words take seven bytes
    // each: the code 5, a two-byte position and four data bytes.
    ASSERT_EQ(row.size(), 70u);
    for (int w = 0; w < 10; ++w) {
        const int pos = 400 + 4 * w;
        EXPECT_EQ(Bytes(row.begin() + 7 * w, row.begin() + 7 * w + 7),
                  Bytes({5, static_cast<uint8_t>(pos), static_cast<uint8_t>(pos >> 8), 0xFF, 0xFF,
                         0xFF, 0xFF}));
    }
    // Scrolling is not mirrored and the page keeps its content.
    client_->ScrollUp(14);
    EXPECT_EQ(Until(4), Bytes());
    EXPECT_EQ(client_->GetMemByte(400), 0xFF);
    // Colour 200 draws 1-bits, colour 3 0-bits.
    client_->PutPixels(0, 20, 200, 32);
    client_->PutPixels(0, 20, 3, 8);
    // Row 20 starts at byte 800, which is word 200. Its 32 pixels were set, then the first eight
    // cleared, and those are the word's top byte.
    EXPECT_EQ(client_->GetMemWord(200), 0x00FFFFFFu);
    Until(5);
}

TEST_F(VovClient, ActivePageSwitchGoesToTheServerAndTheSecondPage) {
    Connect();
    EXPECT_EQ(client_->SetActivePage(1), 0);
    client_->PutPixels(0, 0, 7, 1);
    EXPECT_EQ(Until(6), Bytes({1, 1, 5, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}));
    // Both pages share one buffer and the second begins at 9600, so the pixel shows there and the
    // first page keeps its 0xFF.
    EXPECT_EQ(client_->GetBuffer()[9600], 0x7F);
    EXPECT_EQ(client_->GetBuffer()[0], 0xFF);
    EXPECT_EQ(client_->SetActivePage(2), 1);
}

TEST_F(VovClient, KeysFromTheServerReachTheKeyQueue) {
    Connect();
    // A key is the code 1 and a signed 16-bit value, low byte first: 01 80 is 0x8001 = -32767. The
    // single 0 between the two messages yields no key.
    const uint8_t key[] = {1, 0x01, 0x80, 0, 1, 0x39, 0x00};
    ASSERT_EQ(peer_->SendExact(key, sizeof key), 0);
    int first = 0;
    // TakeKey gives 0 while the queue is empty, so the loop polls until the receiving side has
    // delivered the key.
    for (int i = 0; i < 1000 && (first = client_->TakeKey()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(first, -32767);
    int second = 0;
    for (int i = 0; i < 1000 && (second = client_->TakeKey()) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(second, 0x39);
}

} // namespace
