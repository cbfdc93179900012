// clocktool collect. Each punch is taken unconfirmed, kept and then confirmed, so that a host
// stopped at any moment loses none. Kept means durable (a line synced, a row committed) in
// the strict mode; in batches, the punches are made durable together every so many or so
// long, and the terminal's own recovery is the safety net: before a punch that is not durable
// yet is confirmed, a state file beside the output says so with the earliest minute among
// those punches, and a run that finds it so asks the terminal to send every punch from that
// minute again (a punch may come twice after a crash, never be lost). Several terminals are
// collected at once, one process each, so that one that does not answer holds up none of the
// others.
#include "collect.h"

#include <poll.h>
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
#include "collectsink.h"
#include "collectstate.h"
#include "tool.h"

namespace tool {

std::string TerminalAddress::Name() const {
    return address + ":" + std::to_string(port) + "/" + std::to_string(id);
}

namespace {

using Clock = std::chrono::steady_clock;

// ---- crash points (tests only) ----------------------------------------------------------------

// The steps at which the tests stop the tool as a crash would: CLOCKTOOL_CRASH "step:N" ends
// the process at once when the N-th punch (the N-th sync for the sync steps) reaches step;
// "step:N:power" first drops what the output had not synced, as a power loss would.
const char* const kSteps[] = {"before-insert", "after-insert", "after-commit",
                              "after-confirm", "before-sync",  "after-sync"};
enum class Step {
    kBeforeInsert,
    kAfterInsert,
    kAfterCommit,
    kAfterConfirm,
    kBeforeSync,
    kAfterSync
};

class CrashPoint {
public:
    CrashPoint() {
        const char* text = std::getenv("CLOCKTOOL_CRASH");
        if (text == nullptr) return;
        const std::string wanted(text);
        const size_t colon = wanted.find(':');
        for (size_t i = 0; i < std::size(kSteps); ++i)
            if (wanted.substr(0, colon) == kSteps[i]) step_ = static_cast<int>(i);
        if (colon == std::string::npos) return;
        nth_ = std::atol(wanted.c_str() + colon + 1);
        power_ = wanted.find(":power", colon + 1) != std::string::npos;
    }
    void Reach(Step step, PunchSink& sink) {
        if (static_cast<int>(step) != step_ || ++seen_ != nth_) return;
        std::fprintf(stderr, "clocktool: stopped %s %ld%s (CLOCKTOOL_CRASH)\n", kSteps[step_], nth_,
                     power_ ? ", unsynced output lost" : "");
        if (power_) sink.LoseUnsynced();
        std::_Exit(86);
    }

private:
    int step_ = -1;
    long nth_ = 0, seen_ = 0;
    bool power_ = false;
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
    // A batch is made durable after this many punches or this long after its first one.
    int syncEvery = 1000;
    int syncWaitMs = 200;
    std::vector<TerminalAddress> terminals;
};

// The terminal ignores a recovery text it accepted less than 10 minutes ago; a minute more
// covers the two clocks and the time the answer took.
constexpr int64_t kRecoveryGuardSeconds = 11 * 60;
// How long a terminal may stay busy with a recovery before the collection gives up.
constexpr auto kRecoveryBusyLimit = std::chrono::seconds(120);
constexpr auto kRecoveryBusyPause = std::chrono::milliseconds(20);
constexpr size_t kMinuteLength = 10;

// YYMMDDhhmm of a punch text, as the terminal's recovery takes it; empty when it has none.
std::string MinuteOf(const std::string& punch) {
    std::string minute;
    if (punch.size() >= 15 && punch[0] == 'T') minute = punch.substr(3, kMinuteLength);
    if (punch.size() >= 16 && punch[0] == 'C') minute = punch.substr(4, kMinuteLength);
    return AllDigits(minute, kMinuteLength) ? minute : "";
}

std::string CountText(size_t fresh, size_t repeats, Clock::time_point start) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    char text[128];
    std::snprintf(text, sizeof text, "collected %zu punches (%.0f/s), %zu repeated", fresh,
                  seconds > 0 ? fresh / seconds : 0.0, repeats);
    return text;
}

// One terminal's collection: takes, keeps and confirms its punches; a failed exchange is
// retried after a wait, retries times in a row at most. state is null where nothing durable
// can be batched (the standard output): every punch is then synced before it is confirmed.
class Collection {
public:
    Collection(const TerminalAddress& terminal, const CollectOptions& options, PunchSink& sink,
               CollectState* state, Reporter& reporter)
        : terminal_(terminal), options_(options), sink_(sink), state_(state), reporter_(reporter) {}

