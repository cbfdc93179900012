/*
 * Runs the LPR script command against a small print server inside the test, to check what goes
 * over the wire and which arguments are refused. The server listens on a free port of the loopback
 * address, and the test puts that port into the configuration which the host hands to the command
 * through its context. The server's thread keeps the first bytes it receives and answers with a
 * refusal. That text may be read only after Join(), since the thread writes it without a lock.
 */
#include "services/scrlpr.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "scriptfixture.h"
#include "vireo/core/socket.h"

namespace {

inline const int lprCommandAdded = (RegisterLprCommands(), 0);

// A test host with a terminal context whose LPR:PORT names the test's server.
class LprHost : public scripttest::TestHost {
public:
    // context_ refers to config_, so config_ has to be declared first. A port set later through
    // Config() thus reaches the command.
    explicit LprHost(const std::string& dir)
        : config_((dir + "/config.ini").c_str()), context_(config_) {}
    const TermContext* Context() override { return &context_; }
    CConfigFileTerm& Config() { return config_; }

private:
    CConfigFileTerm config_;
    TermContext context_;
};

// A server that takes one connection, records the first command line and refuses it.
class RefusingServer {
public:
    RefusingServer() {
        // Port 0 lets the system choose a free one, and GetSockName() reads it back. Listening
        // starts before the thread does, so a client can connect even if Accept() has not been
        // reached yet.
        SocketAddress address{0x7F000001, 0};
        listener_.Bind(address);
        listener_.Listen(1);
        listener_.GetSockName(&address);
        port_ = address.port;
        thread_ = std::thread([this] {
            SocketAddress peer;
            std::unique_ptr<CSocket> conn(listener_.Accept(&peer, 10000));
            if (!conn) return;
            char buffer[256];
            const int n = conn->Recv(buffer, sizeof buffer, 10000);
            if (n > 0) received_.assign(buffer, static_cast<size_t>(n));
            const char refusal = 1;
            conn->Send(&refusal, 1, 1000);
        });
    }
    // Destroying a thread that is still joinable ends the program, so the join also happens when a
    // test leaves early.
    ~RefusingServer() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return port_; }
    const std::string& Received() const { return received_; }

private:
    CSocket listener_{"TCP"};
    int port_ = 0;
    std::thread thread_;
    std::string received_;
};

class LprCommand : public scripttest::ScriptTest {
protected:
    LprHost host{dir_.Path()};
    int Line(const std::string& text) {
        CScript script("line", &host);
        return script.ExecuteLine(text);
    }
};

TEST_F(LprCommand, SendsTheQueueToTheConfiguredServerAndLogsItsRefusal) {
    Write("report.txt", "line\n");
    RefusingServer server;
    ASSERT_EQ(host.Config().SetFromText("LPR", "PORT", std::to_string(server.Port()).c_str()), 0);
    EXPECT_EQ(Line("LPR report.txt 127.0.0.1 lp bogus"), 0);
    server.Join();
    // The escape ends before the l, which is no hex digit, so the command is the byte 2, the queue
    // name and a newline. The unknown option is logged and does not stop the job, and the refusal
    // leaves the statement's result at 0.
    EXPECT_EQ(server.Received(), "\x02lp\n");
    const auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "LPR: Unknown option bogus"));
    EXPECT_TRUE(Logged(messages, "Printer 127.0.0.1 on lp not ready"));
}

TEST_F(LprCommand, RefusedArgumentsFailWithoutAJob) {
    // In turn: no queue given, a path that climbs out of the directory, and an absolute path. The
    // missing "Printing" message shows that no job was begun.
    for (const char* line : {"LPR report.txt 127.0.0.1", "LPR ../report.txt 127.0.0.1 lp",
                             "LPR /etc/passwd 127.0.0.1 lp"}) {
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_FALSE(Logged(log_.Messages(), "Printing")) << line;
    }
}

} // namespace
