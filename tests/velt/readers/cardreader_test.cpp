#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "logcapture.h"
#include "readers/cardreader.h"
#include "readers/cardser.h"
#include "readers/readerfactory.h"
#include "tempdir.h"
#include "vireo/app/app.h"
#include "vireo/core/sem.h"

namespace {

// A reader whose thread runs a body given by the test, between the start-up handshake and
// Terminate, and counts the badges the hand-over ignored.
class TestReader : public CardReader {
public:
    TestReader(int number, const TermContext& context, std::function<void(TestReader&)> body = {})
        : CardReader(number, context), body_(std::move(body)) {}
    ~TestReader() override { WaitEnd(); }
    void BadgeIgnored() override { ++ignored; }
    std::atomic<int> ignored{0};

protected:
    int Setup() override {
        SetName("TestReader");
        return 0;
    }
    int Loop() override {
        if (body_) body_(*this);
        return 1;
    }

private:
    std::function<void(TestReader&)> body_;
};

// The terminal's side of the hand-over: records every badge; with hold set, keeps the reader
// blocked (pausable, as the terminal thread does) until Release.
class FakeTarget : public CBadgeTarget {
public:
    int Deliver(CardReader* reader, const char* text) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            badges_.push_back({reader->GetNumber(), text});
        }
        if (!hold) return 0;
        ++blocked;
        while (release_.Wait(50) != 0) {
            if (IsShutdownRequested()) return 1;
            reader->CheckPause();
        }
        --blocked;
        return 0;
    }
    void Release() { release_.Post(); }
    std::vector<std::pair<int, std::string>> Badges() {
        std::lock_guard<std::mutex> guard(mutex_);
        return badges_;
    }
    std::atomic<bool> hold{false};
    std::atomic<int> blocked{0};

private:
    std::mutex mutex_;
    std::vector<std::pair<int, std::string>> badges_;
    CSemaphore release_{0};
};

bool Eventually(const std::function<bool()>& done, int limitMs = 10000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
        if (done()) return true;
        CSys::Sleep(10);
    }
    return done();
}

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGroup();
        if (gVars == nullptr) gVars = new CVars();
        log_.Log().SetNamePrefix(0);
        std::ofstream(dir_ / "config.ini") << "[BADGE]\nMINTIME=300\n"
                                              "[READER]\nVERSO1=1\nVERSO2=2\nPORT3=4\nCODE3=1\n"
                                              // The ID3D reader's bridge on any free port.
                                              "[SLAN]\nPORT=0\n";
        config_ = std::make_unique<CConfigFileTerm>((dir_ / "config.ini").c_str());
        context_ = std::make_unique<TermContext>(*config_);
        context_->badgeTarget = &target_;
    }
    void TearDown() override {
        RequestShutdown(0);
        ReleaseTerminated();
        readers_.clear();
        devices_.clear();
        ResetGroup();
    }
    TestReader& Reader(int number, std::function<void(TestReader&)> body = {}) {
        readers_.push_back(std::make_unique<TestReader>(number, *context_, std::move(body)));
        return *readers_.back();
    }
    TestReader& Started(int number, std::function<void(TestReader&)> body) {
        TestReader& r = Reader(number, std::move(body));
        r.Resume();
        r.WaitInitialized();
        r.Start();
        return r;
    }

    LogCapture log_{kLevelInfo};
    TempDir dir_;
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<TermContext> context_;
    FakeTarget target_;
    std::vector<std::unique_ptr<TestReader>> readers_;
    // Real reader kinds, destroyed after their release.
    std::vector<std::unique_ptr<CardReader>> devices_;
};

TEST(CardReaderClean, CodeCharactersAreCheckedThenHexLettersMapped) {
    LogCapture log(kLevelWarning);
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {">12345", ">12345"},
        {"<0:;<=>?", "<0ABCDEF"},
        {">12A4", "E99"},
        {">1 2", "E99"},
        {"<12\x7F", "E99"},
        {">", ">"},
        {"", ""},
        {"X:9", "XA9"},
        {":12", ":12"},
        {">@", "E99"},
        {">/1", "E99"},
    };
    for (const auto& c : cases) {
        char text[CardReader::kMaxBadgeLen];
        std::strcpy(text, c.in);
        CardReader::CleanBadge(text);
        EXPECT_STREQ(text, c.out) << c.in;
    }
    EXPECT_TRUE(HasLine(log.Take(), "Badge non ascii : >12A4"));
}

TEST(CardReaderTag, TagNumbersBecomeHexDigitsInSixtyFourBits) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        // 1234567890 = 0x499602D2; the letters travel as ':'..'?'.
        {">0011234567890", ">01499602=2"},
        // 9999999999 does not fit in 32 bits: 0x2540BE3FF.
        {"<2559999999999", "<??2540;>3??"},
        {">256000000001012", ">000000000:12"},
        {">001", ">0100000000"},
        {"12345", "12345"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CardReader::TagText(c.in), c.out) << c.in;
}