    // The exit status.
    int Run() {
        start_ = Clock::now();
        handle_ = TermOpen(terminal_.address.c_str(), terminal_.port, terminal_.id);
        if (handle_ < 0) {
            reporter_.Done(std::string("cannot open: ") + ErrorText(handle_), 0, 0, true);
            return 1;
        }
        const int status = Recover() ? Collect() : 1;
        TermClose(handle_);
        reporter_.Done(CountText(fresh_, repeats_, start_), fresh_, repeats_, status != 0);
        return status;
    }

private:
    int Collect() {
        char punch[CLOCKLINK_PUNCH_SIZE];
        int failures = 0;
        while (options_.max == 0 || Counted() < static_cast<size_t>(options_.max)) {
            int result = TermTakeTimb(handle_, punch);
            if (result == 0) break;
            if (result > 0) {
                if (!Keep(punch)) return StoreFailed(punch);
                crash_.Reach(Step::kAfterCommit, sink_);
                result = TermConfirmTimb(handle_);
                if (result == 0) {
                    crash_.Reach(Step::kAfterConfirm, sink_);
                    failures = 0;
                    if (BatchDue() && !EndBatch()) return StoreFailed(nullptr);
                    if (++confirmed_ % 100 == 0)
                        reporter_.Progress(CountText(fresh_ + pending_, repeats_, start_));
                    continue;
                }
            }
            // Nothing waits undurable through a retry's pause. A punch kept and not
            // confirmed comes again: a second line, or recognised by the database.
            if (!EndBatch()) return StoreFailed(nullptr);
            if (++failures > options_.retries) {
                reporter_.Message(std::string("giving up: ") + ErrorText(result));
                return Finish(1);
            }
            reporter_.Message(std::string(ErrorText(result)) + "; retry " +
                              std::to_string(failures) + " of " + std::to_string(options_.retries) +
                              " in " + std::to_string(options_.retryWaitMs) + " ms");
            std::this_thread::sleep_for(std::chrono::milliseconds(options_.retryWaitMs));
        }
        return Finish(0);
    }

    size_t Counted() const { return fresh_ + repeats_ + pending_; }

    // Adds punch to the batch and sees to it that confirming it loses nothing: it is synced
    // now (strict mode, no minute to recover from, or a minute the terminal would not
    // recover from again yet), or the state says that punches from its minute on may be
    // missing. False when the punch must not be confirmed.
    bool Keep(const std::string& punch) {
        const std::string minute = MinuteOf(punch);
        crash_.Reach(Step::kBeforeInsert, sink_);
        if (!sink_.Add(punch)) return false;
        crash_.Reach(Step::kAfterInsert, sink_);
        const bool first = pending_++ == 0;
        if (first) batchStart_ = Clock::now();
        if (state_ == nullptr || options_.syncEvery == 1 || minute.empty() || Guarded(minute))
            return EndBatch();
        // The first punch of a batch sets the minute afresh (what came before is durable);
        // one older than the minute (the terminal's clock went back) moves it back.
        const std::string& open = state_->OpenMinute();
        if (!state_->IsOpen() || minute < open || (first && minute != open))
            return state_->MarkOpen(minute);
        return true;
    }

    // A second recovery with the text of the last one would be ignored by the terminal
    // within its guard time: punches of that minute cannot rely on it.
    bool Guarded(const std::string& minute) const {
        if (minute != state_->LastRecovery()) return false;
        const int64_t since = static_cast<int64_t>(std::time(nullptr)) - state_->LastRecoveryAt();
        return since < 0 || since < kRecoveryGuardSeconds;
    }

