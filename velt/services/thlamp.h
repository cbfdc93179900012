// CThreadLamp: switches the display lamp (output bit 4) off after a while without activity:
// no key, no badge and no activity input, for longer on mains than on battery.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/svcclock.h"

class CConfigFile;

// Section LAMP, read once.
struct LampSettings {
    int timeAlim = 60000; // ms on after activity, on mains
    int timeBat = 3000;   // the same on battery
    int intervalMs = 300; // one check
    int mode = 2;         // 0 off, 1 on, 2 automatic, 3 automatic and off without mains
};
LampSettings LampSettingsFromConfig(CConfigFile& config);

class CThreadLamp : public CThreadTermGroup {
public:
    static constexpr int kLamp = 16;
    static constexpr int kActivityBit = 1;
    static constexpr int kMainsBit = 8;

    CThreadLamp(const TermContext& context, LampSettings settings,
                ServiceClock& clock = TerminalClock());
    ~CThreadLamp() override;

    // One check of the lamp.
    void Step();

protected:
    int Loop() override;

private:
    void SetLamp(bool on);

    const TermContext& context_;
    LampSettings settings_;
    ServiceClock& clock_;
    bool mains_ = true;
    uint32_t period_;
    uint32_t since_;
};
