// CTermScriptHost: the interpreter's window on the terminal: settings through the store (a
// secret key reads as nothing), badge fields through the badge list, ONLINE from the host
// link, the terminal's clock. RunEventScript runs the script an EVENT setting names.
#pragma once
#include "script/script.h"

class CConfigFile;
struct TermContext;

class CTermScriptHost : public CScriptHost {
public:
    // The context is read at each question, so links start-up makes later (the host link)
    // are seen by scripts from then on.
    explicit CTermScriptHost(const TermContext& context) : context_(context) {}

    Config GetConfig(std::string_view section, std::string_view key, std::string& value) override;
    bool GetBadgeField(char list, std::string_view badge, std::string_view field,
                       std::string& value) override;
    bool IsOnline() override;
    bool GetBattery(int& state) override;
    CConfigFile* Settings() override;
    const TermContext* Context() override { return &context_; }
    const CFileGate& Files() override;

private:
    const TermContext& context_;
};

// Runs the event script that EVENT:key names, in a script object named after its file, with
// host (null: the interpreter's defaults): 1 when the setting names no existing file, else 0.
int RunEventScript(CConfigFile& config, CScriptHost* host, const char* key);
