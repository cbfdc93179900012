// The sinks of clocktool collect. Lines are written as they come and synced by Sync; the
// database keeps a batch in memory and writes it in one transaction, so the write lock that
// the collections of several terminals share is held for a moment, not for a whole batch.
// The database recognises a punch it holds already by its terminal and full text (the frames
// carry no sequence number) and counts it instead of storing it twice.
#include "collectsink.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace tool {

namespace {

// One collected punch split for the line formats: kind, ISO date-time, the rest, the text.
struct Punch {
    std::string kind, when, data, raw;
};

std::string Iso(const std::string& d) {
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) +
           ":" + d.substr(10, 2) + ":" + d.substr(12, 2);
}

Punch Split(const std::string& text) {
    Punch p;
    p.raw = text;
    if (text[0] == 'T' && text.size() >= 15) {
        p.kind = "punch";
        p.when = Iso(text.substr(1, 14));
        p.data = text.substr(15);
    } else if (text[0] == 'C' && text.size() >= 16) {
        // Letter, then status (or "1") and type digits before YYMMDDhhmmss.
        p.kind = std::string("access-") + text[1];
        p.when = Iso("20" + text.substr(4, 12));
        p.data = text.substr(2, 2) + text.substr(16);
    } else {
        p.kind = "other";
    }
    return p;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

off_t FileSize(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 ? info.st_size : 0;
}

// CSV or JSON Lines. These formats cannot look back: a punch sent again after a crash is a
// new line.
class LineSink : public PunchSink {
public:
    LineSink(std::FILE* out, bool json, bool file) : out_(out), json_(json), file_(file) {
        off_t size = 0;
        if (file_) {
            const int fd = fileno(out_);
            // What earlier runs left counts as kept from here on: make sure it is.
            fsync(fd);
            size = synced_ = FileSize(fd);
            // A crash in the middle of a line leaves it torn: the next line starts afresh
            // (its punch was not durable and comes again).
            char last = '\n';
            if (size > 0 && pread(fd, &last, 1, size - 1) == 1 && last != '\n')
                std::fputc('\n', out_);
        }
        if (!json_ && size == 0) std::fputs("kind,datetime,data,raw\n", out_);
    }
    bool Add(const std::string& text) override {
        const Punch p = Split(text);
        int written;
        if (json_)
            written = std::fprintf(out_, "{\"kind\":%s,\"datetime\":%s,\"data\":%s,\"raw\":%s}\n",
                                   JsonString(p.kind).c_str(), JsonString(p.when).c_str(),
                                   JsonString(p.data).c_str(), JsonString(p.raw).c_str());
        else
            written = std::fprintf(out_, "%s,%s,%s,%s\n", CsvField(p.kind).c_str(),
                                   CsvField(p.when).c_str(), CsvField(p.data).c_str(),
                                   CsvField(p.raw).c_str());
        if (written <= 0) return false;
        ++pending_;
        return true;
    }
    bool Sync(BatchCounts& counts) override {
        counts = {};
        if (std::fflush(out_) != 0) return false;
        // A pipe or terminal cannot be synced; a file must be.
        const int fd = fileno(out_);
        if (fsync(fd) != 0 && (file_ || (errno != EINVAL && errno != EROFS))) return false;
        if (file_) synced_ = FileSize(fd);
        counts.fresh = pending_;
        pending_ = 0;
        return true;
    }
    bool Durable() const override { return file_; }
    void LoseUnsynced() override {
        if (file_ && ftruncate(fileno(out_), synced_) != 0)
            std::fprintf(stderr, "clocktool: cannot cut the output back\n");
    }

private:
    std::FILE* out_;
    bool json_, file_;
    size_t pending_ = 0;
    off_t synced_ = 0;
};

// The table the Python module writes too.
const char kSchema[] = "CREATE TABLE IF NOT EXISTS punches ("
                       " id INTEGER PRIMARY KEY,"
                       " terminal TEXT NOT NULL,"
                       " punch TEXT NOT NULL,"
                       " collected TEXT NOT NULL,"
                       " repeats INTEGER NOT NULL DEFAULT 0,"
                       " UNIQUE (terminal, punch))";

std::string UtcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[24];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// An SQLite database in WAL mode with synchronous FULL: a committed batch is synced.
class SqliteSink : public PunchSink {
public:
    SqliteSink(const std::string& path, std::string terminal) : terminal_(std::move(terminal)) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return;
        sqlite3_busy_timeout(db_, 30000);
        if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") || !Exec(kSchema))
            return;
        ready_ = Prepare("INSERT OR IGNORE INTO punches (terminal, punch, collected) "
                         "VALUES (?1, ?2, ?3)",
                         insert_) &&
                 Prepare("UPDATE punches SET repeats = repeats + 1 "
                         "WHERE terminal = ?1 AND punch = ?2",
                         repeat_);
    }
    ~SqliteSink() override {
        sqlite3_finalize(insert_);
        sqlite3_finalize(repeat_);
        sqlite3_close(db_);
    }
    bool Ready() const { return ready_; }
    std::string Error() const { return db_ ? sqlite3_errmsg(db_) : "out of memory"; }

    bool Add(const std::string& punch) override {
        batch_.push_back(punch);
        return true;
    }
    bool Sync(BatchCounts& counts) override {
        counts = {};
        if (batch_.empty()) return true;
        if (!Exec("BEGIN IMMEDIATE")) return Failed();
        const std::string now = UtcNow();
        for (const std::string& punch : batch_) {
            if (!Run(insert_, punch, &now)) return Failed();
            if (sqlite3_changes(db_) == 1) {
                ++counts.fresh;
            } else {
                if (!Run(repeat_, punch, nullptr)) return Failed();
                ++counts.repeats;
            }
        }
        if (!Exec("COMMIT")) return Failed();
        batch_.clear();
        return true;
    }
    bool Durable() const override { return true; }
    void LoseUnsynced() override { batch_.clear(); }

private:
    bool Failed() {
        const std::string why = Error();
        Exec("ROLLBACK");
        std::fprintf(stderr, "clocktool: %s: database: %s\n", terminal_.c_str(), why.c_str());
        return false;
    }
    bool Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == 0; }
    bool Prepare(const char* sql, sqlite3_stmt*& statement) {
        return sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK;
    }
    bool Run(sqlite3_stmt* statement, const std::string& punch, const std::string* now) {
        sqlite3_reset(statement);
        sqlite3_bind_text(statement, 1, terminal_.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, punch.c_str(), -1, SQLITE_TRANSIENT);
        if (now) sqlite3_bind_text(statement, 3, now->c_str(), -1, SQLITE_TRANSIENT);
        return sqlite3_step(statement) == SQLITE_DONE;
    }

    std::string terminal_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* repeat_ = nullptr;
    std::vector<std::string> batch_;
    bool ready_ = false;
};

} // namespace

std::unique_ptr<PunchSink> MakeLineSink(std::FILE* out, bool json, bool file) {
    return std::make_unique<LineSink>(out, json, file);
}

std::unique_ptr<PunchSink> MakeSqliteSink(const std::string& path, const std::string& terminal) {
    auto sink = std::make_unique<SqliteSink>(path, terminal);
    if (!sink->Ready()) {
        std::fprintf(stderr, "clocktool: cannot use the database %s: %s\n", path.c_str(),
                     sink->Error().c_str());
        return nullptr;
    }
    return sink;
}

} // namespace tool
