/*
 * Bridges virtual serial ports and the adapters on the network from one polling thread. On each
 * pass a port is taken offline if its adapter is not operational; otherwise waiting output goes
 * out in a direct transaction, and received bytes come in through the adapter's poll head. Key
 * bytes in the same answers pass through a translator, which can send commands back to the
 * keyboard and yields codes for the display.
 */
#include "daz485/rsxser.h"

#include <cstdio>
#include <cstring>

#include "vireo/app/app.h"
#include "vireo/display/graph.h"
#include "vireo/net/serial.h"
#include "vireo/core/string.h"

// "4142" gives 0x41 and 0x42, and "414" gives only 0x41. One bad pair discards the addresses
// already read.
std::vector<int> ParseSerialConfig(const std::string& text) {
    std::vector<int> addresses;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return {};
        addresses.push_back(high << 4 | low);
    }
    return addresses;
}

// Byte 0 counts the bytes after it, so 4 or more means data from byte 4 on; byte 3 is the key, 0
// for none. The previous answer is ignored, so the same key or data twice in a row is news both
// times.
bool CDaz485SerialPorts::IsNews(const uint8_t* answer, const uint8_t*) {
    return answer[0] >= 4 || answer[3] != 0;
}

CDaz485SerialPorts::CDaz485SerialPorts(CX00Network& network, const std::vector<int>& addresses)
    : CThread(0), network_(network) {
    SetClass("CDaz485SerialPorts");
    SetName("CDaz485SerialPorts 1.0");
    for (int address : addresses) {
        char name[32];
        std::snprintf(name, sizeof name, "VDAZ485 %02X", address);
        Adapter p{address, std::make_unique<VSerial>(name, kQueueSize, kQueueSize), nullptr,
                  nullptr};
        // The registry gets the raw pointer; moving the Adapter into the vector moves only the
        // ownership, so the port stays where it is.
        CSerial::Install(p.port.get());
        network_.Device(address);
        ports_.push_back(std::move(p));
    }
}

CDaz485SerialPorts::~CDaz485SerialPorts() {
    // The thread works on ports_, so it must have ended before the members are destroyed.
    Stop();
}

void CDaz485SerialPorts::Stop() {
    stop_ = true;
    WaitEnd();
}

void CDaz485SerialPorts::Main() {
    while (!stop_) {
        Pass();
        const uint32_t wait = ports_.empty() ? kIdleMs : kPeriodMs;
        // In short steps, so a stop is seen at once.
        for (uint32_t slept = 0; slept < wait && !stop_; slept += kPeriodMs)
            CSys::Sleep(kPeriodMs);
    }
}

void CDaz485SerialPorts::Pass() {
    for (Adapter& p : ports_)
        Serve(p);
}

void CDaz485SerialPorts::Serve(Adapter& p) {
    CX00Device* device = network_.Device(p.address);
    if (device == nullptr || !device->Has(CX00Device::kOperational)) {
        p.port->SetOnline(false);
        return;
    }
    if (p.head == nullptr) {
        if (device->family.load() != kFamily) {
            network_.MarkIncorrect(p.address);
            p.port->SetOnline(false);
            return;
        }
        static const uint8_t kPoll[] = {'P'};
        p.head = network_.AttachHead(p.address,
                                     std::make_unique<CPollHead>(kPoll, sizeof kPoll, IsNews));
        // No head came back from attaching: look for one already on the device, and failing that
        // try again on the next pass.
        if (p.head == nullptr) p.head = network_.GetHead(p.address);
        if (p.head == nullptr) return;
    }
    p.port->SetOnline(true);
    uint8_t request[1 + kChunk];
    size_t n = 0;
    request[n++] = 'Q';
    uint8_t byte = 0;
    // At most 16 bytes leave per pass; the rest stay in the port's queue for the next one.
    while (n < sizeof request && p.port->GetChar(byte) == 0)
        request[n++] = byte;
    uint8_t reply[8];
    if (n > 1 && network_.Transact(p.address, request, n, reply, sizeof reply) != 0) return;
    if (!p.head->HasNews()) return;
    uint8_t answer[CPollHead::kBuffer];
    {
        CLock lock(p.head->Lock());
        // Copied so that the head's lock is not held during the keyboard transactions in Keys. The
        // extra byte is the count itself.
        std::memcpy(answer, p.head->Previous(), p.head->Previous()[0] + 1u);
    }
    const size_t m = answer[0];
    if (m >= 3 && answer[3] != 0) Keys(p, answer[3]);
    for (size_t i = 4; m >= 4 && i <= m; ++i)
        p.port->PutChar(answer[i]);
    p.head->ClearNews();
}

void CDaz485SerialPorts::Keys(Adapter& p, uint8_t key) {
    // Made at the first key and then kept, so the translator can carry state from one key byte to
    // the next.
    if (p.keyboard == nullptr) p.keyboard = std::make_unique<CKbdTranslator>();
    LogInfo("Process key %02X", key);
    const CKbdTranslator::Output out = p.keyboard->Feed(key);
    for (uint8_t command : out.toKeyboard) {
        LogInfo("cmd %02X", command);
        const uint8_t request[] = {'W', command};
        uint8_t reply[8];
        if (network_.Transact(p.address, request, sizeof request, reply, sizeof reply) != 0) return;
    }
    for (uint16_t code : out.keys) {
        LogInfo("Key %04X", code);
        if (gr != nullptr) gr->PushKey(code);
    }
}
