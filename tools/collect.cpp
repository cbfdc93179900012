// clocktool collect. Each punch is taken unconfirmed, stored (a CSV or JSON Lines line synced
// to disk, or an SQLite row committed) and only then confirmed, so a host stopped at any
// moment loses none: the terminal sends an unconfirmed punch again. The database recognises a
// punch it holds already by its terminal and full text (the frames carry no sequence number)
// and counts it instead of storing it twice. Several terminals are collected at once, one
// process each, so that one that does not answer holds up none of the others.
#include "collect.h"

#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clocklink.h"
#include "tool.h"

namespace tool {

std::string TerminalAddress::Name() const {
    return address + ":" + std::to_string(port) + "/" + std::to_string(id);
}

namespace {

// ---- crash points (tests only) ----------------------------------------------------------------

// The steps of one punch at which the tests stop the tool as a crash would: CLOCKTOOL_CRASH
// "step:N" ends the process at once when the N-th punch reaches step.
const char* const kSteps[] = {"before-insert", "after-insert", "after-commit", "after-confirm"};
enum class Step { kBeforeInsert, kAfterInsert, kAfterCommit, kAfterConfirm };

class CrashPoint {
public:
    CrashPoint() {
        const char* text = std::getenv("CLOCKTOOL_CRASH");
        if (text == nullptr) return;
        const std::string wanted(text);
        const size_t colon = wanted.find(':');
        for (int i = 0; i < 4; ++i)
            if (wanted.substr(0, colon) == kSteps[i]) step_ = i;
        if (colon != std::string::npos) nth_ = std::atol(wanted.c_str() + colon + 1);
    }
    void Reach(Step step) {
        if (static_cast<int>(step) != step_ || ++seen_ != nth_) return;
        std::fprintf(stderr, "clocktool: stopped %s punch %ld (CLOCKTOOL_CRASH)\n", kSteps[step_],
                     nth_);
        std::_Exit(86);
    }

private:
    int step_ = -1;
    long nth_ = 0, seen_ = 0;
};

// ---- where punches go ----------------------------------------------------------------------

enum class Stored { kNew, kRepeat, kFailed };

class PunchSink {
public:
    virtual ~PunchSink() = default;
    // Keeps punch so that it survives a crash, or says why not.
    virtual Stored Store(const std::string& punch, CrashPoint& crash) = 0;
};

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

// CSV or JSON Lines, to a file or the standard output; a line is synced before the punch is
// confirmed. These formats cannot look back: a punch sent again after a crash is a new line.
class LineSink : public PunchSink {
public:
    LineSink(std::FILE* out, bool json) : out_(out), json_(json) {
        if (!json_) std::fputs("kind,datetime,data,raw\n", out_);
    }
    Stored Store(const std::string& text, CrashPoint& crash) override {
        crash.Reach(Step::kBeforeInsert);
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
        crash.Reach(Step::kAfterInsert);
        if (written <= 0 || std::fflush(out_) != 0) return Stored::kFailed;
        // A pipe or terminal cannot be synced; a file must be.
        if (fsync(fileno(out_)) != 0 && errno != EINVAL && errno != EROFS) return Stored::kFailed;
        return Stored::kNew;
    }

private:
    std::FILE* out_;
    bool json_;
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

// An SQLite database: each punch in a transaction of its own, committed (synced, in WAL
// mode with synchronous FULL) before the punch is confirmed.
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

