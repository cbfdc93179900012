/*
 * Sorts span durations into per-step counters and works out percentiles from those counters on
 * demand. Add updates the step, the count and the maximum as separate relaxed atomics, so figures
 * read while badges are still being added may disagree slightly. Line builds the report text from
 * Count, Percentile and Max.
 */
#include "readers/handtime.h"

#include <algorithm>
#include <cstdio>

void CHandOverTimes::Add(Span span, uint64_t micros) {
    Histogram& h = spans_[span];
    // 25 microseconds fall in step 2; from 19990 on, everything lands in step 1999.
    h.steps[std::min<uint64_t>(micros / kStepMicros, kSteps - 1)].fetch_add(
        1, std::memory_order_relaxed);
    h.count.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = h.max.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once another thread has stored a maximum at
    // least as large.
    while (micros > seen && !h.max.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
    }
}

uint64_t CHandOverTimes::Count(Span span) const {
    return spans_[span].count.load(std::memory_order_relaxed);
}

uint64_t CHandOverTimes::Max(Span span) const {
    return spans_[span].max.load(std::memory_order_relaxed);
}

uint64_t CHandOverTimes::Percentile(Span span, double p) const {
    const Histogram& h = spans_[span];
    uint64_t total = 0;
    for (const auto& s : h.steps)
        total += s.load(std::memory_order_relaxed);
    if (total == 0) return 0;
    // A rank counted from 1: with 100 badges, p 0.50 gives 49.5, cut to 49, plus 1: the 50th
    // badge.
    const auto wanted = static_cast<uint64_t>(p * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < kSteps; ++i) {
        seen += h.steps[i].load(std::memory_order_relaxed);
        // The step's upper edge: a span is never reported shorter than it was. The last step
        // holds every longer span, so it stands for the longest.
        if (seen >= wanted)
            return i + 1 < kSteps ? std::min<uint64_t>((i + 1) * kStepMicros, Max(span))
                                  : Max(span);
    }
    return Max(span);
}

const char* CHandOverTimes::Name(Span span) {
    static const char* const names[kSpans] = {"hand-over", "pick-up", "checks", "outcome",
                                              "store", "release", "reader"};
    return names[span];
}

std::string CHandOverTimes::Line(Span span) const {
    if (Count(span) == 0) return {};
    char text[160];
    snprintf(text, sizeof(text), "%s: %llu, p50 %.3f ms, p99 %.3f ms, max %.3f ms", Name(span),
             static_cast<unsigned long long>(Count(span)), Percentile(span, 0.50) / 1000.0,
             Percentile(span, 0.99) / 1000.0, Max(span) / 1000.0);
    return text;
}