    bool BatchDue() const {
        return static_cast<int>(pending_) >= options_.syncEvery ||
               Clock::now() - batchStart_ >= std::chrono::milliseconds(options_.syncWaitMs);
    }

    // Makes the batch durable. The state may go on saying open: a crash before the next
    // batch sets its minute costs punches sent twice, not lost, and spares a synced write of
    // the state per batch. False after a message.
    bool EndBatch() {
        if (pending_ == 0) return true;
        crash_.Reach(Step::kBeforeSync, sink_);
        BatchCounts counts;
        if (!sink_.Sync(counts)) return false;
        fresh_ += counts.fresh;
        repeats_ += counts.repeats;
        pending_ = 0;
        crash_.Reach(Step::kAfterSync, sink_);
        return true;
    }

    // The last batch made durable and the state clean; the status.
    int Finish(int status) {
        if (!EndBatch()) return StoreFailed(nullptr);
        if (state_ != nullptr && state_->IsOpen() && !state_->MarkClean()) return 1;
        return status;
    }

    // The status after a failed store; punch is the one in hand, not confirmed, if any.
    int StoreFailed(const char* punch) {
        if (punch != nullptr)
            reporter_.Message(std::string("cannot store, not confirmed: ") + punch);
        if (state_ != nullptr && state_->IsOpen())
            reporter_.Message("punches confirmed since the last sync may be missing: the next "
                              "run asks the terminal for every punch from " +
                              state_->OpenMinute() + " again");
        return 1;
    }

    // A run that left punches confirmed and not durable: the terminal queues again every
    // punch from the state's minute on (walking back from its read position), and the
    // collection waits until it has. False after a message.
    bool Recover() {
        if (state_ == nullptr || !state_->IsOpen()) return true;
        const std::string minute = state_->OpenMinute();
        reporter_.Message("the last run may have lost punches it had confirmed: recovery from " +
                          minute);
        // "5" accepts the recovery (or ignores a repeat of one accepted lately); "6" says a
        // recovery is pending or the terminal paused, ours perhaps not taken yet. The same
        // text once more is answered "6" until the terminal has queued the punches again.
        const std::string command = "3" + minute;
        const Clock::time_point limit = Clock::now() + kRecoveryBusyLimit;
        char answer[CLOCKLINK_ANSWER_SIZE];
        for (int accepted = 0; accepted < 2;) {
            const int result = TermSendCmd(handle_, command.c_str(), answer, "");
            if (result < 0) {
                reporter_.Message(std::string("recovery: ") + ErrorText(result));
                return false;
            }
            if (answer[0] == '5') {
                ++accepted;
                continue;
            }
            if (answer[0] != '6' || Clock::now() > limit) {
                reporter_.Message(answer[0] == '6' ? "recovery: the terminal stays busy"
                                                   : std::string("recovery refused: ") + answer);
                return false;
            }
            std::this_thread::sleep_for(kRecoveryBusyPause);
        }
        // The terminal took the text at the latest now: its guard against the same text
        // runs from then on.
        if (!state_->MarkRecovered(minute, std::time(nullptr))) return false;
        reporter_.Message("recovery from " + minute + " done");
        return true;
    }

