// Script files are written by people and by the host's downloads: any text must load and run
// without fault. Commands that would start threads are stubbed; every run is held to a
// statement budget so a loop in the input ends.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "script/scrfile.h"
#include "script/script.h"
#include "core/vars.h"

namespace {

namespace fs = std::filesystem;

constexpr long kBudget = 5000;

int ForkStub(CScript& script) {
    return script.CheckArgs(2);
}

CScriptCommand stubs[] = {{"FORK", &ForkStub}};

// A fixed path, so that seeds can name the input itself in SCRIPT statements.
std::string InputPath() {
    const fs::path dir = fs::temp_directory_path() / "velt-script-fuzz";
    fs::create_directories(dir);
    return (dir / "f.scr").string();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CScript::AddCommands(stubs, std::size(stubs));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = InputPath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // Inputs of one size within one second look alike to the cache: load each one afresh.
    if (FlushScriptCache() != 0) std::abort();
    // Variables live for ever; each input gets a table of its own, so that memory does not
    // pile up over a long run and every input runs as it would alone.
    delete gVars;
    gVars = new CVars();

    CScript script(path + " one two");
    script.SetStatementLimit(kBudget);
    script.Run(path);
    // Again in ignore mode, from the first label if there is one, with the same object.
    script.ExecuteLine("IGNORE");
    script.SetStatementLimit(kBudget);
    CScriptFile* file = GetScript(path.c_str());
    const std::string label =
        file != nullptr && file->GetLabelCount() > 0 ? ":" + file->GetLabelName(0) : std::string();
    ReleaseScript(file);
    script.Run(path + label);
    // Each statement also as one line with no file.
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int lines = 0; start < text.size() && lines < 64; ++lines) {
        const size_t end = std::min(text.find('\n', start), text.size());
        script.ExecuteLine(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
