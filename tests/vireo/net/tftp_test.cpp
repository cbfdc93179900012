// TFTP: the packet rules, our client against our server in one process, and the client
// against a scripted peer for the cases a real server does not show on demand (an ERROR from
// a new port, a duplicate ACK, a transfer that stops halfway).
#include "vireo/net/tftp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

std::string FileText(const fs::path& p) {
    // Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty
    // string, so a test that cares about existence asks fs::exists.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the next step uses it.
    std::ofstream(p, std::ios::binary) << text;
}

// Short waits for server and client alike, so that tests in which a peer falls silent end quickly;
// on loopback an answer needs far less.
CTftp::Timing Quick() {
    CTftp::Timing t;
    t.connectTries = 2;
    t.connectWaitMs = 300;
    t.blockTries = 2;
    t.blockWaitMs = 300;
    t.finalWaitMs = 50;
    return t;
}

TEST(TftpPackets, ParseTable) {
    // The lengths are given by hand because the packets contain zero bytes, and the zero that C++
    // adds to a literal is not counted: "\0\1abc" with 5 really has no end to its name. Numbers
    // are read high byte first, so \0\7 is 7. An ERROR text without its final zero is accepted, a
    // request name without one is not.
    struct Case {
        std::string bytes;
        bool ok;
        uint16_t opcode;
        uint16_t number;
        const char* name;
    } cases[] = {
        {std::string("\0\1a.txt\0octet\0", 14), true, tftp::kRrq, 0, "a.txt"},
        {std::string("\0\2b\0octet\0", 10), true, tftp::kWrq, 0, "b"},
        {std::string("\0\1\0octet\0", 9), false, 0, 0, ""}, // empty name
        {std::string("\0\1abc", 5), false, 0, 0, ""},       // name not ended
        {std::string("\0\3\xff\xff", 4), true, tftp::kData, 65535, ""},
        {std::string("\0\4\0\7", 4), true, tftp::kAck, 7, ""},
        {std::string("\0\4\0\7x", 5), false, 0, 0, ""}, // ACK too long
        {std::string("\0\5\0\1nope\0", 9), true, tftp::kError, 1, "nope"},
        {std::string("\0\5\0\2open", 8), true, tftp::kError, 2, "open"}, // message not ended
        {std::string("\0\x09\0\0", 4), false, 0, 0, ""},
        {std::string("\0\3", 2), false, 0, 0, ""},
    };
    for (const auto& c : cases) {
        tftp::Packet p;
        const bool ok =
            tftp::Parse(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), p);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.bytes);
        // After a refusal the packet's fields mean nothing, so the zeros in those rows are not
        // compared.
        if (!ok) continue;
        EXPECT_EQ(p.opcode, c.opcode);
        EXPECT_EQ(p.number, c.number);
        EXPECT_EQ(p.name, c.name);
    }
    // A DATA packet with 513 bytes behind its 4-byte header, one more than a block may hold.
    std::string big(4 + 513, '\0');
    big[1] = 3;
    tftp::Packet p;
    EXPECT_FALSE(tftp::Parse(reinterpret_cast<const uint8_t*>(big.data()), big.size(), p));
}

TEST(TftpPackets, ErrorCodesFollowTheFailure) {
    using vireo::platform::ErrorKind;
    EXPECT_EQ(tftp::ErrorCodeFor(ErrorKind::kMissing), tftp::kFileNotFound);
    EXPECT_EQ(tftp::ErrorCodeFor(ErrorKind::kDenied), tftp::kAccessViolation);
    EXPECT_EQ(tftp::ErrorCodeFor(ErrorKind::kNoSpace), tftp::kDiskFull);
    // The kind without a code of its own falls back to the general one.
    EXPECT_EQ(tftp::ErrorCodeFor(ErrorKind::kOther), tftp::kNotDefined);
}

