// CHandOverTimes: how long badges take from a reader to their acknowledgement, span by span,
// kept as counts per 10-microsecond step so the readers and the terminal thread can add to
// it without a lock; the terminal reports the spans' percentiles when it stops.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class CHandOverTimes {
public:
    enum Span {
        kHandOver, // the reader's wait: badge handed over until the terminal acknowledged it
        kPickUp,   // badge handed over until the terminal thread took it
        kChecks,   // taken until checked (the TIMB script, decoding, the lists)
        kOutcome,  // the outcome script, the punch store included
        kStore,    // the punch store's append
        kRelease,  // acknowledged until the reader runs again
        kReader,   // the reader: frame received until the badge was released, device included
        kSpans
    };
    static constexpr uint64_t kStepMicros = 10;
    static constexpr size_t kSteps = 2000; // 20 ms; longer spans count in the last step

    void Add(Span span, uint64_t micros);
    uint64_t Count(Span span) const;
    // The smallest time at or below which a fraction p of the span's badges fall, to one step.
    uint64_t Percentile(Span span, double p) const;
    uint64_t Max(Span span) const;
    // "name: count, p50 .. ms, p99 .. ms, max .. ms", or empty for a span never measured.
    std::string Line(Span span) const;
    static const char* Name(Span span);

private:
    struct Histogram {
        std::array<std::atomic<uint32_t>, kSteps> steps{};
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> max{0};
    };
    std::array<Histogram, kSpans> spans_;
};
