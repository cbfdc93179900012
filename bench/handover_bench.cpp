// A badge from the hand-over to its acknowledgement: the reader's wait while the terminal thread
// checks the badge, runs the demo's outcome script (display hold removed), stores the punch in
// the durable store (synced, on the disk of the temporary directory) and releases the reader.
// Reports the p50 and p99 of that wait and how many punches the store holds at the end, which
// must be one per badge.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "script/scrhost.h"
#include "terminal/scrbadge.h"
#include "script/scrcmd.h"
#include "core/thgroup.h"
#include "terminal/thterm.h"
#include "core/timb.h"
#include "core/vars.h"
#include "vireo/core/debug.h"
#include "vireo/display/graphw.h"

namespace fs = std::filesystem;

namespace {

#ifndef VELT_DEMO_DIR
#define VELT_DEMO_DIR "demo"
#endif

// The demo script without its SLEEP lines: the time a message stays on screen is a choice of
// the script, not a cost of the terminal.
std::string DemoScript(const char* name) {
    std::ifstream in(fs::path(VELT_DEMO_DIR) / name);
    if (!in) throw std::runtime_error(std::string("demo script missing: ") + name);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("SLEEP", 0) != 0) out << line << '\n';
    return out.str();
}

// The terminal's files are named as in its own directory, which the benchmark runs in: the
// script host takes event scripts from there.
struct Terminal {
    fs::path home;
    fs::path dir;
    std::unique_ptr<CGWindows> display;
    std::unique_ptr<CConfigFileTerm> config;
    std::unique_ptr<CBadges> badges;
    std::unique_ptr<CTimb> timb;
    std::unique_ptr<TermContext> context;
    std::unique_ptr<CTermScriptHost> scripts;
    std::unique_ptr<CThreadTerm> term;

    Terminal() {
        home = fs::current_path();
        dir = fs::temp_directory_path() / "handover_bench";
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        std::string ini = "[EVENT]\n";
        const char* events[][2] = {{"BADGEVALID", "valid.scr"},
                                   {"BADGENOTVALID", "notvalid.scr"},
                                   {"BADGEERROR", "badbadge.scr"}};
        for (auto& e : events) {
            std::ofstream(e[1]) << DemoScript(e[1]);
            ini += std::string(e[0]) + "=" + e[1] + "\n";
        }
        ini += "TIMB=none.scr\n";
        std::ofstream("config.ini") << ini;
        CGWindows::SetDefaultWidth(320);
        CGWindows::SetDefaultHeight(240);
        display = std::make_unique<CGWindows>(true);
        gr = display.get();
        config = std::make_unique<CConfigFileTerm>("config.ini");
        BadgeSettings b = BadgeSettingsFromConfig(*config);
        b.file = "badge.dat";
        badges = std::make_unique<CBadges>(b);
        TimbSettings t;
        t.size = 100000;
        timb = std::make_unique<CTimb>(t);
        if (timb->Check() != 0) throw std::runtime_error("punch store check failed");
        context = std::make_unique<TermContext>(*config);
        context->badges = badges.get();
        context->punches = timb.get();
        scripts = std::make_unique<CTermScriptHost>(*context);
        context->scripts = scripts.get();
        term = std::make_unique<CThreadTerm>(*context);
        context->badgeTarget = term.get();
        CThreadTerm::MarkTermThread(true);
    }
    ~Terminal() {
        CThreadTerm::MarkTermThread(false);
        term.reset();
        scripts.reset();
        context.reset();
        timb.reset();
        badges.reset();
        config.reset();
        gr = nullptr;
        display.reset();
        fs::current_path(home);
        fs::remove_all(dir);
    }
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_HandOverToAck(benchmark::State& state) {
    if (gVars == nullptr) gVars = new CVars();
    if (gDebug == nullptr) gDebug = new CDebug("bench");
    gDebug->SetLevel(kLevelWarning);
    Terminal t;
    const int before = t.timb->GetWp();
    std::vector<double> waits;
    for (auto _ : state) {
        auto reader = std::async(std::launch::async, [&t] {
            const auto start = std::chrono::steady_clock::now();
            t.term->Deliver(nullptr, ">12345");
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        if (t.term->BadgeWait(5000) != 0) {
            state.SkipWithError("no badge arrived");
            break;
        }
        t.term->ProcessBadge();
        t.term->BadgeAck();
        const double wait = reader.get();
        waits.push_back(wait);
        state.SetIterationTime(wait);
    }
    state.counters["p50_ms"] = Percentile(waits, 0.50) * 1000;
    state.counters["p99_ms"] = Percentile(waits, 0.99) * 1000;
    const int stored = (t.timb->GetWp() - before + t.timb->GetSize()) % t.timb->GetSize();
    state.counters["stored"] = stored;
    if (stored != static_cast<int>(waits.size()))
        state.SkipWithError("a badge was acknowledged without its punch stored");
}
BENCHMARK(BM_HandOverToAck)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    RegisterGeneralCommands();
    RegisterBadgeCommands();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
