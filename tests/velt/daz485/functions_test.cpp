// The network's functions (routing, serial adapters, the adapter's keyboard) against a network
// of device records in memory: what they put in the heads' requests and send, and what they
// take from the answers the line hands over.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "core/termcontext.h"
#include "daz485/dazkbd.h"
#include "daz485/rsxroute.h"
#include "daz485/rsxser.h"
#include "vireo/net/serial.h"

namespace {

// Stands in for the RS-485 network with a map of device records. Requests handed to Transact are
// logged in sent, addresses the code under test rejects in incorrect, and a test plays the line's
// part by calling Answer.
class FakeNetwork : public CX00Network {
public:
    // The map key is the full address while the device record gets the low five bits, so 0x41 is
    // found under 0x41 but its record is built with 1. Adding the same address again destroys the
    // earlier record, and references to it dangle.
    CX00Device& Add(int address, uint8_t family, uint8_t type, bool operational = true) {
        auto& d = devices_[address];
        d = std::make_unique<CX00Device>(static_cast<uint8_t>(address & 0x1F));
        d->family = family;
        d->type = type;
        if (operational) d->Set(CX00Device::kOnline | CX00Device::kOperational);
        return *d;
    }
    CX00Device* Device(int address) override {
        auto it = devices_.find(address);
        return it == devices_.end() ? nullptr : it->second.get();
    }
    int Transact(int address, const uint8_t* request, size_t length, uint8_t* reply,
                 size_t replySize) override {
        // Logged before the reply buffer is checked, so a request that ends in kNoAnswer still
        // shows up in sent.
        sent.push_back({address, std::vector<uint8_t>(request, request + length)});
        if (replySize < 2) return CX00LINE::kNoAnswer;
        // The shortest reply with content: a length byte of 1, then the request's command letter
        // echoed.
        reply[0] = 1;
        reply[1] = request[0];
        return CX00LINE::kDone;
    }
    void MarkIncorrect(int address) override { incorrect.push_back(address); }
    CPollHead* AttachHead(int address, std::unique_ptr<CPollHead> head) override {
        CX00Device* d = Device(address);
        return d != nullptr ? d->Attach(std::move(head)) : nullptr;
    }
    CPollHead* GetHead(int address) const override {
        auto it = devices_.find(address);
        return it == devices_.end() ? nullptr : it->second->Head();
    }
    // What the line does with a successful head poll.
    void Answer(int address, std::vector<uint8_t> payload) {
        // A head receives its data with the length in front, so {'P', 0x08} is handed over as 2,
        // 'P', 0x08. The payload came by value, so the caller's vector is untouched.
        payload.insert(payload.begin(), static_cast<uint8_t>(payload.size()));
        CPollHead* head = GetHead(address);
        // A failed ASSERT leaves just this helper; the calling test carries on.
        ASSERT_NE(head, nullptr);
        // HandOver runs with the head's own lock held, so the fake has to take it first.
        CLock lock(head->Lock());
        head->HandOver(payload.data());
    }

