// The crontab's rules: which lines count and when a line is due. Four fields (hour, minute,
// day of the week, script), each number compared by its decimal value or `*` for any; nothing
// more (no lists, ranges or steps).
#pragma once
#include <string>
#include <string_view>

#include "vireo/core/datetime.h"

struct CronLine {
    std::string hour;
    std::string minute;
    std::string weekday; // 0 = Sunday
    std::string script;
};

namespace crontab {

constexpr size_t kMaxLine = 255;

// False for a line that is ignored: shorter than 6 characters, a comment (# first), or
// without its four fields.
bool Parse(std::string_view text, CronLine& line);
// True when each of hour, minute and weekday is `*` or equal to the local time's.
bool Due(const CronLine& line, const BrokenTime& local);
// A field's number: its leading decimal digits after optional blanks and a sign; anything
// else reads as 0.
int FieldValue(const std::string& field);

} // namespace crontab
