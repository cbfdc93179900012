#include "script/scrhost.h"

#include <string>

#include "core/badges.h"
#include "vireo/core/config.h"

CScriptHost::Config CTermScriptHost::GetConfig(std::string_view section, std::string_view key,
                                               std::string& value) {
    if (config_ == nullptr) return Config::kUnknown;
    const std::string s(section), k(key);
    const CConfigFile::KeyInfo* info = config_->FindKey(s.c_str(), k.c_str());
    if (info == nullptr) return Config::kUnknown;
    if (info->flags & CConfigFile::kSecret) return Config::kSecret;
    char text[256];
    if (config_->GetAsText(s.c_str(), k.c_str(), text, sizeof text) != 0) return Config::kUnknown;
    value.assign(text);
    return Config::kFound;
}

bool CTermScriptHost::GetBadgeField(char list, std::string_view badge, std::string_view field,
                                    std::string& value) {
    if (badges_ == nullptr) return false;
    const std::string code(badge), label(field);
    return badges_->GetField(list, code.c_str(), label.c_str(), value) == 0;
}
