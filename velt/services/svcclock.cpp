/*
 * Passes each clock call on to the global time functions, the terminal's zone or the platform
 * tick, keeping no state of its own.
 */
#include "services/svcclock.h"

#include "vireo/platform/pltime.h"

int64_t ServiceClock::Now() {
    // Without the leading :: the method would call itself.
    return ::Now();
}

void ServiceClock::ToLocal(int64_t t, BrokenTime& tm) {
    ::ToLocal(t, &tm);
}

int ServiceClock::SetTime(int64_t t) {
    return ::SetTime(t);
}

void ServiceClock::RecomputeRules() {
    TermZone().RecomputeRules();
}

uint32_t ServiceClock::Tick() {
    return vireo::platform::TickCount();
}

void ServiceClock::LogSetTime(const char* who) {
    ::LogSetTime(who);
}

ServiceClock& TerminalClock() {
    static ServiceClock clock;
    return clock;
}
