/*
 * Maps single bits of the terminal's input and output words onto bits of network modules. Two
 * route tables drive it, and a module's poll head is attached on demand, by the refresh or by
 * whichever hook needs it first. Writing outputs only edits the request the head carries, and
 * reading inputs only looks at the answer it holds, so neither hook calls Transact. The routing
 * lock is taken before a head's lock.
 */
#include "daz485/rsxroute.h"

#include <memory>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "vireo/core/string.h"

// The route is cleared first, so a refused text leaves address 0, which the router skips. "4103"
// gives address 0x41 and bit 3, mask 0x04; "4109" is refused, while address 00 is accepted
// whatever its bit digits are.
bool ParseRoute(const std::string& text, Daz485Route& route) {
    route = Daz485Route{};
    if (text.size() != 4) return false;
    int digits[4];
    for (int i = 0; i < 4; ++i)
        if ((digits[i] = HexValue(text[static_cast<size_t>(i)])) < 0) return false;
    const int address = digits[0] << 4 | digits[1];
    const int bit = digits[2] << 4 | digits[3];
    if (address == 0) return true;
    if (bit < 1 || bit > 8) return false;
    route.address = address;
    route.mask = static_cast<uint8_t>(1u << (bit - 1));
    return true;
}

RouterSettings RouterSettingsFromConfig(CConfigFileTerm& config) {
    RouterSettings s;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < CDaz485Router::kBits; ++i) {
        const std::string in = std::string("IN") + kDigits[i];
        const std::string out = std::string("OUT") + kDigits[i];
        const std::string inText = config.GetString("IOROUTER", in.c_str());
        const std::string outText = config.GetString("IOROUTER", out.c_str());
        if (!ParseRoute(inText, s.inputs[static_cast<size_t>(i)]))
            config.LogWarning("IOROUTER:%s %s not valid: not routed", in.c_str(), inText.c_str());
        if (!ParseRoute(outText, s.outputs[static_cast<size_t>(i)]))
            config.LogWarning("IOROUTER:%s %s not valid: not routed", out.c_str(), outText.c_str());
    }
    return s;
}

CDaz485Router::CDaz485Router(CX00Network& network, const RouterSettings& settings)
    : network_(network), settings_(settings) {
    SetClass("CDaz485Router");
}

// The hooks capture this object, so they must be gone before it is; the outputs given to Start
// must still exist here.
CDaz485Router::~CDaz485Router() {
    if (outputs_ != nullptr) {
        outputs_->SetInputHook(nullptr);
        outputs_->SetOutputHook(nullptr);
    }
}

void CDaz485Router::Start(TermOutputs& outputs) {
    // Set before Refresh, because HeadOf reads the current output word through it when it attaches
    // a head.
    outputs_ = &outputs;
    Refresh();
    LogNotice("CDaz485Router 1.0 started");
    outputs.SetInputHook([this](int word) { return ReadInputs(word); });
    outputs.SetOutputHook([this](uint32_t word) { WriteOutputs(word); });
}

CPollHead* CDaz485Router::HeadOf(int address) {
    CX00Device* device = network_.Device(address);
    if (device == nullptr) return nullptr;
    // An existing head is returned before the operational check, so a module that drops out keeps
    // its head and its output bits.
    if (CPollHead* head = device->Head()) return head;
    if (!device->Has(CX00Device::kOperational)) return nullptr;
    if (device->family.load() != kFamily || device->type.load() != kType) {
        network_.MarkIncorrect(address);
        return nullptr;
    }
    static const uint8_t kPoll[] = {'P', 0};
    if (CPollHead* head = network_.AttachHead(
            address, std::make_unique<CPollHead>(kPoll, sizeof kPoll, CPollHead::Never, kFamily,
                                                 kType, 0))) {
        if (outputs_ != nullptr)
            ApplyOutputs(address, *head, static_cast<uint32_t>(outputs_->GetOutput()));
        return head;
    }
    // Nothing was attached: use the head the device may have received in the meantime, or null.
    return device->Head();
}

// Only bits routed to this address change. With output 2 routed to "4103", word 0x0004 sets mask
// 0x04 in the request, and word 0 clears it.
void CDaz485Router::ApplyOutputs(int address, CPollHead& head, uint32_t word) {
    CLock headLock(head.Lock());
    uint8_t& bits = head.MutableRequest()[2];
    for (int i = 0; i < kBits; ++i) {
        const Daz485Route& route = settings_.outputs[static_cast<size_t>(i)];
        if (route.address != address) continue;
        if (word & (1u << i))
            bits = static_cast<uint8_t>(bits | route.mask);
        else
            bits = static_cast<uint8_t>(bits & ~route.mask);
    }
}

void CDaz485Router::Refresh() {
    CLock lock(lock_);
    for (const auto* table : {&settings_.inputs, &settings_.outputs})
        for (const Daz485Route& route : *table)
            if (route.address != 0) HeadOf(route.address);
}

int CDaz485Router::ReadInputs(int word) {
    CLock lock(lock_);
    for (int i = 0; i < kBits; ++i) {
        const Daz485Route& route = settings_.inputs[static_cast<size_t>(i)];
        if (route.address == 0) continue;
        // HeadOf may take the head's lock itself through ApplyOutputs, so it runs before that lock
        // is taken here.
        CPollHead* head = HeadOf(route.address);
        if (head == nullptr) continue;
        CLock headLock(head->Lock());
        // Until the module has answered once its inputs are not known: the bit stays.
        if (head->Answer()[0] < 2) continue;
        if (head->Answer()[2] & route.mask)
            word |= 1 << i;
        else
            word &= ~(1 << i);
    }
    return word;
}

void CDaz485Router::WriteOutputs(uint32_t word) {
    CLock lock(lock_);
    for (const Daz485Route& route : settings_.outputs) {
        if (route.address == 0) continue;
        // A module without a head is skipped; it gets the word when its head is attached. Several
        // routes to one address just repeat the same update.
        if (CPollHead* head = HeadOf(route.address)) ApplyOutputs(route.address, *head, word);
    }
}
