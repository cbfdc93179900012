// The line thread against a device at the far end of an in-process port: polling, the
// sequence bit, repeats, and a device that stops answering while a command waits.
#include "daz485/daz485.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vireo/net/serial.h"

namespace {

struct Request {
    uint8_t number, flags;
    std::vector<uint8_t> payload;
};

// A device that reads request frames from the port's far end and answers them while told to.
class FarDevice {
public:
    explicit FarDevice(VSerial& port) : port_(port), thread_([this] { Run(); }) {}
    ~FarDevice() {
        stop_ = true;
        thread_.join();
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }
    std::atomic<bool> answers{true};

private:
    void Run() {
        std::vector<uint8_t> bytes;
        while (!stop_) {
            uint8_t b = 0;
            if (port_.GetChar(b) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (bytes.empty() && b != daz485::kStart) continue;
            bytes.push_back(b);
            if (bytes.size() < 4 || bytes.size() < bytes[3] + 6u) continue;
            Request r{bytes[1], bytes[2], std::vector<uint8_t>(bytes.begin() + 4, bytes.end() - 2)};
            bytes.clear();
            {
                std::lock_guard<std::mutex> lock(lock_);
                requests_.push_back(r);
            }
            if (!answers) continue;
            std::vector<uint8_t> payload = {r.payload[0], 0x69};
            uint8_t out[daz485::kMaxAnswer];
            const size_t n = daz485::BuildAnswer(r.number, daz485::kAnswer | (r.flags & 1),
                                                 payload.data(), payload.size(), out, sizeof out);
            for (size_t i = 0; i < n; ++i)
                port_.PutChar(out[i]);
        }
    }

    VSerial& port_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Request> requests_;
    std::thread thread_;
};

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 10) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

class Daz485Line : public ::testing::Test {
protected:
    void SetUp() override {
        CSerial::UninstallAll();
        CSerial::Install(&port_);
    }
    void TearDown() override { CSerial::UninstallAll(); }
    VSerial port_{"line", 1024, 1024};
};

TEST_F(Daz485Line, CommandsAlternateTheSequenceBitAndALostDeviceFailsAtOnce) {
    FarDevice device(port_);
    CX00LINE line(0, 0);
    CX00Device* record = line.GetDevice(5);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(line.GetDevice(0), nullptr);
    EXPECT_EQ(line.GetDevice(32), nullptr);
    const uint8_t read[] = {9, 0, 0};
    uint8_t reply[8];
    EXPECT_EQ(line.Transact(5, read, sizeof read, reply, sizeof reply), CX00LINE::kOffline);
    EXPECT_EQ(line.Transact(6, read, sizeof read, reply, sizeof reply), CX00LINE::kNoRecord);
    EXPECT_EQ(line.Transact(40, read, sizeof read, reply, sizeof reply), CX00LINE::kBadNumber);
    line.Resume();
    ASSERT_TRUE(WaitFor([&] { return record->Has(CX00Device::kOnline); }));
    ASSERT_EQ(line.Transact(5, read, sizeof read, reply, sizeof reply), CX00LINE::kDone);
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 3), (std::vector<uint8_t>{2, 9, 0x69}));
    // A new request carries the other bit; a repeat (an answer that came too late) the same
    // bit and the repeat flag.
    std::vector<Request> seen = device.Requests();
    ASSERT_GE(seen.size(), 2u);
    for (size_t i = 1; i < seen.size(); ++i) {
        const bool repeat = (seen[i].flags & daz485::kRepeated) != 0;
        EXPECT_EQ((seen[i].flags & 1) == (seen[i - 1].flags & 1), repeat) << i;
    }
    device.answers = false;
    const size_t before = device.Requests().size();
    EXPECT_EQ(line.Transact(5, read, sizeof read, reply, sizeof reply), CX00LINE::kNoAnswer);
    EXPECT_FALSE(record->Has(CX00Device::kOnline));
    seen = device.Requests();
    // The lost request was repeated with the same sequence bit and the repeat flag.
    ASSERT_GE(seen.size(), before + 2);
    const Request& last = seen.back();
    const Request& previous = seen[seen.size() - 2];
    EXPECT_NE(last.flags & daz485::kRepeated, 0);
    EXPECT_EQ(last.flags & 1, previous.flags & 1);
    // Offline: refused at once, without touching the line.
    EXPECT_EQ(line.Transact(5, read, sizeof read, reply, sizeof reply), CX00LINE::kOffline);
    const CX00LINE::Figures f = line.GetFigures();
    EXPECT_GT(f.retries, 0u);
    EXPECT_GT(f.sent, f.received);

    // Back on line; an answer longer than the caller's buffer is refused, not cut.
    device.answers = true;
    ASSERT_TRUE(WaitFor([&] { return record->Has(CX00Device::kOnline); }));
    uint8_t tiny[2];
    EXPECT_EQ(line.Transact(5, read, sizeof read, tiny, sizeof tiny), CX00LINE::kNoAnswer);
    line.Stop();
}

} // namespace
