// Script text drives the general commands: no argument a script can write may crash the
// terminal or draw, read or write outside its buffers and its directory. Runs against a
// memory display in a scratch directory, with a buzzer that makes no sound, a clock that
// is never set, and waits and file growth held small so that every input ends quickly.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/cfgterm.h"
#include "script/scrarray.h"
#include "script/scrcmd.h"
#include "script/scrcmdint.h"
#include "script/scrfield.h"
#include "script/scrfile.h"
#include "script/script.h"
#include "core/vars.h"
#include "vireo/core/debug.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/pltone.h"

namespace {

namespace fs = std::filesystem;

constexpr long kBudget = 1000;
// A file a copy or an append may grow from: a loop of COPY a a append doubles it each time.
constexpr int64_t kMaxGrowFrom = 64 * 1024;

class SilentBuzzer : public vireo::platform::ToneGenerator {
public:
    void Tone(int, int) override {}
};

class FixedClock : public CScriptClock {
public:
    void LocalNow(BrokenTime& tm) override { tm = BrokenTime{}; }
    int SetLocal(const BrokenTime&) override { return 0; }
};

// The terminal's settings for CONFIG, and a clock that is never set.
class FuzzHost : public CScriptHost {
public:
    CConfigFile* config = nullptr;
    FixedClock clock;
    CConfigFile* Settings() override { return config; }
    CScriptClock& Clock() override { return clock; }
};

bool TooBig(CScript& s, int i) {
    const int64_t size = vireo::platform::FileSize(s.GetToken(i));
    return size > kMaxGrowFrom;
}

int CopyBounded(CScript& s) {
    if (s.CheckArgs(3)) return 1;
    if (TooBig(s, 1) || TooBig(s, 2)) return 1;
    return scrcmd::Copy(s);
}

int AEchoBounded(CScript& s) {
    if (s.CheckArgs(3)) return 1;
    if (TooBig(s, 1)) return 1;
    return scrcmd::AEcho(s);
}

int NoWait(CScript& s) {
    return s.CheckArgs(2);
}

CScriptCommand stubs[] = {
    {"FORK", &NoWait},
    {"SLEEP", &NoWait},
    {"COPY", &CopyBounded},
    {"AECHO", &AEchoBounded},
};

SilentBuzzer buzzer;
FuzzHost host;

// Leaves the scratch directory as the settings file and the script alone found it.
void Sweep() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(".", error)) {
        const std::string name = entry.path().filename().string();
        if (name != "config.ini" && name != "f.scr") fs::remove_all(entry.path(), error);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory when the machine offers it: the commands sync what they write, and a sync on
    // a disk would make each input take seconds.
    std::error_code error;
    const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm")
                                                               : fs::temp_directory_path();
    const fs::path dir = base / "velt-scrcmd-fuzz";
    fs::create_directories(dir);
    fs::current_path(dir);
    gDebug = new CDebug("fuzz");
    gDebug->SetLevel(kLevelVerbose); // every message is formatted, none is written
    CGWindows::SetDefaultWidth(320);
    CGWindows::SetDefaultHeight(240);
    gr = new CGWindows(true);
    host.config = new CConfigFileTerm("config.ini");
    vireo::platform::SetBuzzer(&buzzer);
    RegisterGeneralCommands();
    // Input fields, GETCH and DISPFILE end at once unless keys are waiting.
    scrfield::SetMaxWaitMs(0);
    CScript::AddCommands(stubs, std::size(stubs)); // after: they replace the originals
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out("f.scr", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (FlushScriptCache() != 0) std::abort();
    delete gVars;
    gVars = new CVars();
    CScriptArrays::Instance().Clear();

    CScript script("f.scr one two", &host);
    script.SetStatementLimit(kBudget);
    script.Run("f.scr");
    script.ExecuteLine("IGNORE");
    script.SetStatementLimit(kBudget);
    script.Run("f.scr");
    // Each statement also as one line with no file.
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 64; ++lines) {
        const size_t end = std::min(text.find('\n', start), text.size());
        script.ExecuteLine(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    // What the display's text state became stays within its bounds.
    if (gr->GetCharWidth() < 1 || gr->GetCharHeight() < 1) std::abort();
    gr->RestoreState(CTextState{});
    gr->SetActivePage(0);
    Sweep();
    return 0;
}
