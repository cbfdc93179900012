// CServices: the terminal's threads, made from one table. Each row names a kind of thread, the
// factory that makes it from the context (none when its setting is off), and its ranks in the
// initialisation and start orders; a subsystem joins the terminal by adding its row.
#pragma once
#include <functional>
#include <memory>
#include <vector>

#include "core/termcontext.h"

class CThreadMonitor;
class CThreadProtByte;
class CThreadTerm;
class CThreadTermGroup;
class CBase;
class CServices;

// The start rank of the terminal main thread: it is released last, after the "Start Task"
// line is complete.
constexpr int kStartedLast = 1000;

struct ServiceRow {
    const char* name;
    int initRank;
    int startRank;
    // Makes the row's threads (none, one, or one per reader) and links them into the context
    // and to the threads of earlier rows.
    void (*make)(CServices& services, const ServiceRow& row);
};

// The table, in the order of creation.
const std::vector<ServiceRow>& ServiceTable();

class CServices : public ReaderList {
public:
    // The context is completed as threads are made (badge target, terminal status, host link,
    // reader list); it must outlive the threads. Start-up's lines are logged by owner.
    CServices(TermContext& context, CBase& owner);
    ~CServices() override;

    // Runs every row's factory in the table's order.
    void Create();

    // Initialises (Resume, then the bounded handshake) in the initialisation order; show is
    // told of each thread first. A thread that does not report is left out of the start.
    void InitAll(const std::function<void(CThreadTermGroup&)>& show);
    // Releases, in the start order, the threads whose start rank is in [from, to).
    void StartAll(const std::function<void(CThreadTermGroup&)>& show, int from, int to);

    TermContext& Context() { return ctx_; }
    CBase& Owner() { return owner_; }
    CThreadMonitor* Monitor() const { return monitor_; }
    CThreadTerm* Term() const { return term_; }
    CThreadProtByte* ProtByte() const { return protByte_; }

    // Used by the factories.
    void Add(const ServiceRow& row, CThreadTermGroup* thread);
    void SetMonitor(CThreadMonitor* monitor) { monitor_ = monitor; }
    void SetTerm(CThreadTerm* term) { term_ = term; }
    void SetProtByte(CThreadProtByte* protByte);
    void SetReader(int n, CardReader* reader);
    void SetReaderCount(int count) { readerCount_ = count; }
    // The FTP server: linked into the context.
    void SetFtp(FtpControl* ftp);

    // ReaderList
    int Count() const override { return readerCount_; }
    CardReader* Get(int n) const override;
    bool GetState(int n, bool& online, long& delivered) const override;

    static constexpr int kMaxReaders = 10;

private:
    struct Entry {
        const ServiceRow* row;
        CThreadTermGroup* thread;
    };
    template <class Rank> std::vector<Entry> Ordered(Rank rank) const;

    TermContext& ctx_;
    CBase& owner_;
    // Threads are never destroyed while the program runs: a thread that outlived its shutdown
    // still uses them, so they stay to the end of the process.
    std::vector<Entry> entries_;
    CThreadMonitor* monitor_ = nullptr;
    CThreadTerm* term_ = nullptr;
    CThreadProtByte* protByte_ = nullptr;
    CardReader* readers_[kMaxReaders] = {};
    int readerCount_ = 0;
    FtpControl* ftp_ = nullptr;
    std::unique_ptr<HostLink> hostLink_;
};
