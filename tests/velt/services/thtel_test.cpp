/*
 * Runs a terminal client round by round against a real loopback socket. The fixture listens on a
 * local port and points the client's settings at it; each test calls Begin first, because the
 * screen helpers use the client object, and then Loop as often as needed. Bytes sent from the
 * server end are checked as text on the client's screen, and a key pushed into the display is
 * checked as bytes arriving at the server.
 */
#include "services/thtel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "logcapture.h"
#include "tempdir.h"
#include "vireo/core/socket.h"
#include "vireo/display/graphw.h"

namespace {

// The thread's steps run on the test's own thread, one round at a time.
class SteppedTel : public CThreadTel {
public:
    using CThreadTel::Begin;
    using CThreadTel::CThreadTel;
    using CThreadTel::Loop;
};

class TelThread : public ::testing::Test {
protected:
    TelThread() : config_((dir_ / "config.ini").c_str()), context_(config_) {
        CGWindows::SetDefaultWidth(320);
        CGWindows::SetDefaultHeight(240);
        display_ = std::make_unique<CGWindows>(true);
        // Port 0 lets the system choose a free port, and GetSockName reads the chosen one back for
        // the settings.
        SocketAddress address{0x7F000001, 0};
        listener_.Bind(address);
        listener_.Listen(1);
        listener_.GetSockName(&address);
        settings_.server = "127.0.0.1";
        settings_.port = address.port;
        settings_.startDelayMs = settings_.retryMs = settings_.lostMs = 0;
    }
    // The default sizes are static, so tests that follow in this process would otherwise inherit
    // 320 by 240.
    ~TelThread() override {
        CGWindows::SetDefaultWidth(640);
        CGWindows::SetDefaultHeight(480);
    }
    // Rounds of the thread until done() holds; false after 500 rounds.
    template <class Done> bool LoopUntil(SteppedTel& tel, Done done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            tel.Loop();
        }
        // The last round may have been the one that met the condition.
        return done();
    }
    std::string Screen(SteppedTel& tel) { return tel.Client()->Screen().Text(); }
    // The rows joined, for messages that wrap past a row's end.
    std::string Flat(SteppedTel& tel) {
        std::string text;
        for (int r = 0; r < tel.Client()->Screen().Rows(); ++r)
            text += tel.Client()->Screen().RowText(r);
        return text;
    }

    LogCapture log_{kLevelInfo};
    // Members are built in declaration order: config_ needs the path from dir_, and context_ needs
    // config_.
    TempDir dir_;
    CConfigFileTerm config_;
    TermContext context_;
    std::unique_ptr<CGWindows> display_;
    CSocket listener_{"TCP"};
    TelClientSettings settings_;
};

TEST_F(TelThread, ShowsTheSessionSendsKeysAndReconnectsAfterALoss) {
    SteppedTel tel(context_, settings_, *display_);
    tel.Begin();
    ASSERT_NE(tel.Client(), nullptr);
    EXPECT_EQ(tel.Client()->Screen().Columns(), 320 / display_->GetCharWidth());
    ASSERT_EQ(tel.Loop(), 0);
    ASSERT_TRUE(tel.IsConnected());
    SocketAddress peer;
    // The listen queue completes the connection, so the client can connect before Accept runs on
    // this same thread.
    std::unique_ptr<CSocket> server(listener_.Accept(&peer, 5000));
    ASSERT_NE(server, nullptr);
    EXPECT_NE(Screen(tel).find("Connecting to 127.0.0.1"), std::string::npos);

    // 4 bytes clear the screen, 6 move to row 2, column 3, and 5 are the text; hence two blanks
    // before hello.
    server->Send("\x1b[2J\x1b[2;3Hhello", 15, 1000);
    ASSERT_TRUE(LoopUntil(tel, [&] { return Screen(tel).find("  hello") != std::string::npos; }));
    display_->PushKey(13);
    ASSERT_TRUE(LoopUntil(tel, [&] { return !display_->KeyAvailable(); }));
    // After the client's offers of type and size (6 bytes) comes Enter as CR LF.
    std::string got;
    char buffer[64];
    // TCP may deliver the 6 + 2 bytes in pieces, so reading goes on until all 8 are in.
    while (got.size() < 8) {
        const int n = server->Recv(buffer, sizeof buffer, 5000);
        ASSERT_GT(n, 0);
        got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.substr(6), "\r\n");

    server.reset();
    ASSERT_TRUE(LoopUntil(tel, [&] { return !tel.IsConnected(); }));
    // The screen keeps the session until the next connect.
    EXPECT_NE(Screen(tel).find("  hello"), std::string::npos);
}

TEST_F(TelThread, AnUnreachableServerIsRetriedWithAMessage) {
    listener_.Close();
    SteppedTel tel(context_, settings_, *display_);
    tel.Begin();
    EXPECT_EQ(tel.Loop(), 0);
    EXPECT_FALSE(tel.IsConnected());
    EXPECT_NE(Flat(tel).find("Error retry in 5 secs."), std::string::npos);
    // Each attempt starts from a cleared screen.
    EXPECT_EQ(tel.Loop(), 0);
    const std::string flat = Flat(tel);
    EXPECT_NE(flat.find("Error retry in 5 secs."), std::string::npos);
    // Equal first and last positions mean the text of the first attempt is gone.
    EXPECT_EQ(flat.find("Connecting"), flat.rfind("Connecting"));
}

} // namespace
