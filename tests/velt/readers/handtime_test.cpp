#include "readers/handtime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct PercentileCase {
    std::vector<uint64_t> micros;
    double p;
    uint64_t expected; // the upper edge of the 10-microsecond step, never above the largest
};

TEST(HandOverTimes, PercentilesAreUpperStepEdgesNeverAboveTheMaximum) {
    const PercentileCase cases[] = {
        {{5}, 0.5, 5},
        {{5}, 0.99, 5},
        {{12, 250, 31, 47}, 0.5, 40},          // second of 12, 31, 47, 250
        {{12, 250, 31, 47}, 0.99, 50},         // int(0.99 * 3) = 2: the third
        {{0, 0, 0, 1000}, 0.99, 10},
        {{999, 1000, 1001}, 0.5, 1001},        // the step 1000..1009 is cut at the maximum
        {{30000, 30, 100000}, 0.99, 100000},   // in the last step (20 ms on): the maximum
        {{30000, 30, 100000}, 0.0, 40},
    };
    for (const auto& c : cases) {
        CHandOverTimes t;
        for (uint64_t m : c.micros)
            t.Add(CHandOverTimes::kStore, m);
        SCOPED_TRACE(::testing::PrintToString(c.micros) + " p" + std::to_string(c.p));
        EXPECT_EQ(t.Percentile(CHandOverTimes::kStore, c.p), c.expected);
        EXPECT_EQ(t.Count(CHandOverTimes::kStore), c.micros.size());
        EXPECT_EQ(t.Count(CHandOverTimes::kHandOver), 0u);
    }
}

TEST(HandOverTimes, LinesNameTheSpanAndStayEmptyUnmeasured) {
    CHandOverTimes t;
    EXPECT_EQ(t.Line(CHandOverTimes::kHandOver), "");
    t.Add(CHandOverTimes::kHandOver, 420);
    t.Add(CHandOverTimes::kHandOver, 1960);
    EXPECT_EQ(t.Line(CHandOverTimes::kHandOver),
              "hand-over: 2, p50 0.430 ms, p99 0.430 ms, max 1.960 ms");
}

} // namespace
