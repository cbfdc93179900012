// Costs on the paths every log line and every setting read take: the local time of a time
// value, the log's stamp, a value looked up in a config.ini of terminal size, and a cached
// setting.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/core/inifiles.h"

namespace {

void BM_ToLocal(benchmark::State& state) {
    CTimeZone zone;
    zone.SetZone("ECT-1ECD");
    zone.SetDaylightRules("00350200", "01050300");
    int64_t t = 1700000000;
    BrokenTime tm;
    for (auto _ : state) {
        zone.ToLocal(t, &tm);
        t += 3607;
        benchmark::DoNotOptimize(tm);
    }
}
BENCHMARK(BM_ToLocal);

void BM_LogStamp(benchmark::State& state) {
    char out[32];
    int64_t t = 1700000000;
    for (auto _ : state) {
        FormatLogStamp(t++, out, sizeof out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_LogStamp);

// A config.ini with 40 sections of 10 keys, the size of the terminal's.
std::string MakeIni() {
    std::string path = (std::filesystem::temp_directory_path() / "vireo-bench-config.ini").string();
    std::ofstream out(path);
    for (int s = 0; s < 40; ++s) {
        out << "[SECTION" << s << "]\n";
        for (int k = 0; k < 10; ++k)
            out << "KEY" << k << "=value " << s * 10 + k << "\n";
    }
    return path;
}

void BM_IniLookupLastKey(benchmark::State& state) {
    const std::string path = MakeIni();
    CIniFile ini(path.c_str());
    char value[64];
    for (auto _ : state)
        benchmark::DoNotOptimize(ini.GetString("SECTION39", "KEY9", "", value, sizeof value));
    std::filesystem::remove(path);
}
BENCHMARK(BM_IniLookupLastKey);

void BM_ConfigCachedInt(benchmark::State& state) {
    const std::string path = MakeIni();
    CConfigFile cfg(path.c_str());
    for (int s = 0; s < 40; ++s)
        for (int k = 0; k < 10; ++k)
            cfg.AddInt(("SECTION" + std::to_string(s)).c_str(), ("KEY" + std::to_string(k)).c_str(),
                       0);
    cfg.GetInt("SECTION39", "KEY9");
    for (auto _ : state)
        benchmark::DoNotOptimize(cfg.GetInt("SECTION39", "KEY9"));
    std::filesystem::remove(path);
}
BENCHMARK(BM_ConfigCachedInt);

} // namespace

BENCHMARK_MAIN();