    Stored Store(const std::string& punch, CrashPoint& crash) override {
        crash.Reach(Step::kBeforeInsert);
        if (!Exec("BEGIN IMMEDIATE")) return Stored::kFailed;
        const std::string now = UtcNow();
        bool isNew = false;
        bool done = Run(insert_, punch, &now);
        if (done) {
            isNew = sqlite3_changes(db_) == 1;
            if (!isNew) done = Run(repeat_, punch, nullptr);
        }
        crash.Reach(Step::kAfterInsert);
        if (!done || !Exec("COMMIT")) {
            const std::string why = Error();
            Exec("ROLLBACK");
            std::fprintf(stderr, "clocktool: %s: database: %s\n", terminal_.c_str(), why.c_str());
            return Stored::kFailed;
        }
        return isNew ? Stored::kNew : Stored::kRepeat;
    }

private:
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
    bool ready_ = false;
};

// ---- progress ------------------------------------------------------------------------------

// What a collection of one terminal tells: progress now and then, messages (a retry), and
// its end with the counts.
class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void Progress(const std::string& text) = 0;
    virtual void Message(const std::string& text) = 0;
    virtual void Done(const std::string& text, size_t fresh, size_t repeats, bool failed) = 0;
};

// A collection in this process: lines on the standard error.
class ConsoleReporter : public Reporter {
public:
    explicit ConsoleReporter(std::string name) : name_(std::move(name)) {}
    void Progress(const std::string& text) override {
        std::fprintf(stderr, "\r%s: %s", name_.c_str(), text.c_str());
        open_ = true;
    }
    void Message(const std::string& text) override {
        std::fprintf(stderr, "%s%s: %s\n", open_ ? "\n" : "", name_.c_str(), text.c_str());
        open_ = false;
    }
    void Done(const std::string& text, size_t, size_t, bool) override {
        std::fprintf(stderr, "\r%s: %s\n", name_.c_str(), text.c_str());
        open_ = false;
    }

private:
    std::string name_;
    bool open_ = false;
};

// A collection in a child process: one line per event through a pipe to the parent,
// "P|M|D<TAB>fresh<TAB>repeats<TAB>failed<TAB>text".
class PipeReporter : public Reporter {
public:
    explicit PipeReporter(int fd) : fd_(fd) {}
    void Progress(const std::string& text) override { Send('P', text, 0, 0, false); }
    void Message(const std::string& text) override { Send('M', text, 0, 0, false); }
    void Done(const std::string& text, size_t fresh, size_t repeats, bool failed) override {
        Send('D', text, fresh, repeats, failed);
    }

private:
    void Send(char kind, const std::string& text, size_t fresh, size_t repeats, bool failed) {
        char head[64];
        std::snprintf(head, sizeof head, "%c\t%zu\t%zu\t%d\t", kind, fresh, repeats,
                      failed ? 1 : 0);
        const std::string line = head + text + "\n";
        // Lines are short: one write each, whole (a pipe takes up to PIPE_BUF at once).
        if (write(fd_, line.data(), line.size()) < 0) return;
    }
    int fd_;
};

// ---- one terminal ------------------------------------------------------------------------------

struct CollectOptions {
    std::string format = "csv", output = "-";
    int max = 0;
    int retries = 3;
    int retryWaitMs = 5000;
    std::vector<TerminalAddress> terminals;
};

std::string CountText(size_t fresh, size_t repeats, std::chrono::steady_clock::time_point start) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char text[128];
    std::snprintf(text, sizeof text, "collected %zu punches (%.0f/s), %zu repeated", fresh,
                  seconds > 0 ? fresh / seconds : 0.0, repeats);
    return text;
}

// Takes, stores and confirms the punches of one terminal; a failed exchange is retried after
// a wait, retries times in a row at most. Returns the exit status.
int CollectTerminal(const TerminalAddress& terminal, const CollectOptions& options, PunchSink& sink,
                    Reporter& reporter) {
    CrashPoint crash;
    const auto start = std::chrono::steady_clock::now();
    size_t fresh = 0, repeats = 0;
    int failures = 0;
    const int handle = TermOpen(terminal.address.c_str(), terminal.port, terminal.id);
    if (handle < 0) {
        reporter.Done(std::string("cannot open: ") + ErrorText(handle), 0, 0, true);
        return 1;
    }
    char punch[CLOCKLINK_PUNCH_SIZE];
    int status = 0;
    while (options.max == 0 || fresh + repeats < static_cast<size_t>(options.max)) {
        int result = TermTakeTimb(handle, punch);
        if (result == 0) break;
        if (result > 0) {
            const Stored stored = sink.Store(punch, crash);
            if (stored == Stored::kFailed) {
                // Not confirmed: the terminal keeps the punch.
                reporter.Message(std::string("cannot store, not confirmed: ") + punch);
                status = 1;
                break;
            }
            crash.Reach(Step::kAfterCommit);
            result = TermConfirmTimb(handle);
            if (result == 0) {
                crash.Reach(Step::kAfterConfirm);
                ++(stored == Stored::kNew ? fresh : repeats);
                failures = 0;
                if ((fresh + repeats) % 100 == 0)
                    reporter.Progress(CountText(fresh, repeats, start));
                continue;
            }
        }
        // A stored punch whose confirmation failed comes again and is recognised then.
        if (++failures > options.retries) {
            reporter.Message(std::string("giving up: ") + ErrorText(result));
            status = 1;
            break;
        }
        reporter.Message(std::string(ErrorText(result)) + "; retry " + std::to_string(failures) +
                         " of " + std::to_string(options.retries) + " in " +
                         std::to_string(options.retryWaitMs) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(options.retryWaitMs));
    }
    TermClose(handle);
    reporter.Done(CountText(fresh, repeats, start), fresh, repeats, status != 0);
    return status;
}

