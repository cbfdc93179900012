// CTermScriptHost: the interpreter's window on the terminal: settings through the store (a
// secret key reads as nothing), badge fields through the badge list, the terminal's clock.
#pragma once
#include "script/script.h"

class CConfigFile;
class CBadges;

class CTermScriptHost : public CScriptHost {
public:
    // Either may be null: the answer is then "unknown" / "not found".
    CTermScriptHost(CConfigFile* config, CBadges* badges) : config_(config), badges_(badges) {}

    Config GetConfig(std::string_view section, std::string_view key, std::string& value) override;
    bool GetBadgeField(char list, std::string_view badge, std::string_view field,
                       std::string& value) override;

private:
    CConfigFile* config_;
    CBadges* badges_;
};
