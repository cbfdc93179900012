// Bytes a peer sent, made fit for a log line: printable ASCII stays, anything else becomes
// "\xNN", so no control character from outside reaches the log.
#pragma once
#include <string>
#include <string_view>

std::string PrintableText(std::string_view text);