// The sink of one terminal's collection; null after a message.
std::unique_ptr<PunchSink> MakeSink(const CollectOptions& options, const TerminalAddress& terminal,
                                    std::FILE* out) {
    if (options.format != "sqlite")
        return std::make_unique<LineSink>(out, options.format == "jsonl");
    auto sink = std::make_unique<SqliteSink>(options.output, terminal.Name());
    if (!sink->Ready()) {
        std::fprintf(stderr, "clocktool: cannot use the database %s: %s\n", options.output.c_str(),
                     sink->Error().c_str());
        return nullptr;
    }
    return sink;
}

// ---- several terminals -----------------------------------------------------------------------

struct Child {
    TerminalAddress terminal;
    pid_t pid = -1;
    int fd = -1;
    std::string pending, line = "waiting", message;
    size_t fresh = 0, repeats = 0;
    bool done = false, failed = false;
};

// Reads what a child sent. On a console each terminal's last progress or message is its line
// of the block redrawn in place; elsewhere messages and ends are printed as they come.
void ReadChild(Child& child, bool console) {
    char buffer[4096];
    const ssize_t got = read(child.fd, buffer, sizeof buffer);
    if (got <= 0) {
        close(child.fd);
        child.fd = -1;
        return;
    }
    child.pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = child.pending.find('\n')) != std::string::npos) {
        const std::string line = child.pending.substr(0, end);
        child.pending.erase(0, end + 1);
        char kind = 0;
        size_t fresh = 0, repeats = 0;
        int failed = 0, used = 0;
        if (std::sscanf(line.c_str(), "%c\t%zu\t%zu\t%d\t%n", &kind, &fresh, &repeats, &failed,
                        &used) < 4)
            continue;
        child.line = line.substr(static_cast<size_t>(used));
        if (kind == 'M') child.message = child.line;
        if (kind == 'D') {
            child.fresh = fresh;
            child.repeats = repeats;
            child.failed = failed != 0;
            child.done = true;
            if (child.failed)
                child.line +=
                    child.message.empty() ? " (failed)" : " (failed: " + child.message + ")";
        }
        if (!console && kind != 'P')
            std::fprintf(stderr, "%s: %s\n", child.terminal.Name().c_str(), child.line.c_str());
    }
}

// The block of one line per terminal, drawn over the previous one.
void DrawBlock(const std::vector<Child>& children, bool redraw) {
    if (redraw) std::fprintf(stderr, "\033[%zuA", children.size());
    for (const Child& child : children)
        std::fprintf(stderr, "\r%s: %s\033[K\n", child.terminal.Name().c_str(), child.line.c_str());
}

int CollectSeveral(const CollectOptions& options) {
    std::vector<Child> children(options.terminals.size());
    std::fflush(nullptr);
    for (size_t i = 0; i < children.size(); ++i) {
        Child& child = children[i];
        child.terminal = options.terminals[i];
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            std::fprintf(stderr, "clocktool: pipe: %s\n", std::strerror(errno));
            return 1;
        }
        child.pid = fork();
        if (child.pid == 0) {
            close(pipeFds[0]);
            PipeReporter reporter(pipeFds[1]);
            std::unique_ptr<PunchSink> sink = MakeSink(options, child.terminal, nullptr);
            if (!sink) {
                reporter.Done("database unusable", 0, 0, true);
                std::_Exit(1);
            }
            const int status = CollectTerminal(child.terminal, options, *sink, reporter);
            sink.reset();
            std::_Exit(status);
        }
        close(pipeFds[1]);
        if (child.pid < 0) {
            std::fprintf(stderr, "clocktool: fork: %s\n", std::strerror(errno));
            close(pipeFds[0]);
            return 1;
        }
        child.fd = pipeFds[0];
    }
    const bool console = isatty(STDERR_FILENO) != 0;
    if (console) DrawBlock(children, false);
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Child*> owners;
        for (Child& child : children)
            if (child.fd >= 0) {
                fds.push_back({child.fd, POLLIN, 0});
                owners.push_back(&child);
            }
        if (fds.empty()) break;
        if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents != 0) ReadChild(*owners[i], console);
        if (console) DrawBlock(children, true);
    }
    size_t fresh = 0, repeats = 0, failed = 0;
    for (Child& child : children) {
        int wstatus = 0;
        waitpid(child.pid, &wstatus, 0);
        const bool clean = WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
        if (!child.done)
            std::fprintf(stderr, "%s: stopped before its end (status %d)\n",
                         child.terminal.Name().c_str(), wstatus);
        if (!clean || child.failed) ++failed;
        fresh += child.fresh;
        repeats += child.repeats;
    }
    std::fprintf(stderr,
                 "summary: %zu terminals, %zu punches collected, %zu repeated, %zu failed\n",
                 children.size(), fresh, repeats, failed);
    return failed == 0 ? 0 : 1;
}

