// The badge list at the sizes a site may hold: loading 10^4 to 10^6 badges, looking one up as
// a reader's badge is checked, decoding a badge text, and importing 10^5 lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/badges.h"
#include "listbench.h"

namespace fs = std::filesystem;

namespace {

// Times CBadges against data generated in a scratch directory. BadgeFile writes a list file that
// the load, record and field benchmarks read back, while the import benchmark feeds a text script
// to a new, empty list. Writers and readers both derive their codes from listbench::Code with the
// same n, so a lookup for any index below n asks for a badge that was written. A wrong count or a
// missed lookup is reported as a benchmark error instead of passing as a fast result.
constexpr int kLen = 20; // the codes of listbench::Code

// Created on first use and shared by all the benchmarks here; being static, it lasts until the
// program exits, so files made for one benchmark are still there for the next.
listbench::Scratch& Dir() {
    static listbench::Scratch scratch("velt-badges-bench");
    return scratch;
}

BadgeSettings Settings(const fs::path& file) {
    BadgeSettings s;
    s.len = kLen;
    s.listLen = kLen;
    s.file = file.string();
    return s;
}

// A badge file of n white-list records in the list's own disk form, written once per size.
fs::path BadgeFile(int n) {
    // The library may call a benchmark function several times while it settles on an iteration
    // count, so the path is remembered and the million-record file is not written again.
    static std::map<int, fs::path> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    const fs::path file = Dir() / ("badge" + std::to_string(n) + ".dat");
    CBadges layout(Settings(file)); // for MemToDisk only: its file is never opened here
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // One byte more than the record: the slot's first byte stays blank, as an in-use slot has it,
    // and the record starts at offset 1.
    std::string slot(CBadges::kRecordSize + 1, ' ');
    BadgeRecord r{};
    r.type = 'W';
    r.version = '1';
    std::snprintf(r.fields, sizeof r.fields, "DEPT\t12\t");
    for (int i = 0; i < n; ++i) {
        std::snprintf(r.code, sizeof r.code, "%s", listbench::Code(i, n).c_str());
        // The slot buffer is reused, so it is blanked first; bytes that MemToDisk might leave
        // alone then cannot carry over from the previous badge.
        std::fill(slot.begin() + 1, slot.end(), ' ');
        layout.MemToDisk(&r, slot.data() + 1);
        out.write(slot.data(), static_cast<std::streamsize>(slot.size()));
    }
    made[n] = file;
    return file;
}

void BM_BadgeLoad(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const fs::path file = BadgeFile(n);
    for (auto _ : state) {
        auto list = std::make_unique<CBadges>(Settings(file));
        if (list->Load() != n) state.SkipWithError("short load");
        // Freeing up to a million entries is kept out of the load time. The next turn builds a new
        // list, so Load always starts from an empty one.
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BadgeLoad)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The access check's lookup: a copy of the record read from the list's file.
void BM_CopyRecord(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CBadges list(Settings(BadgeFile(n)));
    if (list.Load() != n) state.SkipWithError("short load");
    BadgeRecord record;
    int i = 0;
    for (auto _ : state) {
        const std::string code = listbench::Code(i, n);
        if (list.CopyRecord('W', code.c_str(), record) != 0) state.SkipWithError("missing badge");
        // 7919 is prime and shares no factor with the sizes used, so the walk reaches all n badges
        // before repeating, in jumps: for n = 10000 it goes 0, 7919, 5838.
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyRecord)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_GetField(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CBadges list(Settings(BadgeFile(n)));
    if (list.Load() != n) state.SkipWithError("short load");
    std::string value;
    int i = 0;
    for (auto _ : state) {
        const std::string code = listbench::Code(i, n);
        // The name is asked for in lower case while BadgeFile stores DEPT, so the lookup has to
        // match names regardless of case or the run reports an error.
        if (list.GetField('W', code.c_str(), "dept", value) != 0) state.SkipWithError("no field");
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetField)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
    BadgeSettings fixed = Settings(Dir() / "unused.dat");
    BadgeSettings format = fixed;
    format.format = "XXNNNNNNNNNNNNNNNNNNNNP";
    ApplyBadgeFormat(format);
    // Argument 0 measures the fixed-length settings and 1 the format string; the two differ only
    // in what ApplyBadgeFormat and the format add. No list is loaded, so unused.dat is only a
    // name.
    const CBadges badges(state.range(0) == 0 ? fixed : format);
    const char* text = ">00123456789012345678901";
    BadgeRecord r;
    for (auto _ : state) {
        if (badges.Decode(text, r) != 0) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

// An import file of n A lines with a version and one field each.
fs::path ImportFile(int n) {
    // With n = 100000, line i = 1 reads "A W 00000000000000035761 1 DEPT 1". The stream closes on
    // return, so the text is complete before an import opens it.
    const fs::path file = Dir() / "import.txt";
    std::ofstream out(file, std::ios::trunc);
    for (int i = 0; i < n; ++i)
        out << "A W " << listbench::Code(i, n) << " 1 DEPT " << i % 100 << "\n";
    return file;
}

void BM_BadgeImport(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const fs::path script = ImportFile(n);
    std::unique_ptr<CBadges> list;
    for (auto _ : state) {
        state.PauseTiming();
        // The old list goes before its file is removed, and the new one is made after that, so no
        // import finds records of the previous turn. All of this is untimed.
        list.reset();
        fs::remove(Dir() / "import.dat");
        list = std::make_unique<CBadges>(Settings(Dir() / "import.dat"));
        state.ResumeTiming();
        if (list->Import(script.c_str()) != n) state.SkipWithError("short import");
    }
    list.reset();
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BadgeImport)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
