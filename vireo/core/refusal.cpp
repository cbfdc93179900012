/*
 * Keeps repeated refusals from flooding the log. Refuse logs the first one at once and then
 * counts, putting at most one line per interval into the log. Tick has to be called from time to
 * time, or a remaining count waits for the next refusal.
 */
#include "vireo/core/refusal.h"

#include "vireo/core/base.h"
#include "vireo/core/socket.h"

CRefusalSummary::CRefusalSummary(const CBase& owner, std::string what, uint32_t intervalMs,
                                 Clock clock)
    : owner_(owner), what_(std::move(what)), interval_(intervalMs),
      clock_(clock ? std::move(clock) : Clock(&CTimer::Now)) {}

void CRefusalSummary::Refuse(const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
    reason_ = reason;
    const uint32_t now = clock_();
    // Unsigned subtraction stays right when the clock wraps around.
    if (!logged_ || now - last_ >= interval_) LogNow(now);
}

void CRefusalSummary::Tick() {
    std::lock_guard<std::mutex> guard(lock_);
    const uint32_t now = clock_();
    if (count_ > 0 && now - last_ >= interval_) LogNow(now);
}

long CRefusalSummary::Pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}

// The caller must hold lock_.
void CRefusalSummary::LogNow(uint32_t now) {
    if (count_ == 1)
        owner_.LogWarning("%s: %s", what_.c_str(), reason_.c_str());
    else
        owner_.LogWarning("%s: %ld refused, the last: %s", what_.c_str(), count_, reason_.c_str());
    logged_ = true;
    last_ = now;
    count_ = 0;
}
