#include "services/crontab.h"

#include <cstdlib>

namespace crontab {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The next blank-separated word of text from pos on; empty at the end.
std::string NextWord(std::string_view text, size_t& pos) {
    while (pos < text.size() && IsBlank(text[pos]))
        ++pos;
    const size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos]))
        ++pos;
    return std::string(text.substr(start, pos - start));
}

bool FieldMatches(const std::string& field, int value) {
    return field == "*" || FieldValue(field) == value;
}

} // namespace

int FieldValue(const std::string& field) {
    // atoi's reading, kept within an int: a long run of digits cannot overflow.
    const long value = std::strtol(field.c_str(), nullptr, 10);
    return value > 1000000 || value < -1000000 ? -1 : static_cast<int>(value);
}

bool Parse(std::string_view text, CronLine& line) {
    if (text.size() < 6 || text[0] == '#') return false;
    size_t pos = 0;
    line.hour = NextWord(text, pos);
    line.minute = NextWord(text, pos);
    line.weekday = NextWord(text, pos);
    line.script = NextWord(text, pos);
    return !line.script.empty();
}

bool Due(const CronLine& line, const BrokenTime& local) {
    return FieldMatches(line.hour, local.tm_hour) && FieldMatches(line.minute, local.tm_min) &&
           FieldMatches(line.weekday, local.tm_wday);
}

} // namespace crontab