// Our server in a thread, serving a directory; names "secret" are refused.
class TftpLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        server_.SetTiming(Quick());
        // Returning false refuses the request; otherwise path receives the file to use. Names with
        // ".." are refused because joined to srv_ they could lead out of the directory. The
        // unnamed flag is ignored, so the rule is the same for each kind of request.
        server_.SetNameRule([this](const std::string& name, bool, std::string& path) {
            if (name == "secret" || name.find("..") != std::string::npos) return false;
            path = srv_ / name;
            return true;
        });
        // Port 0 lets the system choose, so the real port is known only after opening. Both happen
        // before the thread starts to use the server.
        ASSERT_EQ(server_.ServerOpen(0), 0);
        port_ = server_.ServerPort();
        // ServeOnce gets a limit so that it returns when no client calls and the loop can look at
        // stop_.
        thread_ = std::thread([this] {
            while (!stop_)
                server_.ServeOnce(50);
        });
        client_.SetTiming(Quick());
        client_.SetServerPort(port_);
    }
    void TearDown() override {
        // The flag goes up before the join, or the loop would not end. The join has to come before
        // the members are destroyed, since the thread uses server_, srv_ and stop_.
        stop_ = true;
        thread_.join();
    }
    TempDir srv_;
    TempDir cli_;
    CTftp server_;
    CTftp client_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(TftpLoopback, PutAndGetWholeBlocksAndShortFiles) {
    // A block holds 512 bytes and a shorter one ends the transfer. So 0 bytes need one empty
    // block, 511 just miss a full one, 1024 are two full blocks and an empty third, and 70000 are
    // 136 full blocks and one of 368 bytes.
    for (size_t size : {size_t(0), size_t(1), size_t(511), size_t(1024), size_t(70000)}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>(i * 7 + size);
        WriteFile(cli_.Path() / "up", data);
        ASSERT_EQ(client_.Put((cli_ / std::string("up")).c_str(), "stored", "127.0.0.1"), 0)
            << size;
        // Read as soon as Put returns, so the stored file must be complete by the time the client
        // reports success.
        EXPECT_EQ(FileText(srv_.Path() / "stored"), data) << size;
        ASSERT_EQ(client_.Get((cli_ / std::string("down")).c_str(), "stored", "127.0.0.1"), 0)
            << size;
        EXPECT_EQ(FileText(cli_.Path() / "down"), data) << size;
    }
}

TEST_F(TftpLoopback, RefusedAndMissingNamesFailWithoutTouchingFiles) {
    // The file does exist on the server, so the failure comes from the name rule and not from a
    // missing file.
    WriteFile(srv_.Path() / "secret", "s");
    WriteFile(cli_.Path() / "down", "old");
    EXPECT_EQ(client_.Get((cli_ / std::string("down")).c_str(), "secret", "127.0.0.1"), 1);
    EXPECT_EQ(client_.Get((cli_ / std::string("down")).c_str(), "missing", "127.0.0.1"), 1);
    // Neither failed Get may have emptied or replaced the local file that was there before.
    EXPECT_EQ(FileText(cli_.Path() / "down"), "old");
    // A missing local file: no request goes out, so the remote file is never emptied.
    WriteFile(srv_.Path() / "kept", "remote");
    EXPECT_EQ(client_.Put((cli_ / std::string("nothing")).c_str(), "kept", "127.0.0.1"), 1);
    EXPECT_EQ(FileText(srv_.Path() / "kept"), "remote");
}

// A peer scripted by the test on loopback: it sees what the client sends and answers from the
// socket it chooses.
class ScriptedPeer {
public:
    // Two sockets on ports of the system's choice: main_ is where requests arrive, and other_
    // stands for the new port from which a TFTP server carries on a transfer.
    ScriptedPeer() : main_("UDP"), other_("UDP") {
        main_.Bind(SocketAddress{0x7F000001, 0});
        other_.Bind(SocketAddress{0x7F000001, 0});
    }
    int Port() {
        SocketAddress a;
        main_.GetSockName(&a);
        return a.port;
    }
    // The next packet on s (within ms), parsed; opcode 0 when none.
    tftp::Packet Next(CSocket& s, SocketAddress& from, int ms = 2000) {
        // The sender's address goes into from, which is how the scripts learn where to send their
        // answers. A time-out, a receive error and a packet that does not parse all give the same
        // empty result.
        int n = s.RecvFrom(buf_, sizeof buf_, &from, ms);
        tftp::Packet p;
        if (n <= 0 || !tftp::Parse(buf_, static_cast<size_t>(n), p)) return tftp::Packet{};
        return p;
    }
    void SendTo(CSocket& s, const uint8_t* bytes, size_t n, const SocketAddress& to) {
        s.SendTo(bytes, static_cast<int>(n), to, 1000);
    }
    CSocket main_;
    CSocket other_;
    uint8_t buf_[tftp::kPacketMax];
};

