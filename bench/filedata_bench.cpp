// Record lists at the badge list's size, with an index of objects and of packed keys: loading
// 10^4 to 10^6 records of 317 bytes, looking them up, a host's change on 10^6, and importing
// 10^5 lines into a new list and into a rebuilt one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "listbench.h"
#include "vireo/core/filedata.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRecord = 317;
constexpr int kKey = 21; // the type and a 20-digit code

// The badge record's shape: type, code, and the rest of the 317 bytes as payload; with an
// index of objects, or of packed keys as the badge list keeps.
class BadgeLike : public CFileDataArray {
public:
    explicit BadgeLike(const fs::path& file, bool packed) : CFileDataArray(file.c_str(), kRecord) {
        if (packed) PackIndex(kKey);
    }
    ~BadgeLike() override { ReleaseAll(); }
    int Compare(const void* a, const void* b) const override { return std::memcmp(a, b, kKey); }
    void FreeObject(void* obj) override { delete[] static_cast<char*>(obj); }
    void* NewObject() override { return new char[kRecord](); }
    void DiskToMem(const void* disk, void* obj) override { std::memcpy(obj, disk, kRecord); }
    void MemToDisk(const void* obj, void* disk) override { std::memcpy(disk, obj, kRecord); }
    int TokenToMem(const CTokenString& tokens, void* obj) override {
        if (tokens.GetNumToken() < 3) return 1;
        char* r = static_cast<char*>(obj);
        std::memset(r, ' ', kRecord);
        r[0] = tokens.Get(1)[0];
        const char* code = tokens.Get(2);
        std::memcpy(r + 1, code, std::min<size_t>(std::strlen(code), kKey - 1));
        return 0;
    }
    void DiskKey(const void* disk, unsigned char* key) const override {
        std::memcpy(key, disk, kKey);
    }
};

// The second argument of the list benchmarks: 0 an index of objects, 1 of packed keys.
bool Packed(const benchmark::State& state) {
    return state.range(1) != 0;
}

void ListSizes(benchmark::internal::Benchmark* b) {
    for (int packed : {0, 1})
        for (int n : {10000, 100000, 1000000})
            b->Args({n, packed});
}

using listbench::Code;

listbench::Scratch& Dir() {
    static listbench::Scratch scratch("vireo-filedata-bench");
    return scratch;
}

// A list file of n in-use slots, written once per size.
fs::path ListFile(int n) {
    static std::map<int, fs::path> made;
    auto it = made.find(n);
    if (it != made.end()) return it->second;
    const fs::path file = Dir() / ("list" + std::to_string(n) + ".dat");
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string slot(kRecord + 1, ' ');
    for (int i = 0; i < n; ++i) {
        slot[1] = 'W';
        const std::string code = Code(i, n);
        std::memcpy(&slot[2], code.data(), code.size());
        out.write(slot.data(), static_cast<std::streamsize>(slot.size()));
    }
    out.close();
    made[n] = file;
    return file;
}

void BM_Load(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const fs::path file = ListFile(n);
    for (auto _ : state) {
        auto list = std::make_unique<BadgeLike>(file, Packed(state));
        if (list->Load() != n) state.SkipWithError("short load");
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Load)->Apply(ListSizes)->Unit(benchmark::kMillisecond);

// The floor under any load: making n records of 317 bytes in memory from a buffer, with no
// file, no index and no sort. BM_Load over this is what the record file costs.
void BM_AllocFloor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string disk(kRecord, 'x');
    std::vector<char*> records(n);
    for (auto _ : state) {
        for (int i = 0; i < n; ++i) {
            records[i] = new char[kRecord];
            std::memcpy(records[i], disk.data(), kRecord);
        }
        benchmark::DoNotOptimize(records.data());
        state.PauseTiming();
        for (char* r : records)
            delete[] r;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AllocFloor)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A lookup as each kind's users make it: the indexed object, or a copy read from the file.
void BM_Lookup(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool packed = Packed(state);
    BadgeLike list(ListFile(n), packed);
    if (list.Load() != n) state.SkipWithError("short load");
    char key[kRecord] = {};
    char out[kRecord];
    key[0] = 'W';
    int i = 0;
    for (auto _ : state) {
        const std::string code = Code(i, n);
        std::memcpy(key + 1, code.data(), code.size());
        const bool found = packed ? list.ReadRecord(key, out) == 0 : list.Find(key) != nullptr;
        if (!found) state.SkipWithError("missing key");
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Apply(ListSizes)->Unit(benchmark::kMicrosecond);

// A host's single change on a loaded list: a new key stored and deleted again, each synced.
void BM_PutDelete(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const fs::path file = Dir() / "changed.dat";
    fs::copy_file(ListFile(n), file, fs::copy_options::overwrite_existing);
    BadgeLike list(file, Packed(state));
    if (list.Load() != n) state.SkipWithError("short load");
    char key[kRecord];
    std::memset(key, ' ', sizeof key);
    key[0] = 'W';
    int i = 0;
    for (auto _ : state) {
        // Codes of 19 digits sort among the list's 20-digit ones, not after them all.
        const std::string code = Code(i++, n).substr(1) + "x";
        std::memcpy(key + 1, code.data(), code.size());
        char* obj = static_cast<char*>(list.NewObject());
        std::memcpy(obj, key, kRecord);
        if (list.Put(obj, 1) != 0) {
            list.FreeObject(obj);
            state.SkipWithError("put failed");
        }
        if (list.Delete(key) != 0) state.SkipWithError("delete failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutDelete)->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMicrosecond);

// An import file of n A lines, with a P line first when rebuild is set.
fs::path ImportFile(int n, bool rebuild) {
    const fs::path file = Dir() / (std::string(rebuild ? "rebuild" : "append") + ".txt");
    std::ofstream out(file, std::ios::trunc);
    if (rebuild) out << "P\n";
    for (int i = 0; i < n; ++i)
        out << "A W " << Code(i, n) << "\n";
    return file;
}

void ImportBench(benchmark::State& state, bool rebuild) {
    const int n = static_cast<int>(state.range(0));
    const fs::path script = ImportFile(n, rebuild);
    std::unique_ptr<BadgeLike> list;
    for (auto _ : state) {
        state.PauseTiming();
        list.reset();
        fs::remove(Dir() / "import.dat");
        list = std::make_unique<BadgeLike>(Dir() / "import.dat", Packed(state));
        if (rebuild) list->Add(list->NewObject(), 1); // an old list for the import to replace
        state.ResumeTiming();
        if (list->Import(script.c_str()) != n) state.SkipWithError("short import");
    }
    list.reset();
    state.SetItemsProcessed(state.iterations() * n);
}
void BM_ImportNew(benchmark::State& state) {
    ImportBench(state, false);
}
void BM_ImportRebuild(benchmark::State& state) {
    ImportBench(state, true);
}
BENCHMARK(BM_ImportNew)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportRebuild)->Args({100000, 0})->Args({100000, 1})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