// ---- options ---------------------------------------------------------------------------------

// "address[:port[:id]]", the port and id defaulting to those of fallback.
bool ParseTerminal(const std::string& text, const TerminalAddress& fallback, TerminalAddress& out) {
    out = fallback;
    const size_t first = text.find(':');
    out.address = text.substr(0, first);
    if (out.address.empty()) return false;
    if (first == std::string::npos) return true;
    const size_t second = text.find(':', first + 1);
    if (!ParseInt(text.substr(first + 1, second - first - 1), 1, 65535, out.port)) return false;
    return second == std::string::npos || ParseInt(text.substr(second + 1), 0, 99, out.id);
}

// The terminals of a file, one "address[:port[:id]]" a line; blank lines and "#" comments
// are passed over. False after a message.
bool ReadTerminals(const std::string& path, const TerminalAddress& fallback,
                   std::vector<TerminalAddress>& out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "clocktool: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        const std::string word = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        TerminalAddress terminal;
        if (!ParseTerminal(word, fallback, terminal)) {
            std::fprintf(stderr, "clocktool: %s line %d: expected address[:port[:id]]\n",
                         path.c_str(), number);
            return false;
        }
        out.push_back(terminal);
    }
    return true;
}

// Reads the options of collect; nonzero is the exit status after a message.
int ParseCollect(const TerminalAddress& fallback, const std::vector<std::string>& args,
                 CollectOptions& options) {
    std::string maxText, retriesText, waitText;
    for (size_t i = 0; i < args.size(); ++i) {
        bool missing = false;
        std::string value;
        if (TakeOption(args, i, "--terminal", value, missing)) {
            TerminalAddress terminal;
            if (!missing && !ParseTerminal(value, fallback, terminal))
                return Usage("collect: --terminal is address[:port[:id]]");
            if (!missing) options.terminals.push_back(terminal);
        } else if (TakeOption(args, i, "--terminals", value, missing)) {
            if (!missing && !ReadTerminals(value, fallback, options.terminals)) return 1;
        } else if (!TakeOption(args, i, "--format", options.format, missing) &&
                   !TakeOption(args, i, "--output", options.output, missing) &&
                   !TakeOption(args, i, "--max", maxText, missing) &&
                   !TakeOption(args, i, "--retries", retriesText, missing) &&
                   !TakeOption(args, i, "--retry-wait", waitText, missing)) {
            return Usage(("collect: unknown argument " + args[i]).c_str());
        }
        if (missing) return Usage("collect: option without its value");
    }
    if (options.format != "csv" && options.format != "jsonl" && options.format != "sqlite")
        return Usage("collect: format is csv, jsonl or sqlite");
    if (!maxText.empty() && !ParseInt(maxText, 1, 2000000000, options.max))
        return Usage("collect: --max needs a positive number");
    if (!retriesText.empty() && !ParseInt(retriesText, 0, 1000, options.retries))
        return Usage("collect: --retries is 0 to 1000");
    if (!waitText.empty() && !ParseInt(waitText, 0, 3600000, options.retryWaitMs))
        return Usage("collect: --retry-wait is 0 to 3600000 ms");
    if (options.format == "sqlite" && options.output == "-")
        return Usage("collect: --format sqlite needs --output DATABASE");
    if (options.terminals.empty()) options.terminals.push_back(fallback);
    if (options.terminals.size() > 1 && options.format != "sqlite")
        return Usage("collect: several terminals are collected into a database (--format sqlite)");
    return 0;
}

} // namespace

int Collect(const TerminalAddress& fallback, const std::vector<std::string>& args) {
    CollectOptions options;
    const int parsed = ParseCollect(fallback, args, options);
    if (parsed != 0) return parsed;
    if (options.terminals.size() > 1) return CollectSeveral(options);
    std::FILE* out = stdout;
    if (options.format != "sqlite" && options.output != "-") {
        out = std::fopen(options.output.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "clocktool: cannot write %s: %s\n", options.output.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    int status = 1;
    if (std::unique_ptr<PunchSink> sink = MakeSink(options, options.terminals[0], out)) {
        ConsoleReporter reporter(options.terminals[0].Name());
        status = CollectTerminal(options.terminals[0], options, *sink, reporter);
    }
    if (out != stdout && std::fclose(out) != 0 && status == 0) {
        std::fprintf(stderr, "clocktool: cannot close %s\n", options.output.c_str());
        status = 1;
    }
    return status;
}

} // namespace tool
