// What one terminal's collection leaves beside its output for the next run: whether punches
// it confirmed may not be durable yet (and the earliest minute among them), and the last
// recovery it asked that terminal for.
#pragma once
#include <cstdint>
#include <string>

namespace tool {

class CollectState {
public:
    // The file beside output that keeps terminal's state ("punches.db" and "10.0.0.21:16/1"
    // give "punches.db.10.0.0.21-16-1.state").
    static std::string PathFor(const std::string& output, const std::string& terminal);

    explicit CollectState(std::string path) : path_(std::move(path)) {}

    // Reads the file; a missing one is a clean state. False with error set when the file
    // cannot be read, is not a plain file, or says something else than this tool writes.
    bool Load(std::string& error);

    const std::string& Path() const { return path_; }
    bool IsOpen() const { return !openMinute_.empty(); }
    // YYMMDDhhmm: no punch confirmed and not yet durable is older than this minute.
    const std::string& OpenMinute() const { return openMinute_; }
    const std::string& LastRecovery() const { return lastRecovery_; }
    int64_t LastRecoveryAt() const { return lastRecoveryAt_; }

    // Each of these replaces the file and syncs it before it returns true; false after a
    // message on the standard error (the state in memory is then unchanged).
    bool MarkOpen(const std::string& minute);
    bool MarkClean();
    // The terminal queued again every punch from minute on, answering at when (seconds since
    // 1970): clean, with that recovery noted.
    bool MarkRecovered(const std::string& minute, int64_t when);

private:
    bool Save(const std::string& openMinute, const std::string& recovery, int64_t when);

    std::string path_;
    std::string openMinute_;
    std::string lastRecovery_;
    int64_t lastRecoveryAt_ = 0;
};

} // namespace tool
