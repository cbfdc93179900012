// The terminal's commands of the command monitor: the settings commands over the store and
// the operator's commands (alarms, readers, identity, network, pause, reload, shutdown).
#pragma once

class CConfigFile;
class CMonitor;
struct TermContext;

// Level a session needs to see, set or clear a secret setting.
constexpr int kSecretLevel = 99;
// What a secret setting shows instead of its value.
constexpr const char* kMaskedValue = "********";

// False, with the reason told to the operator, when value may not become the key's value:
// not a number for a number key, outside the key's range, a file outside the terminal's
// directory. The value is shown unless the key is secret.
bool AcceptValue(CMonitor& m, CConfigFile& config, const char* section, const char* key,
                 const char* value);

// "show config", "set config", "clear config", "config default", "show section(s)".
void AddConfigCommands(CMonitor& monitor, CConfigFile& config);
// "shutdown", "reload", "pause", "alarm", "show readers", "ipconfig", ... on the context's
// settings, alarm store, outputs and readers.
void AddTerminalCommands(CMonitor& monitor, const TermContext& context);

// True while a pause asked from the monitor lasts: the monitor's own session then keeps
// running, so that the operator can resume.
bool MonitorOwnsPause();
void SetMonitorOwnsPause(bool owns);
