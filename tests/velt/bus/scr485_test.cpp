/*
 * Runs the RS485 script commands against a fake bus and checks both ends: the call the bus got and
 * the result the script sees, 0 for success and 1 for a refusal. The fixture owns a host with a
 * terminal context and the recording bus; a test joins them through the context's rs485 pointer,
 * and while that is unset the commands must fail.
 */
#include "bus/scr485.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "readers/cardreader.h"
#include "scriptfixture.h"

namespace {

// The comma expression runs the registration during static initialisation and yields 0, so the
// commands exist before a test runs a script line.
inline const int rs485CommandsAdded = (RegisterRs485Commands(), 0);

// The bus as the script commands see it: records what they ask; addresses 32..127 have no
// place on it.
class RecordingBus : public Rs485Bus {
public:
    void Dump(CMonitor&) override {}
    void Scan(CMonitor&) override {}
    std::unique_ptr<CardReader> MakeReader(int, const TermContext&) override { return nullptr; }
    void SetBaud(unsigned b) override { baud = b; }
    int Send(int address, const std::string& text) override {
        calls.push_back("send " + std::to_string(address) + " " + text);
        // The call is already recorded here, so a send to 64 shows in calls although it returns
        // -2.
        return address >= 32 && address < 128 ? -2 : answer;
    }
    int Download(int address, const char* file) override {
        calls.push_back("download " + std::to_string(address) + " " + file);
        return answer;
    }

    unsigned baud = 0;
    int answer = 1;
    std::vector<std::string> calls;
};

class BusHost : public scripttest::TestHost {
public:
    BusHost() : config_("config.ini"), context_(config_) {}
    const TermContext* Context() override { return &context_; }
    TermContext& Terminal() { return context_; }

private:
    // Must stay declared before context_, which is built from it: members are initialised in
    // declaration order.
    CConfigFileTerm config_;
    TermContext context_;
};

class Rs485Commands : public scripttest::ScriptTest {
protected:
    int Line(const std::string& text) {
        CScript script("line", &host_);
        return script.ExecuteLine(text);
    }

    BusHost host_;
    RecordingBus bus_;
};

TEST_F(Rs485Commands, WithoutABusEveryCommandFails) {
    for (const char* line : {"RS485BAUD 9600", "RS485SEND 129 Q", "RS485DOWNLOAD 129 fw.hex"})
        EXPECT_EQ(Line(line), 1) << line;
    EXPECT_TRUE(Logged(log_.Messages(), "RS485 not enabled"));
}

TEST_F(Rs485Commands, RequestsReachTheBusAndTheirResultTheScript) {
    host_.Terminal().rs485 = &bus_;
    Write("fw.hex", ":00000001FF\n");
    struct Case {
        const char* line;
        int result;
        const char* call;   // what the bus was asked, or null
        const char* status; // RS485STATUS afterwards
        const char* logged; // a message the refusal logged, or null
    };
    // Tokens after the address reach the bus joined without blanks: K82 00 Ciao arrives as
    // K8200Ciao. Addresses 0 and 256 are refused before the bus is asked, 64 by the bus itself,
    // and its -2 must not show in RS485STATUS.
    const Case cases[] = {
        {"RS485SEND 129 K82 00 Ciao", 0, "send 129 K8200Ciao", "1", nullptr},
        {"RS485SEND 0 Q", 1, nullptr, "1", "RS485 device 0 not valid"},
        {"RS485SEND 256 Q", 1, nullptr, "1", "RS485 device 256 not valid"},
        {"RS485SEND 64 Q", 1, "send 64 Q", "1", "RS485 device 64 has no place on the bus"},
        {"RS485SEND 129", 1, nullptr, "1", nullptr},
        {"RS485DOWNLOAD 130 fw.hex", 0, "download 130 fw.hex", "1", nullptr},
        {"RS485DOWNLOAD 130 ../fw.hex", 1, nullptr, "1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        bus_.calls.clear();
        EXPECT_EQ(Line(c.line), c.result);
        EXPECT_EQ(bus_.calls,
                  c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
        EXPECT_EQ(Var("RS485STATUS"), c.status);
        const auto messages = log_.Messages();
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(messages, c.logged));
        }
    }
    EXPECT_EQ(Line("RS485BAUD 9600"), 0);
    EXPECT_EQ(bus_.baud, 9600u);
    EXPECT_EQ(Line("RS485BAUD 0"), 1);
    // bus_ is declared after host_ and so destroyed before it; clearing the pointer leaves the
    // context no dangling bus.
    host_.Terminal().rs485 = nullptr;
}

} // namespace
