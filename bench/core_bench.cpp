// Throughput of the framework's core pieces: the checksums and cipher of the host
// protocol, the producer/consumer queue and the sorted array under the record lists.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vireo/core/array.h"
#include "vireo/core/checksum.h"
#include "vireo/core/queue.h"
#include "vireo/core/rc4.h"

#ifdef VELT_HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Times byte-wise routines, the queue and the sorted array on input made in memory from fixed
// seeds, so runs can be compared with one another. The checksum benchmarks go through BytesBench,
// which supplies the buffer, the timed loop and the byte count; the cipher, queue and array
// benchmarks have loops of their own. Results are handed to DoNotOptimize, or memory is clobbered,
// so that the compiler cannot drop the work being measured.
std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> data(n);
    std::mt19937 rng(42);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

// F is a template parameter so that the lambda can be inlined and adds no indirect call, which
// would weigh on the 64-byte case. Throughput is iterations times buffer size: 1000 turns of 1024
// bytes count as 1,024,000 bytes.
template <class F> void BytesBench(benchmark::State& state, F f) {
    const std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(f(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_Crc32(benchmark::State& s) {
    BytesBench(s, [](const void* d, size_t n) { return Crc32(d, n); });
}
void BM_Crc16Modbus(benchmark::State& s) {
    BytesBench(s, [](const void* d, size_t n) { return Crc16(d, n); });
}
void BM_Crc16Ccitt(benchmark::State& s) {
    BytesBench(s, [](const void* d, size_t n) { return Crc16Ccitt(d, n); });
}
void BM_Crc16Xmodem(benchmark::State& s) {
    BytesBench(s, [](const void* d, size_t n) { return Crc16Xmodem(d, n); });
}
BENCHMARK(BM_Crc32)->Arg(64)->Arg(1024)->Arg(64 * 1024);
#ifdef VELT_HAVE_ZLIB
// The machine's zlib, side by side: the same CRC-32 from a tuned independent implementation.
void BM_Crc32Zlib(benchmark::State& s) {
    BytesBench(s, [](const void* d, size_t n) {
        // The 0L is the starting value of a new checksum. zlib takes the length as uInt, hence the
        // cast; the largest size used here, 65536, fits easily.
        return crc32(0L, static_cast<const Bytef*>(d), static_cast<uInt>(n));
    });
}
BENCHMARK(BM_Crc32Zlib)->Arg(64)->Arg(1024)->Arg(64 * 1024);
#endif
BENCHMARK(BM_Crc16Modbus)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_Crc16Ccitt)->Arg(1024);
BENCHMARK(BM_Crc16Xmodem)->Arg(1024);

void BM_Rc4(benchmark::State& state) {
    std::vector<uint8_t> data = RandomBytes(static_cast<size_t>(state.range(0)));
    CRc4 rc4;
    for (auto _ : state) {
        // Crypt works in place, so each turn takes the previous turn's output as its input and the
        // buffer cannot be const.
        rc4.Crypt(data.data(), data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Rc4)->Arg(64)->Arg(64 * 1024);

void BM_Rc4SetKey(benchmark::State& state) {
    CRc4 rc4;
    for (auto _ : state)
        benchmark::DoNotOptimize(rc4.SetKey("GrentoVask"));
}
BENCHMARK(BM_Rc4SetKey);

// One thread: AddEnd then Get, the cost of a hand-over without contention.
void BM_QueueAddGet(benchmark::State& state) {
    CQueue q;
    // A single node is reused, so Get must have taken it out before the next AddEnd links it
    // again. It is also destroyed before q, which must be empty by then.
    CQueueNode node;
    for (auto _ : state) {
        q.AddEnd(&node);
        benchmark::DoNotOptimize(q.Get(0));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_QueueAddGet);

std::vector<std::string> Keys(size_t n) {
    std::vector<std::string> keys(n);
    std::mt19937 rng(7);
    for (std::string& k : keys) {
        char text[16];
        // Zero padding gives all keys ten characters, so text order equals numeric order: 42
        // becomes "0000000042". The largest 32-bit value also has ten digits, so the text and its
        // terminator fit in 16 bytes. Duplicates are not filtered out.
        std::snprintf(text, sizeof text, "%010u", static_cast<unsigned>(rng()));
        k = text;
    }
    return keys;
}

// Inserts n badge-like keys in random order into an array that starts empty.
void BM_SortedArrayInsert(benchmark::State& state) {
    const std::vector<std::string> keys = Keys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new array per turn keeps the insertions starting from empty; its construction and
        // destruction are part of the measured time.
        CSortedArray a(0, 1024);
        for (const std::string& k : keys)
            a.Insert(const_cast<char*>(k.c_str()));
        benchmark::DoNotOptimize(a.GetNumUsed());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SortedArrayInsert)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_SortedArraySearch(benchmark::State& state) {
    const std::vector<std::string> keys = Keys(static_cast<size_t>(state.range(0)));
    // Declared after keys, so it is destroyed first and the strings outlive the pointers given to
    // it. Filling it happens before the timed loop.
    CSortedArray a(static_cast<int>(keys.size()), 1024);
    for (const std::string& k : keys)
        a.Insert(const_cast<char*>(k.c_str()));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.Find(keys[i].c_str()));
        // The keys were drawn at random, so stepping through them in turn still makes successive
        // searches land far apart in the sorted order.
        i = (i + 1) % keys.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SortedArraySearch)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
