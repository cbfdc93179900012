// Where clocktool collect keeps punches: a CSV or JSON Lines file (or the standard output) or
// an SQLite database. Punches are added to a batch and made durable together by Sync.
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace tool {

// What a synced batch held: punches stored for the first time, and punches the sink already
// had (the database recognises them; the line formats cannot and count every one as new).
struct BatchCounts {
    size_t fresh = 0, repeats = 0;
};

class PunchSink {
public:
    virtual ~PunchSink() = default;
    // Takes punch into the batch; it is not durable until Sync. False after a message.
    virtual bool Add(const std::string& punch) = 0;
    // Makes every punch added so far durable and says what the batch held; false after a
    // message (the batch is then not durable).
    virtual bool Sync(BatchCounts& counts) = 0;
    // Whether Sync leaves anything a later run can find again: false for a pipe or a
    // terminal, where a line once written is gone.
    virtual bool Durable() const = 0;
    // Drops what was added since the last Sync, as a power loss would (tests' crash points).
    virtual void LoseUnsynced() = 0;
};

// CSV (json false) or JSON Lines into out, a file opened for appending (file true) or the
// standard output. A file's header is written only when it is empty.
std::unique_ptr<PunchSink> MakeLineSink(std::FILE* out, bool json, bool file);

// The table punches of the SQLite database at path for terminal; null after a message.
std::unique_ptr<PunchSink> MakeSqliteSink(const std::string& path, const std::string& terminal);

} // namespace tool
