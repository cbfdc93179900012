// Statements per second of the script interpreter on a counting loop with a jump and a
// subroutine call, and the same loop in Tcl run by tclsh side by side, with the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "script/scrfile.h"
#include "script/script.h"
#include "core/vars.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLoops = 100000;
// Statements the loop executes per turn: LET, GOSUB, LET, RETURN, IF and the GOTO after it.
constexpr int kStatementsPerTurn = 6;

fs::path Scratch() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("velt-bench-" + std::to_string(std::rand()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Scripts run only from names inside the current directory, as the terminal's do: the bench
// works in its scratch directory and names its files relative to it.
std::string WriteFile(const char* name, const std::string& text) {
    std::ofstream(Scratch() / name) << text;
    return name;
}

const std::string& LoopScript() {
    static const std::string path =
        WriteFile("loop.scr", "LET _I 0\nLET _S 0\n:LOOP\nLET _I %_I + 1\nGOSUB ADD\n"
                              "IF %_I < " +
                                  std::to_string(kLoops) +
                                  " GOTO LOOP\nEND\n"
                                  ":ADD\nLET _S %_S + %_I\nRETURN\n");
    return path;
}

void BM_ScriptLoop(benchmark::State& state) {
    const std::string& path = LoopScript();
    CScript script(path);
    for (auto _ : state)
        benchmark::DoNotOptimize(script.Run(path));
    if (gVars->GetInt("_S") != static_cast<int32_t>(int64_t(kLoops) * (kLoops + 1) / 2))
        state.SkipWithError("wrong sum");
    const double turns = double(state.iterations()) * kLoops;
    state.counters["statements/s"] =
        benchmark::Counter(turns * kStatementsPerTurn, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScriptLoop)->Unit(benchmark::kMillisecond);

// A short event script as the terminal runs one per badge: the per-run costs (built-in
// variables, cache check against the disk) against three statements.
void BM_EventRun(benchmark::State& state) {
    static const std::string path =
        WriteFile("event.scr", "LET _RIFIUTO 0\nIF %DATA_ORA < 7 LET _RIFIUTO 1\nEND\n");
    for (auto _ : state) {
        CScript script(path);
        benchmark::DoNotOptimize(script.Run(path));
    }
}
BENCHMARK(BM_EventRun);

void BM_ExecuteLine(benchmark::State& state) {
    CScript script("bench");
    gVars->Set("_A", "12");
    for (auto _ : state)
        benchmark::DoNotOptimize(script.ExecuteLine("LET _B %_A * 3 + 1"));
}
BENCHMARK(BM_ExecuteLine);

void BM_VarsGet(benchmark::State& state) {
    CVars vars;
    for (int i = 0; i < 100; ++i)
        vars.SetInt("VAR" + std::to_string(i), i);
    std::string value;
    for (auto _ : state)
        benchmark::DoNotOptimize(vars.Get("VAR57", value));
}
BENCHMARK(BM_VarsGet);

// The machine is shared with other work: wall-clock times swing with its load, so the two
// sides are compared by the processor time each spends on the same number of turns.
constexpr int kRounds = 10;

double InterpreterCpuNsPerTurn() {
    const std::string& path = LoopScript();
    CScript script(path);
    script.Run(path); // loaded and warm, as tclsh's first run compiles its procedures
    const std::clock_t start = std::clock();
    for (int i = 0; i < kRounds; ++i)
        script.Run(path);
    const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
    return seconds * 1e9 / (double(kRounds) * kLoops);
}

// Seconds in a "XmY.YYYs" field of the shell's times.
double ShellSeconds(const std::string& field) {
    const size_t m = field.find('m');
    if (m == std::string::npos) return 0;
    return std::atof(field.substr(0, m).c_str()) * 60 + std::atof(field.c_str() + m + 1);
}

// Processor nanoseconds per turn of a child that runs kRounds + 1 loops (one run more than
// the interpreter's timed ones: the first compiles); 0 when it did not run.
double ChildCpuNsPerTurn(const std::string& run, const char* outName) {
    const std::string out = (Scratch() / outName).string();
    // The shell's times gives the processor time of its children: the child alone.
    const std::string command = "bash -c '" + run + " >/dev/null 2>&1 || exit 1; times' > " + out;
    if (std::system(command.c_str()) != 0) return 0;
    std::ifstream in(out);
    std::string ownUser, ownSystem, user, system;
    if (!(in >> ownUser >> ownSystem >> user >> system)) return 0;
    return (ShellSeconds(user) + ShellSeconds(system)) * 1e9 / (double(kRounds + 1) * kLoops);
}

// Processor nanoseconds per turn of the same loop in Tcl; 0 when tclsh did not run.
double TclCpuNsPerTurn() {
    const std::string n = std::to_string(kLoops);
    const std::string tcl = WriteFile(
        "loop.tcl", "proc add {} { global s i; set s [expr {$s + $i}] }\n"
                    "proc loop {n} {\n"
                    "  global s i; set i 0; set s 0\n"
                    "  while {1} { set i [expr {$i + 1}]; add; if {$i < $n} continue; break }\n"
                    "}\n"
                    "for {set r 0} {$r <= " +
                        std::to_string(kRounds) + "} {incr r} { loop " + n +
                        " }\n"
                        "if {$s != " +
                        std::to_string(int64_t(kLoops) * (kLoops + 1) / 2) + "} { exit 1 }\n");
    return ChildCpuNsPerTurn("tclsh " + tcl, "tcl.out");
}

// Processor nanoseconds per turn of the same loop in Lua; 0 when lua5.4 did not run.
double LuaCpuNsPerTurn() {
    const std::string lua = WriteFile(
        "loop.lua", "local s, i = 0, 0\n"
                    "local function add() s = s + i end\n"
                    "local function loop(n)\n"
                    "  i = 0; s = 0\n"
                    "  while true do i = i + 1; add(); if i >= n then break end end\n"
                    "end\n"
                    "for r = 0, " +
                        std::to_string(kRounds) + " do loop(" + std::to_string(kLoops) +
                        ") end\n"
                        "if s ~= " +
                        std::to_string(int64_t(kLoops) * (kLoops + 1) / 2) + " then os.exit(1) end\n");
    return ChildCpuNsPerTurn("lua5.4 " + lua, "lua.out");
}

} // namespace

int main(int argc, char** argv) {
    const fs::path home = fs::current_path();
    fs::current_path(Scratch());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double nsPerTurn = InterpreterCpuNsPerTurn();
    const double tclNs = TclCpuNsPerTurn();
    std::printf("\nCounting loop (a jump and a subroutine call), %d turns of %d statements,\n"
                "processor time per turn over %d runs:\n",
                kLoops, kStatementsPerTurn, kRounds);
    std::printf("  script interpreter %8.1f ns per turn (%.1f ns per statement)\n", nsPerTurn,
                nsPerTurn / kStatementsPerTurn);
    if (tclNs > 0) {
        std::printf("  tclsh              %8.1f ns per turn\n", tclNs);
        std::printf("  ratio tclsh / interpreter = %.2f (above 1: the interpreter is faster)\n",
                    tclNs / nsPerTurn);
    } else {
        std::printf("  tclsh did not run: no comparison (install the Debian package tcl)\n");
    }
    const double luaNs = LuaCpuNsPerTurn();
    if (luaNs > 0) {
        std::printf("  lua5.4             %8.1f ns per turn\n", luaNs);
    } else {
        std::printf("  lua5.4 did not run: no comparison (install the Debian package lua5.4)\n");
    }
    FlushScriptCache();
    fs::current_path(home);
    fs::remove_all(Scratch());
    return 0;
}
