#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logcapture.h"
#include "vireo/core/base.h"
#include "vireo/core/refusal.h"

namespace {

// A stranger's refusals on a clock the test moves: the first is logged, then at most one
// line per interval, which counts what it summarises.
TEST(RefusalSummary, OneLinePerIntervalCountsTheRest) {
    LogCapture cap(kLevelVerbose);
    cap.Log().SetNamePrefix(0);
    CBase owner;
    uint32_t now = 5000;
    CRefusalSummary summary(owner, "Dropped", 10000, [&] { return now; });
    struct Step {
        uint32_t at;
        const char* refusal; // null: the owner is idle (Tick)
        std::vector<std::string> logged;
    } steps[] = {
        {5000, "from a", {"CBase: Dropped: from a"}},
        {5001, "from b", {}},
        {9000, "from c", {}},
        {14999, nullptr, {}},
        {15000, nullptr, {"CBase: Dropped: 2 refused, the last: from c"}},
        {15001, "from d", {}},
        {25000, "from e", {"CBase: Dropped: 2 refused, the last: from e"}},
        {90000, nullptr, {}}, // nothing pending
        {90001, "from f", {"CBase: Dropped: from f"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        now = step.at;
        if (step.refusal != nullptr)
            summary.Refuse(step.refusal);
        else
            summary.Tick();
        EXPECT_EQ(cap.Messages(), step.logged);
    }
    EXPECT_EQ(summary.Pending(), 0);
}

} // namespace
