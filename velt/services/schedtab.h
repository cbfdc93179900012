// The scheduler's tables as pure rules: a day's five-minute slots packed three bits each in
// hexadecimal text, and the output patterns ("MMDDDD": a mask and a delay, in hexadecimal).
#pragma once
#include <string_view>

namespace schedtab {

constexpr int kSlotsPerDay = 288;

// The slot of a local time of day: five minutes each from midnight.
int SlotOf(int hour, int minute);
// The day table of a weekday (0 = Sunday): DAY0 is Monday.
int DayTable(int weekday);
// Slot s's value, 0 to 7: the three bits from bit 3s on, most significant first; bits the
// text does not reach, and digits that are not hexadecimal, read as 0.
int SlotValue(std::string_view day, int slot);

struct Pattern {
    int mask = -1;  // two hexadecimal digits, else -1 (every output)
    int delay = -1; // four hexadecimal digits after them, else -1
};
Pattern ParsePattern(std::string_view text);

// The outputs a mask stands for: those of its set bits (on) and of its clear bits (off).
struct Outputs {
    int on = 0;
    int off = 0;
};
Outputs OutputsOf(int mask);

} // namespace schedtab
