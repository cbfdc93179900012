// Commands on the terminal itself: settings, the clock, waits, the log, the use counts of
// the commands and the buzzer.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/cfgterm.h"
#include "script/scrcmd.h"
#include "script/scrcmdint.h"
#include "vireo/core/debug.h"
#include "vireo/core/melody.h"
#include "vireo/core/safefile.h"
#include "vireo/core/string.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/pltime.h"
#include "vireo/platform/pltone.h"

namespace scrcmd {

namespace {

constexpr const char* kStatisticsFile = "script.sta";
// What the buzzer is asked for: audible pitches, and tones short enough that a script that
// beeps does not hold its thread for long.
constexpr int kMaxFrequency = 20000;
constexpr int kMaxToneMs = 10000;
constexpr int kSpeakerMs = 100;
// Years a time value of the terminal's files can hold.
constexpr int kFirstYear = 1970;
constexpr int kLastYear = 2037;

int Tone(CScript& s, int frequency, int ms) {
    if (frequency < 0 || frequency > kMaxFrequency || ms < 0 || ms > kMaxToneMs)
        return s.Error("%s %d %d out of range", s.GetToken(0), frequency, ms);
    vireo::platform::Buzzer().Tone(frequency, ms);
    return 0;
}

} // namespace

int Config(CScript& s) {
    CConfigFile* config = s.GetHost().Settings();
    if (config == nullptr) return s.Error("No configuration");
    const char* section = s.GetToken(1);
    const char* key = s.GetToken(2);
    const std::string& value = s.TokenText(3);
    const CConfigFile::KeyInfo* info = config->FindKey(section, key);
    if (info == nullptr) return 1;
    // Passwords and keys are not a script's to change.
    switch (CConfigFile::KeyAccess(*info)) {
    case CConfigFile::Access::kSecret:
        return s.Error("CONFIG %s:%s: secret key refused", section, key);
    case CConfigFile::Access::kPrivileged:
        return s.Error("CONFIG %s:%s: privileged key refused", section, key);
    case CConfigFile::Access::kOpen:
        break;
    }
    // A line break would end the line of the settings file and start another.
    if (value.find_first_of("\r\n") != std::string::npos)
        return s.Error("CONFIG %s:%s: line break refused", section, key);
    if (config->SetFromText(section, key, value.c_str()) != 0)
        return s.Error("CONFIG %s:%s not written", section, key);
    return 0;
}

int ConfigDefault(CScript& s) {
    CConfigFile* config = s.GetHost().Settings();
    if (config == nullptr) return s.Error("No configuration");
    if (config->WriteDefaults() != 0) return s.Error("Default configuration not written");
    return 0;
}

int Time(CScript& s) {
    const std::string& digits = s.TokenText(1);
    if (digits.empty()) return 0;
    BrokenTime tm;
    s.GetHost().Clock().LocalNow(tm);
    int month = tm.tm_mon + 1;
    int year = tm.tm_year + 1900;
    const struct {
        size_t offset, count;
        int* value;
        int min, max;
    } fields[] = {
        {0, 2, &tm.tm_hour, 0, 23}, {2, 2, &tm.tm_min, 0, 59},
        {4, 2, &tm.tm_sec, 0, 59},  {6, 2, &tm.tm_mday, 1, 31},
        {8, 2, &month, 1, 12},      {10, 4, &year, kFirstYear, kLastYear},
    };
    for (const auto& f : fields) {
        if (digits.size() < f.offset + f.count) break;
        int32_t value;
        if (ParseDecimal(digits, f.offset, f.count, value) != 0 || value < f.min || value > f.max)
            return s.Error("TIME %s refused", digits.c_str());
        *f.value = value;
    }
    if (tm.tm_mday > DaysInMonth(month, year)) return s.Error("TIME %s refused", digits.c_str());
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    // The clock counts from 1970 UTC: the first local hours of that year in a zone east of
    // Greenwich lie before it.
    if (TermZone().FromLocal(tm) < 0) return s.Error("TIME %s refused", digits.c_str());
    if (s.GetHost().Clock().SetLocal(tm) != 0)
        return s.Error("TIME %s: clock not kept", digits.c_str());
    return 0;
}

int Sleep(CScript& s) {
    const int ms = Int(s, 1, 1);
    if (ms > 0) vireo::platform::SleepMs(static_cast<uint32_t>(ms));
    return 0;
}

int Log(CScript& s) {
    const int level = Int(s, 1, 0);
    if (level < kLevelAlways || level > kLevelTrace) return s.Error("LOG level %d refused", level);
    std::string text;
    s.JoinTokens(text, 2);
    char tick[16];
    snprintf(tick, sizeof tick, "%010lu", static_cast<unsigned long>(vireo::platform::TickCount()));
    if (gDebug != nullptr) gDebug->Print(level, "%s: %s %s", s.GetClass(), tick, text.c_str());
    return 0;
}

int Statistics(CScript& s) {
    std::string text;
    std::vector<std::pair<const CScriptCommand*, unsigned long>> written;
    for (int i = 0; i < CScript::GetCommandCount(); ++i) {
        const CScriptCommand* command = CScript::GetCommand(i);
        const unsigned long uses = command->uses.load();
        if (uses == 0) continue;
        char line[64];
        snprintf(line, sizeof line, "%-16.16s %10ld\n", command->name, static_cast<long>(uses));
        text += line;
        written.emplace_back(command, uses);
    }
    if (ReplaceFile(kStatisticsFile, text) == CSafeFile::kFailed) {
        s.SysError(kStatisticsFile);
        return 0; // the counts are kept for the next try
    }
    // Uses counted while the file was written stay for the next time.
    for (const auto& [command, uses] : written)
        command->uses.fetch_sub(uses);
    return 0;
}

int Beep(CScript& s) {
    return Tone(s, Int(s, 1, 0), Int(s, 2, 0));
}

int Speaker(CScript& s) {
    const int frequency = Int(s, 1, 440);
    return frequency == 0 ? 0 : Tone(s, frequency, kSpeakerMs);
}

int Play(CScript& s) {
    PlayMelody(s.TokenText(2), Int(s, 1, 0));
    return 0;
}

} // namespace scrcmd
