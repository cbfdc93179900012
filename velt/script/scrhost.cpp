/*
 * Answers the interpreter's questions from the terminal's context while tokens are expanded and
 * built-in variables are set. Store and badge lookups come back as result codes, which are turned
 * into the enum or boolean the interpreter branches on. The event runner builds a script on the
 * caller's stack and runs it to its end before returning.
 */
#include "script/scrhost.h"

#include <string>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "vireo/core/config.h"
#include "vireo/platform/plfile.h"

CScriptHost::Config CTermScriptHost::GetConfig(std::string_view section, std::string_view key,
                                               std::string& value) {
    CConfigFile& config = context_.config;
    // The views may end inside a longer token, as a section does at its colon, so they are copied
    // to get terminated strings.
    const std::string s(section), k(key);
    const CConfigFile::KeyInfo* info = config.FindKey(s.c_str(), k.c_str());
    if (info == nullptr) return Config::kUnknown;
    // Checked before the text is fetched, so a secret never enters the buffer.
    if (CConfigFile::KeyAccess(*info) == CConfigFile::Access::kSecret) return Config::kSecret;
    char text[256];
    if (config.GetAsText(s.c_str(), k.c_str(), text, sizeof text) != 0) return Config::kUnknown;
    value.assign(text);
    return Config::kFound;
}

bool CTermScriptHost::GetBadgeField(char list, std::string_view badge, std::string_view field,
                                    std::string& value) {
    if (context_.badges == nullptr) return false;
    const std::string code(badge), label(field);
    return context_.badges->GetField(list, code.c_str(), label.c_str(), value) == 0;
}

const CFileGate& CTermScriptHost::Files() {
    return FilesOf(context_);
}

bool CTermScriptHost::IsOnline() {
    return context_.host->IsConnected();
}

bool CTermScriptHost::GetBattery(int& state) {
    // On false, SetBuiltins leaves BATTERY as it was.
    if (context_.power == nullptr) return false;
    state = context_.power->OnMains() ? 1 : 0;
    return true;
}

CConfigFile* CTermScriptHost::Settings() {
    return &context_.config;
}

int RunEventScript(CConfigFile& config, CScriptHost* host, const char* key) {
    const std::string file = config.GetString("EVENT", key);
    if (file.empty() || !vireo::platform::FileExists(file.c_str())) return 1;
    CScript script("", host);
    // The script is named after its file; a long path keeps its last characters.
    const size_t keep = CBase::kNameSize - 1;
    script.SetName(file.size() > keep ? file.c_str() + file.size() - keep : file.c_str());
    // The result is dropped: 0 means the file existed, even if Run refused it or aborted.
    script.Run(file);
    return 0;
}