    const TerminalAddress& terminal_;
    const CollectOptions& options_;
    PunchSink& sink_;
    CollectState* state_;
    Reporter& reporter_;
    CrashPoint crash_;
    int handle_ = -1;
    Clock::time_point start_, batchStart_;
    size_t fresh_ = 0, repeats_ = 0, pending_ = 0, confirmed_ = 0;
};

// Where one terminal's punches go: its sink, and its state where the sink is durable.
struct Destination {
    std::unique_ptr<PunchSink> sink;
    std::unique_ptr<CollectState> state;
};

// The destination of one terminal's collection; false after a message.
bool MakeDestination(const CollectOptions& options, const TerminalAddress& terminal, std::FILE* out,
                     Destination& destination) {
    if (options.format == "sqlite")
        destination.sink = MakeSqliteSink(options.output, terminal.Name());
    else
        destination.sink = MakeLineSink(out, options.format == "jsonl", options.output != "-");
    if (!destination.sink) return false;
    if (!destination.sink->Durable()) return true;
    destination.state =
        std::make_unique<CollectState>(CollectState::PathFor(options.output, terminal.Name()));
    std::string error;
    if (destination.state->Load(error)) return true;
    std::fprintf(stderr, "clocktool: cannot use the state file %s: %s\n",
                 destination.state->Path().c_str(), error.c_str());
    return false;
}

int CollectTerminal(const TerminalAddress& terminal, const CollectOptions& options,
                    Destination& destination, Reporter& reporter) {
    return Collection(terminal, options, *destination.sink, destination.state.get(), reporter)
        .Run();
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
            Destination destination;
            if (!MakeDestination(options, child.terminal, nullptr, destination)) {
                reporter.Done("database or state file unusable", 0, 0, true);
                std::_Exit(1);
            }
            const int status = CollectTerminal(child.terminal, options, destination, reporter);
            destination = {};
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

// The options of collect that take a number, with their bounds.
struct NumberOption {
    const char* name;
    long low, high;
    int CollectOptions::*field;
    const char* usage;
};
const NumberOption kNumberOptions[] = {
    {"--max", 1, 2000000000, &CollectOptions::max, "collect: --max needs a positive number"},
    {"--retries", 0, 1000, &CollectOptions::retries, "collect: --retries is 0 to 1000"},
    {"--retry-wait", 0, 3600000, &CollectOptions::retryWaitMs,
     "collect: --retry-wait is 0 to 3600000 ms"},
    {"--sync-every", 1, 1000000, &CollectOptions::syncEvery,
     "collect: --sync-every is 1 to 1000000 punches"},
    {"--sync-wait", 0, 60000, &CollectOptions::syncWaitMs, "collect: --sync-wait is 0 to 60000 ms"},
};

// Takes a number option at i; false when it is none. usage is set when its value is bad.
bool TakeNumberOption(const std::vector<std::string>& args, size_t& i, CollectOptions& options,
                      bool& missing, const char*& usage) {
    for (const NumberOption& o : kNumberOptions) {
        std::string value;
        if (!TakeOption(args, i, o.name, value, missing)) continue;
        if (!missing && !ParseInt(value, o.low, o.high, options.*o.field)) usage = o.usage;
        return true;
    }
    return false;
}

// Reads the options of collect; nonzero is the exit status after a message.
int ParseCollect(const TerminalAddress& fallback, const std::vector<std::string>& args,
                 CollectOptions& options) {
    for (size_t i = 0; i < args.size(); ++i) {
        bool missing = false;
        const char* usage = nullptr;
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
                   !TakeNumberOption(args, i, options, missing, usage)) {
            return Usage(("collect: unknown argument " + args[i]).c_str());
        }
        if (missing) return Usage("collect: option without its value");
        if (usage) return Usage(usage);
    }
    if (options.format != "csv" && options.format != "jsonl" && options.format != "sqlite")
        return Usage("collect: format is csv, jsonl or sqlite");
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
        // Appended to: what earlier runs collected stays (the terminal has let go of it).
        out = std::fopen(options.output.c_str(), "a");
        if (out == nullptr) {
            std::fprintf(stderr, "clocktool: cannot write %s: %s\n", options.output.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    int status = 1;
    Destination destination;
    if (MakeDestination(options, options.terminals[0], out, destination)) {
        ConsoleReporter reporter(options.terminals[0].Name());
        status = CollectTerminal(options.terminals[0], options, destination, reporter);
    }
    destination = {};
    if (out != stdout && std::fclose(out) != 0 && status == 0) {
        std::fprintf(stderr, "clocktool: cannot close %s\n", options.output.c_str());
        status = 1;
    }
    return status;
}

} // namespace tool