TEST_F(HandOverTest, BadgeIsCleanedAndPublishesTheReader) {
    TestReader& r = Reader(3);
    EXPECT_EQ(r.Deliver(">12:4"), 0);
    ASSERT_EQ(target_.Badges().size(), 1u);
    EXPECT_EQ(target_.Badges()[0], std::make_pair(3, std::string(">12A4")));
    EXPECT_EQ(gVars->GetInt("READER"), 3);
    auto lines = log_.Take();
    EXPECT_TRUE(HasLine(lines, "Lettore 3 Port 4 code 1"));
    EXPECT_TRUE(HasLine(lines, "Badge 05 0123456789012345678901234567890"));
    EXPECT_TRUE(HasLine(lines, " ===> : >12A4"));
}

TEST_F(HandOverTest, VersoForcesTheDirection) {
    EXPECT_EQ(Reader(1).Deliver("<111"), 0);
    EXPECT_EQ(Reader(2).Deliver(">222"), 0);
    // Without a direction there is nothing to force.
    EXPECT_EQ(Reader(2).Deliver("E99"), 0);
    auto badges = target_.Badges();
    ASSERT_EQ(badges.size(), 3u);
    EXPECT_EQ(badges[0].second, ">111");
    EXPECT_EQ(badges[1].second, "<222");
    EXPECT_EQ(badges[2].second, "E99");
}

TEST_F(HandOverTest, RepeatWithinMinTimeIsIgnoredPerReader) {
    TestReader& a = Reader(0);
    TestReader& b = Reader(3);
    EXPECT_EQ(a.Deliver(">100"), 0);
    EXPECT_EQ(a.Deliver(">100"), 0); // repeat: dropped
    EXPECT_EQ(b.Deliver(">100"), 0); // another reader: delivered
    EXPECT_EQ(a.Deliver(">101"), 0); // another badge: delivered
    EXPECT_EQ(a.Deliver(">101"), 0); // repeat of it: dropped
    EXPECT_EQ(a.Deliver("E99"), 0);
    EXPECT_EQ(a.Deliver("E99"), 0); // no direction: never filtered
    EXPECT_EQ(a.ignored, 2);
    EXPECT_TRUE(HasLine(log_.Take(), "Badge '>100' ignored ("));
    CSys::Sleep(350); // past MINTIME
    EXPECT_EQ(a.Deliver("E99"), 0);
    EXPECT_EQ(a.Deliver(">100"), 0);
    EXPECT_EQ(a.Deliver(">100"), 0);
    std::vector<std::string> texts;
    for (const auto& b2 : target_.Badges())
        texts.push_back(b2.second);
    EXPECT_EQ(texts,
              (std::vector<std::string>{">100", ">100", ">101", "E99", "E99", "E99", ">100"}));
}

TEST_F(HandOverTest, OverLongTextIsRefusedWithoutWaitingForTheLock) {
    target_.hold = true;
    Started(0, [](TestReader& r) { r.Deliver(">1"); });
    ASSERT_TRUE(Eventually([this] { return target_.blocked == 1; }));
    // Reader 0 holds the common lock; an over-long text from reader 3 never waits for it.
    const std::string text = ">" + std::string(CardReader::kMaxBadgeLen - 1, '1');
    const uint32_t start = CSys::GetTickCount();
    EXPECT_EQ(Reader(3).Deliver(text.c_str()), 0);
    EXPECT_LT(CSys::GetTickCount() - start, 1000u);
    EXPECT_EQ(target_.Badges().size(), 1u);
    EXPECT_TRUE(HasLine(log_.Take(), "badge of more than 40 characters refused"));
    // 40 characters are a badge.
    target_.hold = false;
    target_.Release();
    EXPECT_EQ(Reader(3).Deliver(text.substr(0, 40).c_str()), 0);
    EXPECT_EQ(target_.Badges().size(), 2u);
}

TEST_F(HandOverTest, ReaderWaitingForTheLockStillPauses) {
    target_.hold = true;
    Started(0, [](TestReader& r) { r.Deliver(">1"); });
    ASSERT_TRUE(Eventually([this] { return target_.blocked == 1; }));
    std::atomic<bool> delivered{false};
    Started(3, [&delivered](TestReader& r) {
        r.Deliver(">2");
        delivered = true;
    });
    CSys::Sleep(100);
    EXPECT_FALSE(delivered);
    // Both readers park: the one at the terminal and the one at the lock.
    SetPause(1);
    EXPECT_EQ(GetPausedThreads(), 2);
    EXPECT_TRUE(HasLine(log_.Take(), "System paused"));
    SetPause(0);
    target_.hold = false;
    target_.Release();
    EXPECT_TRUE(Eventually([&delivered] { return delivered.load(); }));
    ASSERT_EQ(target_.Badges().size(), 2u);
    EXPECT_EQ(target_.Badges()[1].second, ">2");
}

