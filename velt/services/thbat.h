// CThreadBattery: estimates the backup battery's charge from the time spent on mains and on
// battery, keeps it in "battery.dat" and asks for a shutdown when the battery runs low.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/svcclock.h"

class CConfigFile;

// Section BATTERY, read once.
struct BatterySettings {
    int charge = 100;     // mA while on mains
    int discharge = 650;  // mA drawn on battery
    int capacity = 2000;  // mAh
    int level = 200;      // mAh: mode 1 asks for a shutdown below it
    int time = 100;       // s on battery after which mode 2 asks for a shutdown
    int mode = 1;         // 0 never, 1 by charge, 2 by time
    int periodMs = 10000; // one estimate step; the arithmetic counts it as kPeriodS
};
BatterySettings BatterySettingsFromConfig(CConfigFile& config);

class CThreadBattery : public CThreadTermGroup, public PowerState {
public:
    static constexpr const char* kFile = "battery.dat";
    static constexpr int kPeriodS = 10;
    static constexpr int kMainsBit = 8;

    // shutdown: what a low battery asks for (null: an orderly shutdown of the terminal).
    CThreadBattery(const TermContext& context, BatterySettings settings,
                   ServiceClock& clock = TerminalClock(), std::function<void()> shutdown = nullptr);
    ~CThreadBattery() override;

    // One period: mains or battery, the charge, the shutdown rules and the percentage.
    void Step();
    // Charge in thousandths of a mAh.
    long Charge() const { return charge_.load(); }
    int Percent() const { return percent_.load(); }
    bool OnMains() const override { return mains_.load(); }

    // Reads the kept charge and starts the estimate; 1 when the settings cannot work.
    int Setup() override;

protected:
    int Loop() override;

private:
    void Keep(long mAh);

    const TermContext& context_;
    BatterySettings settings_;
    ServiceClock& clock_;
    std::function<void()> shutdown_;
    std::atomic<long> charge_{0};
    std::atomic<int> percent_{-1};
    std::atomic<bool> mains_{true};
    uint32_t onBatterySince_ = 0;
};
