// The log's form of a message: every control byte (below 0x20, and 0x7F) as "\xNN", so that
// text from outside can neither start a line of its own nor move the cursor of whoever reads
// the log. The log applies it to every message; tests and callers that show text as the log
// would use it too.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// At most limit bytes, never a cut escape.
std::string EscapeForLog(std::string_view text, size_t limit);
