// Shared pieces of the script tests: a scratch directory for script files, test commands
// that record what they were given, and a host whose answers a test chooses.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "logcapture.h"
#include "tempdir.h"
#include "script/scrfile.h"
#include "script/script.h"
#include "core/vars.h"

namespace scripttest {

namespace fs = std::filesystem;

// The scratch directory as the terminal's directory for the length of a test: it is the
// current directory, and names in it are relative, as the terminal names its own scripts
// (a script outside its directory is refused).
class TempDir : public ::TempDir {
public:
    TempDir() : previous_(fs::current_path()) { fs::current_path(Path()); }
    ~TempDir() { fs::current_path(previous_); }
    fs::path operator/(const char* name) const { return fs::path(name); }
    std::string operator/(const std::string& name) const { return name; }

private:
    fs::path previous_;
};

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// What TESTECHO was given (its tokens from 1 on, joined), in order, from every thread.
struct Echoes {
    std::mutex lock;
    std::vector<std::string> lines;
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(lock);
        return std::exchange(lines, {});
    }
};
inline Echoes& EchoLog() {
    static Echoes echoes;
    return echoes;
}

// Called by TESTHOOK with the running script; a test sets it.
inline std::function<int(CScript&)>& Hook() {
    static std::function<int(CScript&)> hook;
    return hook;
}

inline int TestEcho(CScript& script) {
    std::string line;
    script.JoinTokens(line, 1);
    std::lock_guard<std::mutex> guard(EchoLog().lock);
    EchoLog().lines.push_back(line);
    return 0;
}

inline int TestHook(CScript& script) {
    return Hook() ? Hook()(script) : 0;
}

// Fails when its token 1 is not 0: lets a script fail a statement on purpose.
inline int TestFail(CScript& script) {
    return script.GetIntArg(1, 1) != 0 ? script.Error("failed on purpose") : 0;
}

inline CScriptCommand testCommands[] = {
    {"TESTECHO", &TestEcho},
    {"TESTHOOK", &TestHook},
    {"TESTFAIL", &TestFail},
};
// Added before main, so before any test makes the first CScript.
inline const int testCommandsAdded = CScript::AddCommands(testCommands, std::size(testCommands));

// A host whose configuration, badge fields, clock and status a test sets.
class TestHost : public CScriptHost {
public:
    std::map<std::string, std::string> config; // "SECTION:KEY" -> value
    std::map<std::string, std::string> secret;
    std::map<std::string, std::string> fields; // "W/123/NAME" -> value
    int64_t now = 0;
    bool online = false;
    bool hasBattery = false;
    int battery = 0;
    // What CONFIG changes and the clock TIME uses; null: none, and the terminal's clock.
    CConfigFile* settings = nullptr;
    CScriptClock* clock = nullptr;

    CConfigFile* Settings() override { return settings; }
    CScriptClock& Clock() override { return clock != nullptr ? *clock : CScriptHost::Clock(); }

    Config GetConfig(std::string_view section, std::string_view key, std::string& value) override {
        const std::string name = std::string(section) + ":" + std::string(key);
        if (secret.count(name)) return Config::kSecret;
        const auto found = config.find(name);
        if (found == config.end()) return Config::kUnknown;
        value = found->second;
        return Config::kFound;
    }
    bool GetBadgeField(char list, std::string_view badge, std::string_view field,
                       std::string& value) override {
        const auto found =
            fields.find(std::string(1, list) + "/" + std::string(badge) + "/" + std::string(field));
        if (found == fields.end()) return false;
        value = found->second;
        return true;
    }
    int64_t Now() override { return now; }
    bool IsOnline() override { return online; }
    bool GetBattery(int& state) override {
        state = battery;
        return hasBattery;
    }
};

// A scratch directory, a captured log and the test host for one test.
class ScriptTest : public ::testing::Test {
protected:
    ScriptTest() : log_(kLevelInfo) {
        log_.Log().SetNamePrefix(0);
        CScript::GetCommandCount(); // builds the table, and the variables with it
        EchoLog().Take();
        Hook() = nullptr;
    }
    ~ScriptTest() override {
        EXPECT_EQ(CScript::StopForks(5000), 0);
        Hook() = nullptr;
        FlushScriptCache();
    }
    // Writes a script file and gives its path.
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = dir_ / name;
        WriteText(path, text);
        return path;
    }
    std::string Var(const char* name) {
        std::string value;
        return gVars->Get(name, value) ? value : "<absent>";
    }
    // Whether a log message contains text.
    bool Logged(const std::vector<std::string>& messages, const std::string& text) {
        for (const std::string& m : messages)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir dir_;
    LogCapture log_;
    TestHost host_;
};

} // namespace scripttest