// Without its device a reader's start-up tries for many seconds (a head: the version three
// times, then each light; a coupler: its description twice, seconds per answer; the second
// reader of a double head waits for the first one's start-up). A pause asked meanwhile is
// followed between two attempts, long before the start-up has gone through its steps, and a
// stop ends it.
TEST_F(HandOverTest, DeviceStartUpFollowsAPauseAndAStop) {
    struct Kind {
        int type;
        int readers; // on the same port
        const char* failure;
    };
    for (const Kind& kind :
         {Kind{0, 1, "Errore startup testina"}, Kind{1, 2, "Errore startup testina"},
          Kind{2, 1, "Error initializing smart card"}, Kind{5, 1, "Online"}}) {
        SCOPED_TRACE(kind.type);
        ResetGroup();
        log_.Take(); // the last kind's lines
        for (int i = 0; i < kind.readers; ++i) {
            const std::string n = std::to_string(5 + i);
            config_->SetInt("READER", ("TYPE" + n).c_str(), kind.type);
            config_->SetInt("READER", ("PORT" + n).c_str(), 40); // no such port
            config_->SetInt("READER", ("CODE" + n).c_str(), i);
            devices_.push_back(CreateReader(5 + i, *context_));
            ASSERT_NE(devices_.back(), nullptr);
            devices_.back()->Resume();
            ASSERT_EQ(devices_.back()->WaitInitialized(), 0);
        }
        for (auto& device : devices_)
            device->Start();
        SetPause(1); // returns once every reader has parked
        EXPECT_EQ(GetPausedThreads(), kind.readers);
        EXPECT_FALSE(HasLine(log_.Take(), kind.failure));
        SetPause(0);
        RequestShutdown(0);
        EXPECT_TRUE(Eventually([] { return GetWaitedThreads() == 0; }));
        ReleaseTerminated();
        devices_.clear();
    }
}

TEST_F(HandOverTest, StopEndsTheWaitForTheLock) {
    target_.hold = true;
    Started(0, [](TestReader& r) { r.Deliver(">1"); });
    ASSERT_TRUE(Eventually([this] { return target_.blocked == 1; }));
    std::atomic<int> result{-1};
    Started(3, [&result](TestReader& r) { result = r.Deliver(">2"); });
    CSys::Sleep(50);
    RequestShutdown(0);
    EXPECT_TRUE(Eventually([&result] { return result.load() == 1; }));
}

TEST_F(HandOverTest, WithoutTerminalTheBadgeIsDroppedAndLogged) {
    context_->badgeTarget = nullptr;
    EXPECT_EQ(Reader(0).Deliver(">5"), 0);
    EXPECT_TRUE(HasLine(log_.Take(), "No terminal thread: badge '>5' dropped"));
}

TEST_F(HandOverTest, FactoryCreatesTheKindsOfThisBuild) {
    const struct {
        int type;
        const char* cls; // null: no reader
    } cases[] = {{0, "CardReaderKZ"},
                 {1, "CardReaderKZA"},
                 {2, "CardSmart"},
                 {3, "CardTRInOut"},
                 {4, nullptr},
                 {5, "CardID3D"},
                 {6, "CardReaderSerial"},
                 {7, nullptr},
                 {8, "CardPR525"},
                 {9, nullptr},
                 {-1, nullptr}};
    for (const auto& c : cases) {
        config_->SetInt("READER", "TYPE5", c.type);
        std::unique_ptr<CardReader> reader = CreateReader(5, *context_);
        if (c.cls == nullptr) {
            EXPECT_EQ(reader, nullptr) << c.type;
        } else {
            ASSERT_NE(reader, nullptr) << c.type;
            EXPECT_STREQ(reader->GetClass(), c.cls);
            EXPECT_EQ(reader->GetNumber(), 5);
            EXPECT_EQ(reader->GetType(), c.type);
        }
    }
    const auto lines = log_.Take();
    EXPECT_TRUE(HasLine(lines, "Reader # 5: unknown type 9"));
    // A station of the RS485 bus and a head of the DAZ485 network need their line.
    EXPECT_TRUE(HasLine(lines, "Reader # 5: RS485 non configurata"));
    EXPECT_TRUE(HasLine(lines, "Reader # 5: DAZ485 non configurata"));
}

} // namespace
