// The network commands' checks that need no peer (the exchanges themselves run against real
// peers in tests/oracle/test_scriptnet.py).
#include <gtest/gtest.h>

#include <string>

#include "scriptfixture.h"
#include "services/scrnet.h"

namespace {

// Registers the commands before the tests run, so that the script lines find them.
const int netCommandsAdded = (RegisterNetCommands(), 0);

class NetCommands : public scripttest::ScriptTest {
protected:
    int Line(const std::string& text) {
        CScript script("", &host_);
        return script.ExecuteLine(text);
    }
};

// The settings are tried one stage at a time: server and host alone are not enough, and a sender
// completes them. With all three set, a missing subject still fails.
TEST_F(NetCommands, EmailNeedsTheMailSettingsAndItsArguments) {
    EXPECT_EQ(Line("EMAIL to@x subject"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Servizi SMTP non configurati"));
    host_.config["SMTP:SERVER"] = "mail";
    host_.config["SMTP:HOST"] = "term";
    EXPECT_EQ(Line("EMAIL to@x subject"), 1); // no sender yet
    host_.config["SMTP:FROM"] = "term@x";
    EXPECT_EQ(Line("EMAIL to@x subject"), 0);
    EXPECT_EQ(Line("EMAIL to@x"), 1);
}

TEST_F(NetCommands, ArgumentRefusals) {
    // Among these are ports out of range (70000 and 0) and a file name that climbs out of the
    // directory.
    const char* lines[] = {
        "UDPBIND 70000",           "UDPSEND 127.0.0.1 0 x", "TFTP send 127.0.0.1 f",
        "TFTP get 127.0.0.1:0 f",  "TFTP get 127.0.0.1 ../f", "UDPRECV 0",
    };
    for (const char* line : lines)
        EXPECT_EQ(Line(line), 1) << line;
    // A refused port also leaves 1 in FTPCLIENT.
    EXPECT_EQ(Line("FTP 127.0.0.1:99999 u p get a"), 1);
    EXPECT_EQ(Var("FTPCLIENT"), "1");
}

} // namespace
