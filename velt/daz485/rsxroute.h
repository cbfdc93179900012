// CDaz485Router: the terminal's 16 inputs and 16 outputs routed to bits of input/output
// modules on the DAZ485 network. It installs the input and output hooks of the terminal's
// words; each mapped device gets a poll head whose answer carries its inputs and whose
// request carries its outputs.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "daz485/daz485.h"
#include "vireo/core/base.h"
#include "vireo/core/sem.h"

class CConfigFileTerm;
class TermOutputs;

// One terminal bit on a device: its address (0: not routed) and the bit's mask there.
struct Daz485Route {
    int address = 0;
    uint8_t mask = 0;
};

// Section IOROUTER, read once: IN0..INF and OUT0..OUTF.
struct RouterSettings {
    std::array<Daz485Route, 16> inputs{};
    std::array<Daz485Route, 16> outputs{};
};
RouterSettings RouterSettingsFromConfig(CConfigFileTerm& config);
// Four hexadecimal digits: the address, then the bit number 1..8. False for anything else
// ("0000" is a valid route to nowhere).
bool ParseRoute(const std::string& text, Daz485Route& route);

class CDaz485Router : public CBase {
public:
    static constexpr int kBits = 16;
    static constexpr uint8_t kFamily = 6;
    static constexpr uint8_t kType = 1;

    CDaz485Router(CX00Network& network, const RouterSettings& settings);
    ~CDaz485Router() override;

    // Creates the mapped devices' records and installs the hooks in outputs.
    void Start(TermOutputs& outputs);

    // The hooks: the input word with the routed bits from the modules; the output word's
    // routed bits into the modules' requests.
    int ReadInputs(int word);
    void WriteOutputs(uint32_t word);
    // Attaches heads to the modules that became operational (the manager, once a second), so
    // a module's outputs and inputs follow even while nobody reads or writes the words.
    void Refresh();

private:
    // The device's head, attached now when it is an operational module; null otherwise.
    CPollHead* HeadOf(int address);
    // A new head's request carries the output word as it stands.
    void ApplyOutputs(int address, CPollHead& head, uint32_t word);

    CX00Network& network_;
    const RouterSettings settings_;
    CCriticalSection lock_;
    TermOutputs* outputs_ = nullptr;
};
