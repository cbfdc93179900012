// The terminal's commands of the command monitor: the settings commands over the store and
// the operator's commands (alarms, readers, identity, network, pause, reload, shutdown).
#pragma once
#include <functional>

class CConfigFile;
class CConfigFileTerm;
class CMonitor;

// Level a session needs to see, set or clear a secret setting.
constexpr int kSecretLevel = 99;
// What a secret setting shows instead of its value.
constexpr const char* kMaskedValue = "********";

// "show config", "set config", "clear config", "config default", "show section(s)".
void AddConfigCommands(CMonitor& monitor, CConfigFile& config);
// "shutdown", "reload", "pause", "alarm", "show readers", "ipconfig", ...
void AddTerminalCommands(CMonitor& monitor, CConfigFileTerm& config);

// True while a pause asked from the monitor lasts: the monitor's own session then keeps
// running, so that the operator can resume.
bool MonitorOwnsPause();
void SetMonitorOwnsPause(bool owns);

// What "show readers" learns of the reader threads start-up made: created is their number;
// view(n, online, counter) is false for an empty slot.
struct ReaderView {
    int created = 0;
    std::function<bool(int n, bool& online, long& counter)> view;
};
void SetReaderView(ReaderView view);
