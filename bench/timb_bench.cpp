// The punch store: durable appends per second (each one synced before it returns) and
// take-plus-confirm per second (confirms synced in batches), over punches re-queued by restart.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/timb.h"

namespace fs = std::filesystem;

namespace {

// Holds a store in its own temporary directory and one ready-made punch. The store counts as empty
// when the read and write positions are equal, and as full when the next write position would meet
// the read position, so one slot stays free to tell the two apart.
struct Ring {
    fs::path dir;
    std::unique_ptr<CTimb> timb;
    TimbRecord punch;

    explicit Ring(const char* name, int size = 10000) {
        dir = fs::temp_directory_path() / name;
        // An aborted run skips the destructor, so its directory may still be here with old files
        // in it.
        fs::remove_all(dir);
        fs::create_directories(dir);
        TimbSettings s;
        s.dir = dir.string();
        s.size = size;
        timb = std::make_unique<CTimb>(s);
        if (timb->Check() != 0) throw std::runtime_error("ring check failed");
        CTimb::EmptyRecord(punch);
        memcpy(punch.code, "0000012345", 10);
        memcpy(punch.dateTime, "20240301120000", 14);
    }
    ~Ring() {
        // Members are destroyed only after this body, so the store is released by hand before its
        // directory is removed.
        timb.reset();
        fs::remove_all(dir);
    }
    void Drain() {
        TimbRecord r;
        while (timb->TakeNext(r) == 0 && timb->Confirm() == 0) {
        }
        timb->Flush();
    }
    // Every confirmed punch waits again, without an append each.
    void Requeue() {
        // The argument goes with the year in punch.dateTime, 20240301120000; change them together.
        timb->RequestRestart("2024");
        timb->Restart();
    }
    void Fill() {
        while (timb->Next(timb->GetWp()) != timb->GetRp())
            if (timb->Add(punch) != 0) throw std::runtime_error("add failed");
    }
};

void BM_DurableAppend(benchmark::State& state) {
    Ring ring("timb_bench_add");
    for (auto _ : state) {
        // A full ring is emptied with the clock stopped, so the takes and confirms do not count as
        // append time.
        if (ring.timb->Next(ring.timb->GetWp()) == ring.timb->GetRp()) {
            state.PauseTiming();
            ring.Drain();
            state.ResumeTiming();
        }
        if (ring.timb->Add(ring.punch) != 0) state.SkipWithError("add failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableAppend)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TakeAndConfirm(benchmark::State& state) {
    Ring ring("timb_bench_take", 1000);
    ring.Fill();
    TimbRecord r;
    for (auto _ : state) {
        if (ring.timb->GetRp() == ring.timb->GetWp()) {
            state.PauseTiming();
            ring.Requeue();
            state.ResumeTiming();
        }
        if (ring.timb->TakeNext(r) != 0 || ring.timb->Confirm() != 0)
            state.SkipWithError("confirm failed");
    }
    // The loop's clock has stopped here, so this last flush stays out of the measured time.
    ring.timb->Flush();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TakeAndConfirm)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