TEST(TftpClient, ErrorFromTheServersNewPortEndsTheTransferAtOnce) {
    TempDir dir;
    ScriptedPeer peer;
    // The script needs its own thread because Get blocks until the transfer ends. A failed ASSERT
    // inside it leaves only the lambda.
    std::thread t([&] {
        SocketAddress from;
        tftp::Packet p = peer.Next(peer.main_, from);
        ASSERT_EQ(p.opcode, tftp::kRrq);
        uint8_t out[tftp::kPacketMax];
        peer.SendTo(peer.other_, out, tftp::BuildError(out, 1, "File not found"), from);
    });
    CTftp client;
    CTftp::Timing slow = Quick();
    slow.connectWaitMs = 5000; // an ignored refusal would wait this out
    client.SetTiming(slow);
    client.SetServerPort(peer.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Get((dir / std::string("x")).c_str(), "x", "127.0.0.1"), 1);
    // 4 s lie below the 5 s wait set above, so a client that ignored the refusal could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    // Joined before the end of the test, as the thread works on peer by reference.
    t.join();
    // A refused request must not leave even an empty file.
    EXPECT_FALSE(fs::exists(dir.Path() / "x"));
}

TEST(TftpClient, DuplicateAckResendsTheCurrentBlockAndStrangersAreIgnored) {
    TempDir dir;
    // 600 bytes make one full block of 512 and a last one of 88, the size checked further down.
    WriteFile(dir.Path() / "f", std::string(600, 'a'));
    ScriptedPeer peer;
    // Filled by the script's thread and read here only after the join, so it needs no lock.
    std::vector<int> dataSeen;
    std::thread t([&] {
        SocketAddress from;
        tftp::Packet p = peer.Next(peer.main_, from);
        ASSERT_EQ(p.opcode, tftp::kWrq);
        uint8_t out[tftp::kPacketMax];
        // The transfer continues on the new port.
        peer.SendTo(peer.other_, out, tftp::BuildAck(out, 0), from);
        p = peer.Next(peer.other_, from);
        dataSeen.push_back(p.number);
        // A stranger's ACK of block 1 (the old port) changes nothing.
        peer.SendTo(peer.main_, out, tftp::BuildAck(out, 1), from);
        // Our own duplicate ACK 0 makes the client send block 1 again.
        peer.SendTo(peer.other_, out, tftp::BuildAck(out, 0), from);
        p = peer.Next(peer.other_, from);
        dataSeen.push_back(p.number);
        peer.SendTo(peer.other_, out, tftp::BuildAck(out, 1), from);
        p = peer.Next(peer.other_, from);
        dataSeen.push_back(p.number);
        EXPECT_EQ(p.size, 88u);
        peer.SendTo(peer.other_, out, tftp::BuildAck(out, 2), from);
    });
    CTftp client;
    client.SetTiming(Quick());
    client.SetServerPort(peer.Port());
    EXPECT_EQ(client.Put((dir / std::string("f")).c_str(), "f", "127.0.0.1"), 0);
    t.join();
    // The second 1 is the repeat after the duplicate ACK 0. Had the stranger's ACK of block 1 been
    // accepted, a 2 would stand in its place.
    EXPECT_EQ(dataSeen, (std::vector<int>{1, 1, 2}));
}

TEST(TftpClient, TransferThatStopsHalfwayLeavesTheOldFile) {
    TempDir dir;
    WriteFile(dir.Path() / "f", "old");
    ScriptedPeer peer;
    std::thread t([&] {
        SocketAddress from;
        tftp::Packet p = peer.Next(peer.main_, from);
        ASSERT_EQ(p.opcode, tftp::kRrq);
        uint8_t out[tftp::kPacketMax];
        std::string block(512, 'n');
        // A full block of 512 tells the client that more follows, so it cannot take the transfer
        // for finished.
        peer.SendTo(peer.other_, out, tftp::BuildData(out, 1, block.data(), block.size()), from);
        // Then silence: the client gives up after its tries.
        while (peer.Next(peer.other_, from, 1000).opcode == tftp::kAck) {
        }
    });
    CTftp client;
    client.SetTiming(Quick());
    client.SetServerPort(peer.Port());
    EXPECT_EQ(client.Get((dir / std::string("f")).c_str(), "f", "127.0.0.1"), 1);
    t.join();
    // The block that did arrive must not have reached the old file, and no half-filled f.tmp may
    // stay beside it.
    EXPECT_EQ(FileText(dir.Path() / "f"), "old");
    EXPECT_FALSE(fs::exists(dir.Path() / "f.tmp"));
}

} // namespace
