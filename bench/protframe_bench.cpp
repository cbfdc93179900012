// Frame build and verify of the host byte protocol per version and payload size: the work of
// the protocol thread for each command and answer, without the transport.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "host/protframe.h"

namespace {

// Printable payloads: ASCII frames carry text; binary frames take the same bytes.
std::string Payload(size_t n) {
    std::string text(n, ' ');
    std::mt19937 rng(7);
    for (char& c : text)
        c = static_cast<char>('0' + rng() % 43);
    return text;
}

void BM_Build(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    const std::string payload = Payload(static_cast<size_t>(state.range(1)));
    CProtFrame codec(version, 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(codec.Build('5', payload.data(), payload.size()));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

void BM_Verify(benchmark::State& state) {
    const int version = static_cast<int>(state.range(0));
    const std::string payload = Payload(static_cast<size_t>(state.range(1)));
    // Version 5 needs a fresh frame for every step of the receive stream: a batch is built
    // ahead, outside the timing, and refilled when used up.
    constexpr int kBatch = 256;
    CProtFrame host(version, 1);
    CProtFrame term(version, 1);
    std::vector<std::vector<uint8_t>> frames;
    size_t next = kBatch;
    protframe::Frame frame;
    for (auto _ : state) {
        if (next == kBatch) {
            state.PauseTiming();
            frames.clear();
            for (int k = 0; k < kBatch; ++k) {
                const size_t n = host.Build('5', payload.data(), payload.size());
                frames.emplace_back(host.FrameBuffer(), host.FrameBuffer() + n);
            }
            next = 0;
            state.ResumeTiming();
        }
        const std::vector<uint8_t>& f = frames[next++];
        const protframe::Check check = term.Verify(f.data(), f.size(), frame);
        if (!check.Good()) state.SkipWithError("frame refused");
        benchmark::DoNotOptimize(frame.length);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

void Sizes(benchmark::internal::Benchmark* b) {
    // A poll, a time setting, a punch, a long configuration value.
    for (int version : {0, 1, 4, 5})
        for (int n : {0, 12, 40, 290})
            b->Args({version, n});
}

} // namespace

BENCHMARK(BM_Build)->Apply(Sizes);
BENCHMARK(BM_Verify)->Apply(Sizes);
BENCHMARK_MAIN();
