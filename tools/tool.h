// What clocktool's commands share: the texts of the library's result codes, the messages and
// the reading of options.
#pragma once
#include <string>
#include <vector>

namespace tool {

const char* ErrorText(int code);
// Prints "clocktool: what: error text (code N)"; returns 1, the failed command's status.
int Fail(const char* what, int code);
// Prints message (when not null) and the usage; returns 2.
int Usage(const char* message);
bool ParseInt(const std::string& text, long low, long high, int& out);
bool AllDigits(const std::string& text, size_t length);
// Takes "--name value" from words at i; false when it is not that option, missing set when
// the value is not there.
bool TakeOption(const std::vector<std::string>& words, size_t& i, const char* name,
                std::string& value, bool& missing);

} // namespace tool
