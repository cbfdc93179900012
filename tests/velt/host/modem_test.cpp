/*
 * Drives the modem's state machine step by step against a fake port whose control lines and
 * answers the test sets. Each Step looks at the lines once and returns 1 when it moved on, -1
 * while it waits and 0 while the call stands. The path is reset, DTR up, modem present,
 * identification and init text, carrier, connected, and back to reset when DSR falls. What
 * identification learns lands in the global variable store, which the fixture replaces for each
 * test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vars.h"
#include "host/modem.h"
#include "logcapture.h"
#include "modemport.h"

namespace {

class ModemTest : public ::testing::Test {
protected:
    ModemTest() {
        cap.Log().SetNamePrefix(0);
        saved = gVars;
        // CModem reports through the global gVars, so each test gets an empty store of its own.
        gVars = &vars;
    }
    // Restored in the destructor's body, before the members go, so gVars never points at a
    // destroyed store.
    ~ModemTest() override { gVars = saved; }

    LogCapture cap{kLevelVerbose};
    CVars vars;
    CVars* saved = nullptr;
    ModemPort port;
    std::vector<int> naps;
};

TEST_F(ModemTest, ACallComesUpAndGoesDownOnTheControlLines) {
    port.answers = {{"AT+GCAP=?", "ERROR"}}; // a plain modem: identification ends at once
    CModem modem(&port, "ATZ\r", 0, [&](int ms) { naps.push_back(ms); });
    EXPECT_EQ(modem.GetState(), CModem::kReset);
    port.dtr = 1;
    EXPECT_EQ(modem.Step(), 1);
    // DTR goes low for one step and comes back in the next; that pulse ends any call left over
    // from before.
    EXPECT_EQ(port.dtr, 0) << "the modem hangs up first";
    EXPECT_EQ(modem.Step(), 1);
    EXPECT_EQ(port.dtr, 1);
    EXPECT_EQ(modem.GetState(), CModem::kWaitDsr);
    EXPECT_EQ(modem.Step(), -1) << "no modem there yet";
    port.dsr = 1;
    // This one step does the identification and writes the init text before it starts waiting for
    // a caller.
    EXPECT_EQ(modem.Step(), 1);
    EXPECT_EQ(modem.GetState(), CModem::kWaitCarrier);
    EXPECT_NE(port.written.find("ATZ\r"), std::string::npos);
    EXPECT_EQ(modem.Step(), -1) << "no caller yet";
    port.dcd = 1;
    EXPECT_EQ(modem.Step(), 1);
    EXPECT_EQ(modem.GetState(), CModem::kConnected);
    EXPECT_EQ(modem.Step(), 0);
    EXPECT_EQ(modem.Step(), 0);
    port.dsr = 0;
    EXPECT_EQ(modem.Step(), 1);
    EXPECT_EQ(modem.GetState(), CModem::kReset);
    // The sleeps went through the caller's nap: the hang-up and one per init line.
    EXPECT_EQ(naps, (std::vector<int>{500, 1000}));
}

TEST_F(ModemTest, ItIsIdentifiedOnceAndItsInitTextWrittenAtEveryCall) {
    // Answers are looked up by command. "+CGSM" in the capability answer is what makes this a GSM
    // phone and leads on to the operator and signal queries.
    port.answers = {{"AT+GCAP=?", "OK"},
                    {"AT+GCAP", "+GCAP: +CGSM"},
                    {"AT+GMM", "PHONE 9"},
                    {"AT+COPS?", "+COPS: 0,0,\"NET\""},
                    {"AT+CSQ", "+CSQ: 21,99"}};
    CModem modem(&port, "ATS0=1\r", 0, [](int) {});
    port.dsr = 1;
    for (int i = 0; i < 3; ++i)
        modem.Step(); // reset, DTR, modem there
    EXPECT_TRUE(modem.IsGsm());
    EXPECT_EQ(vars.GetInt("GSMPOWER"), 21);
    std::string value;
    EXPECT_TRUE(vars.Get("GSMOPERATOR", value));
    EXPECT_EQ(value, "NET");
    // The modem goes away and comes back: the init text again, no second identification.
    port.dsr = 0;
    // One step with DSR down is enough to leave the wait for a caller; otherwise the three steps
    // below would not write the init text again.
    modem.Step();
    // Emptied so that the searches below see just the second round.
    port.written.clear();
    port.dsr = 1;
    for (int i = 0; i < 3; ++i)
        modem.Step();
    EXPECT_EQ(modem.GetState(), CModem::kWaitCarrier);
    EXPECT_EQ(port.written.find("AT+GMM"), std::string::npos);
    EXPECT_NE(port.written.find("ATS0=1\r"), std::string::npos);
}

TEST_F(ModemTest, AModemThatIsNoGsmPhoneReportsNoSignal) {
    port.answers = {{"AT+GCAP=?", "ERROR"}};
    CModem modem(&port, "", 0, [](int) {});
    // Called directly, without Step, so no control line has to be set.
    modem.Identify();
    EXPECT_FALSE(modem.IsGsm());
    EXPECT_EQ(vars.GetInt("GSMPOWER"), -1);
    std::string value;
    EXPECT_FALSE(vars.Get("GSMPHONE", value));
}

} // namespace