    std::vector<std::pair<int, std::vector<uint8_t>>> sent;
    std::vector<int> incorrect;

private:
    std::map<int, std::unique_ptr<CX00Device>> devices_;
};

class RecordingOutputs : public TermOutputs {
public:
    void SetOutput(int, bool) override {}
    int GetOutput() const override { return word; }
    void SetWatchdog(bool) override {}
    // The hooks are kept so that a test can call them itself, in place of the terminal's output
    // and input scans.
    void SetOutputHook(std::function<void(uint32_t)> hook) override { out = std::move(hook); }
    void SetInputHook(std::function<int(int)> hook) override { in = std::move(hook); }
    int word = 0;
    std::function<void(uint32_t)> out;
    std::function<int(int)> in;
};

TEST(Daz485Route, Texts) {
    struct Case {
        const char* text;
        bool ok;
        int address;
        uint8_t mask;
    };
    // The first two digits are the address in hex and the last two the bit, 1 to 8, giving mask 1
    // << (bit - 1): "1204" is address 0x12, mask 0x08. "0000" parses as an empty route with mask
    // 0, while bit 00 on a real address is refused. A refused text leaves both fields at 0.
    const Case cases[] = {
        {"1204", true, 0x12, 0x08}, {"0000", true, 0, 0},  {"1001", true, 0x10, 0x01},
        {"4108", true, 0x41, 0x80}, {"1209", false, 0, 0}, {"1200", false, 0, 0},
        {"12x4", false, 0, 0},      {"120", false, 0, 0},  {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        Daz485Route route;
        EXPECT_EQ(ParseRoute(c.text, route), c.ok) << c.text;
        EXPECT_EQ(route.address, c.address) << c.text;
        EXPECT_EQ(route.mask, c.mask) << c.text;
    }
}

TEST(Daz485Router, InputsAndOutputsTravelThroughTheModulesHead) {
    FakeNetwork net;
    net.Add(0x12, 6, 1);
    net.Add(0x13, 5, 1); // a reader head, not a module
    RouterSettings s;
    // Input 3 is read from module bit 4, mask 0x08, so both sides happen to use the same bit
    // value.
    ParseRoute("1204", s.inputs[3]);
    ParseRoute("1201", s.outputs[0]);
    ParseRoute("1308", s.outputs[1]);
    RecordingOutputs outputs;
    outputs.word = 0x0001;
    CDaz485Router router(net, s);
    router.Start(outputs);
    ASSERT_TRUE(outputs.in && outputs.out);
    CPollHead* head = net.GetHead(0x12);
    ASSERT_NE(head, nullptr);
    // The head carries the output word as it stood when it was attached.
    EXPECT_EQ(head->Request()[0], 2);
    EXPECT_EQ(head->Request()[1], 'P');
    // Output 0 is set in the word and routed to bit 1 of the module, hence 0x01.
    EXPECT_EQ(head->Request()[2], 0x01);
    EXPECT_EQ(net.incorrect, std::vector<int>{0x13});
    // Before the module answered, the input keeps its value.
    EXPECT_EQ(outputs.in(0xFF), 0xFF);
    net.Answer(0x12, {'P', 0x08});
    EXPECT_EQ(outputs.in(0x00), 0x08);
    net.Answer(0x12, {'P', 0xF7});
    // Just the routed bit is taken from the module: 0xF7 has bit 3 clear, so 0xFF becomes 0xF7,
    // and the other bits keep the caller's value.
    EXPECT_EQ(outputs.in(0xFF), 0xF7);
    outputs.out(0x0000);
    EXPECT_EQ(head->Request()[2], 0x00);
    outputs.out(0x0003);
    // Output 1 is on too, but its route leads to the rejected reader head, so the module's byte
    // shows output 0 alone.
    EXPECT_EQ(head->Request()[2], 0x01);
    // An input/output module's answers are never news: polling goes on.
    EXPECT_FALSE(head->HasNews());
}

TEST(Daz485SerialPorts, ConfigNamesAndBytesBothWays) {
    EXPECT_EQ(ParseSerialConfig("1011"), (std::vector<int>{0x10, 0x11}));
    EXPECT_EQ(ParseSerialConfig("0A"), std::vector<int>{0x0A});
    EXPECT_TRUE(ParseSerialConfig("1G").empty());
    // The list of installed ports is global, and GetAt(1) below counts from its start, so
    // leftovers of an earlier test would shift it.
    CSerial::UninstallAll();
    FakeNetwork net;
    net.Add(0x10, 7, 1);
    net.Add(0x11, 6, 1);
    CDaz485SerialPorts ports(net, {0x10, 0x11});
    // The wrong family at 0x11 does not remove its port: it keeps its place and name, so port
    // numbers stay as configured.
    ASSERT_EQ(ports.Count(), 2);
    EXPECT_STREQ(ports.Port(0).GetPortName(), "VDAZ485 10");
    EXPECT_STREQ(ports.Port(1).GetPortName(), "VDAZ485 11");
    EXPECT_EQ(CSerial::GetAt(1), &ports.Port(1));
    ports.Port(0).Write("hello", 5, 100);
    ports.Pass();
    // The five bytes travel in one request behind the letter 'Q'.
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].first, 0x10);
    EXPECT_EQ(net.sent[0].second, (std::vector<uint8_t>{'Q', 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(net.incorrect, std::vector<int>{0x11});
    // M = 3 and no key: not news, nothing appended.
    net.Answer(0x10, {'P', 0, 0});
    EXPECT_FALSE(net.GetHead(0x10)->HasNews());
    // Byte 2 of the answer is the key, here 0 for none, and serial data starts at byte 3.
    net.Answer(0x10, {'P', 0, 0, 'o', 'k'});
    ports.Pass();
    uint8_t a = 0, b = 0;
    ASSERT_EQ(ports.Port(0).ReadByte(a, 100), 0);
    ASSERT_EQ(ports.Port(0).ReadByte(b, 100), 0);
    EXPECT_EQ(std::string({static_cast<char>(a), static_cast<char>(b)}), "ok");
    EXPECT_FALSE(net.GetHead(0x10)->HasNews());
    // A key byte that the keyboard must be answered (caps lock: its lights) goes back as "W".
    net.sent.clear();
    net.Answer(0x10, {'P', 0, 0x58});
    ports.Pass();
    // The two bytes for the keyboard go out as two requests, one byte each and in order.
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(net.sent[0].second, (std::vector<uint8_t>{'W', 0xED}));
    EXPECT_EQ(net.sent[1].second, (std::vector<uint8_t>{'W', 0x06}));
    CSerial::UninstallAll();
}

TEST(Daz485Keyboard, ScanCodesBecomeBiosKeys) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<uint16_t> keys;
    };
    // The bytes are PS/2 set 2 scan codes, where 0xF0 announces a release and 0xE0 an extended
    // key. A result holds the BIOS scan code in its high byte and the character in its low byte:
    // 0x1C gives 0x1E61, scan code 0x1E and 'a'. Releases yield no key.
    const Case cases[] = {
        {"a", {0x1C, 0xF0, 0x1C}, {0x1E61}},
        {"shift A", {0x12, 0x1C, 0xF0, 0x1C, 0xF0, 0x12, 0x1C}, {0x1E41, 0x1E61}},
        {"ctrl c", {0x14, 0x21}, {0x2E03}},
        {"enter, escape", {0x5A, 0x76}, {0x1C0D, 0x011B}},
        {"F1", {0x05}, {0x3B00}},
        {"arrow up, keypad 8", {0xE0, 0x75, 0xE0, 0xF0, 0x75, 0x75}, {0x4800, 0x4838}},
        {"caps lock", {0x58, 0xF0, 0x58, 0x15}, {0x1051}},
        {"self test resets", {0x12, 0xAA, 0x15}, {0x1071}},
        {"acknowledge", {0xFA}, {}},
    };
    for (const Case& c : cases) {
        // A fresh translator for each case, since shift, ctrl and caps lock are remembered between
        // bytes.
        CKbdTranslator kbd;
        std::vector<uint16_t> keys;
        for (uint8_t b : c.bytes)
            for (uint16_t k : kbd.Feed(b).keys)
                keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.what;
    }
    CKbdTranslator kbd;
    // 0xED sets the lights and 0x06 is num lock (0x02) plus caps lock (0x04). Num lock counts as
    // on from the start, which is also why keypad 0x75 gave '8' above.
    EXPECT_EQ(kbd.Feed(0x58).toKeyboard, (std::vector<uint8_t>{0xED, 0x06}));
    // 0xFE is the keyboard's request to resend, answered by the same two bytes.
    EXPECT_EQ(kbd.Feed(0xFE).toKeyboard, (std::vector<uint8_t>{0xED, 0x06}));
}

} // namespace
