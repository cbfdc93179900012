// clocktool collect: punches from one terminal or several at once into CSV, JSON Lines or an
// SQLite database, each stored durably before it is confirmed to its terminal.
#pragma once
#include <string>
#include <vector>

namespace tool {

// One terminal: its dotted address, UDP port and id.
struct TerminalAddress {
    std::string address;
    int port = 16;
    int id = 1;
    // "address:port/id", the terminal's name in progress lines and in the database.
    std::string Name() const;
};

// Runs "collect" with its arguments; fallback is the terminal of the global options, used
// when the arguments name none. Returns the tool's exit status.
int Collect(const TerminalAddress& fallback, const std::vector<std::string>& args);

} // namespace tool
