/*
 * Turns samples of an input word into events, one bit per input. Sample compares each bit with the
 * one before and keeps separate counts of changes and quiet samples for each input. Without a
 * Reset first, an input already at 1 counts as changed.
 */
#include "services/inwatch.h"

#include <algorithm>

CInputWatch::CInputWatch(const std::array<int, kMaxInputs>& count,
                         const std::array<int, kMaxInputs>& timer, int inputs)
    : inputs_(std::clamp(inputs, 0, kMaxInputs)) {
    for (int n = 0; n < kMaxInputs; ++n) {
        watches_[n].count = count[n];
        watches_[n].timer = timer[n];
    }
}

void CInputWatch::Reset(int word) {
    for (int n = 0; n < inputs_; ++n) {
        watches_[n].last = (word >> n) & 1;
        watches_[n].changes = 0;
        watches_[n].quiet = 0;
    }
}

std::vector<InputEvent> CInputWatch::Sample(int word) {
    std::vector<InputEvent> events;
    for (int n = 0; n < inputs_; ++n) {
        Watch& w = watches_[n];
        if (w.count <= 0) continue;
        const int bit = (word >> n) & 1;
        if (bit != w.last) {
            w.quiet = 0;
            if (++w.changes >= w.count) {
                events.push_back({n, w.changes, bit});
                w.changes = 0;
            }
        } else if (++w.quiet > w.timer && w.timer >= 1) {
            // With timer 2, the third quiet sample in a row gets here.
            w.changes = 0;
        }
        w.last = bit;
    }
    return events;
}
