/*
 * Drives CTimb, a ring of fixed-size punch records kept in one file, through its calls and then
 * reads the file's bytes directly to compare slots, marks and states. Check opens the ring and has
 * to come before an add. The fixture gives each test a directory of its own and a ring of 16 slots
 * to start from. Two tests run the same script under failure: one makes a chosen write go wrong,
 * the other records writes and syncs and composes the disks a power cut could leave. Both hand
 * what the calls acknowledged to ExpectKept, which reopens the ring.
 */
#include "core/timb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../support/logcapture.h"

namespace fs = std::filesystem;

namespace {

struct Promises;

class Timb : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("timb_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left its files here, and Check would open the old ring
        // instead of making a new one.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        settings_.dir = dir_.string();
        // Small enough to fill and wrap within a few punches. Expected values below rest on it,
        // such as 15 punches to a full ring and 25 % 16 for a read position.
        settings_.size = 16;
        // The faults are set for the process and not for one CTimb, so they are cleared on both
        // sides of a test.
        vireo::platform::SetWriteFaults({});
    }
    void TearDown() override {
        vireo::platform::SetWriteFaults({});
        fs::remove_all(dir_);
    }

    // Builds a record as a caller would hand it to Add. The code is padded with spaces and has no
    // terminator; it must fit the field and the time must have at least 14 characters
    // (yyyymmddHHMMSS), since neither copy checks a length.
    static TimbRecord Punch(const std::string& code, const std::string& time, char state = 'V') {
        TimbRecord r;
        CTimb::EmptyRecord(r);
        memset(r.code, ' ', sizeof(r.code));
        memcpy(r.code, code.data(), code.size());
        memcpy(r.dateTime, time.data(), 14);
        r.mode = 'V';
        r.direction = 'E';
        r.state = state;
        return r;
    }
    static std::string Code(const TimbRecord& r) {
        std::string c(r.code, sizeof(r.code));
        // A code that fills the field has no space; find then gives npos and the whole field is
        // returned.
        return c.substr(0, c.find(' '));
    }
    // Reads the ring without CTimb, so a test sees what was written and not what the object
    // remembers. The index in the result is the slot number; an incomplete record at the end is
    // dropped.
    std::vector<TimbRecord> Records(const char* name = "timb.dat") {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::vector<TimbRecord> out;
        TimbRecord r;
        while (in.read(reinterpret_cast<char*>(&r), sizeof(r)))
            out.push_back(r);
        return out;
    }
    // Positions of the read and write marks found in the file.
    std::pair<std::vector<int>, std::vector<int>> Marks() {
        // All positions are collected, not just the first, so that a missing mark and a doubled
        // one both show up when a test compares with a list of one.
        std::vector<int> rps, wps;
        auto all = Records();
        for (int i = 0; i < static_cast<int>(all.size()); ++i) {
            if (all[i].readMark == 'R') rps.push_back(i);
            if (all[i].writeMark == 'W') wps.push_back(i);
        }
        return {rps, wps};
    }
    std::string ReadText(const char* name) {
        std::ifstream in(dir_ / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Reopens the ring after a crash: it checks without a rebuild, and every punch the run
    // promised is there, waiting or confirmed, and no durable confirm came back.
    void ExpectKept(const Promises& p);

    fs::path dir_;
    TimbSettings settings_;
};

// What a scripted run promised: punches stored, and confirms made durable. Noted, when
// set, hears of every change.
struct Promises {
    // Codes whose Add returned 0. Each must be found in the ring after a crash.
    std::set<std::string> added;
    // Confirms known to have reached the disk. None of these may be waiting again after a crash.
    std::set<std::string> synced;
    // Confirmed, but with no sync known to have followed. After a crash such a punch may be
    // waiting again or not, so ExpectKept makes no demand on it beyond its being kept.
    std::vector<std::string> pending;
    std::function<void(const Promises&)> noted;
    void Durable() {
        synced.insert(pending.begin(), pending.end());
        pending.clear();
    }
    void Note() const {
        if (noted) noted(*this);
    }
};

// Stops at the first take that fails, which is also how it ends on an empty ring. A confirm that
// fails promises nothing, and the loop goes on to the next take.
void TakeAndConfirm(CTimb& t, Promises& p, int n) {
    for (int k = 0; k < n; ++k) {
        TimbRecord r;
        if (t.TakeNext(r) != 0) return;
        std::string c(r.code, sizeof(r.code));
        if (t.Confirm() == 0) p.pending.push_back(c.substr(0, c.find(' ')));
        p.Note();
    }
}

// Like Punch, but keeps the books: the code counts as promised only when Add returned 0, so an add
// that a fault broke asks nothing of the reopened ring.
void AddPunch(CTimb& t, Promises& p, const std::string& code, const std::string& time,
              char state = 'V') {
    TimbRecord r;
    CTimb::EmptyRecord(r);
    memset(r.code, ' ', sizeof(r.code));
    memcpy(r.code, code.data(), code.size());
    memcpy(r.dateTime, time.data(), 14);
    r.state = state;
    r.readMark = 'R'; // stale marks from the caller are never copied
    r.writeMark = 'W';
    if (t.Add(r) == 0) {
        p.added.insert(code);
        p.Durable(); // an append syncs the file, confirms before it included
        p.Note();
    }
}

// Adds, takes, confirms, a restart, an export and its archive, a sent punch on an empty
// ring: every kind of mark move the store makes.
void ScriptedRun(CTimb& t, Promises& p) {
    for (int i = 1; i <= 5; ++i)
        AddPunch(t, p, "P" + std::to_string(i), "2024030" + std::to_string(i) + "120000");
    TakeAndConfirm(t, p, 2);
    if (t.Flush() == 0) p.Durable();
    // Dropped before the restart is asked for, because a cut in the middle of it may leave P2
    // either confirmed or waiting. P1 is dated a day before the restart date and keeps its
    // promise.
    p.synced.erase("P2"); // the restart re-queues it
    p.Note();
    t.RequestRestart("20240302");
    t.Restart();
    // P2 again, now at the head of the ring after the restart.
    TakeAndConfirm(t, p, 1);
    if (t.Flush() == 0) p.Durable();
    p.Note();
    AddPunch(t, p, "P6", "20240306120000");
    AddPunch(t, p, "P7", "20240307120000");
    int before = t.GetRp();
    t.Export();
    t.Archive();
    // Counts the slots the read position moved, across the ring's end too. With a lead of 12
    // punches P3 sits in slot 14; archiving two moves the position to 0, and (0 - 14 + 16) % 16 =
    // 2.
    int archived = (t.GetRp() - before + t.GetSize()) % t.GetSize();
    const std::string exported[] = {"P3", "P4"};
    // The archive's confirms count as durable with no Flush after them. If a fault kept the read
    // position where it was, archived is 0 and nothing is promised.
    for (int k = 0; k < archived && k < 2; ++k)
        p.synced.insert(exported[k]);
    p.Note();
    TakeAndConfirm(t, p, 3);
    if (t.Flush() == 0) p.Durable();
    p.Note();
    // The takes above have emptied the ring, so this punch, already sent, is stored without being
    // queued. P9 is then the one punch left waiting.
    AddPunch(t, p, "P8", "20240308120000", 'T');
    AddPunch(t, p, "P9", "20240309120000");
}

// A failed ASSERT leaves only this function, so a caller that must stop has to look at HasFailure
// itself.
void Timb::ExpectKept(const Promises& p) {
    CTimb after(settings_);
    ASSERT_EQ(after.Check(), 0);
    EXPECT_FALSE(after.WasRebuilt());
    auto [rps, wps] = Marks();
    ASSERT_EQ(rps.size(), 1u);
    ASSERT_EQ(wps.size(), 1u);
    EXPECT_EQ(rps[0], after.GetRp());
    EXPECT_EQ(wps[0], after.GetWp());
    // Read after Check, so that whatever it mended in the file is part of what is judged.
    auto all = Records();
    std::set<std::string> waiting;
    // Equal positions mean an empty ring, and Next takes the walk past the last slot to the first.
    for (int q = after.GetRp(); q != after.GetWp(); q = after.Next(q)) {
        waiting.insert(Code(all[q]));
        // Nothing that never was a whole punch is ever sent.
        EXPECT_NE(all[q].state, 'E') << "record " << q;
        EXPECT_NE(all[q].dateTime[0], ' ') << "record " << q << " never written";
    }
    for (const std::string& code : p.added) {
        // The first slot with the code is enough: a run stores each code once, and its nine
        // punches cannot overwrite each other in 16 slots.
        auto it = std::find_if(all.begin(), all.end(),
                               [&](const TimbRecord& r) { return Code(r) == code; });
        ASSERT_NE(it, all.end()) << code;
        // A punch outside the waiting range must be in state T. Any other state there means that
        // it was stored but would never be sent.
        EXPECT_TRUE(waiting.count(code) || it->state == 'T') << code << " state " << it->state;
    }
    for (const std::string& code : p.synced)
        EXPECT_FALSE(waiting.count(code)) << code << " came back";
}

// A first run without faults counts the writes of the script. The script is then run again twice
// for each of them, once with that write lost and once with it torn, and the ring is reopened
// after each run.
TEST_F(Timb, ACrashAtAnyWriteLosesNoStoredPunch) {
    long writes = 0;
    {
        CTimb t(settings_);
        ASSERT_EQ(t.Check(), 0);
        Promises p;
        // Called at the same point as in the loop below, after Check, so that write n there is the
        // n-th write counted here.
        vireo::platform::SetWriteFaults({});
        ScriptedRun(t, p);
        writes = vireo::platform::WriteCount();
        ASSERT_EQ(p.added.size(), 9u);
        ASSERT_EQ(t.GetRp(), t.GetWp() - 1); // only P9 waits
    }
    // Guards the loop below: with a count near zero it would pass without having tried anything.
    ASSERT_GT(writes, 40);
    for (long n = 1; n <= writes; ++n) {
        for (bool torn : {false, true}) {
            SCOPED_TRACE("write " + std::to_string(n) + (torn ? " torn" : " lost"));
            // Each run starts from a new ring, which Check makes before the fault is set. The
            // making of the ring is therefore not among the writes tried.
            fs::remove(dir_ / "timb.dat");
            Promises p;
            {
                CTimb t(settings_);
                ASSERT_EQ(t.Check(), 0);
                // The number of the failing write goes in the first field to lose it and in the
                // second to tear it.
                vireo::platform::SetWriteFaults(torn ? vireo::platform::WriteFaults{0, n, true}
                                                     : vireo::platform::WriteFaults{n, 0, true});
                ScriptedRun(t, p);
            }
            // Cleared only after the block has ended, so that writes made by the store's
            // destructor still meet the fault, and before the reopening, which must find a working
            // disk.
            vireo::platform::SetWriteFaults({});
            ExpectKept(p);
        }
    }
}

// The disk as a cache: a write reaches it for sure only with the sync after it. A power
// cut keeps, of the writes since the last sync, any subset (each whole, in order), and of
// the write it cuts short at most its beginning. The ring's file is traced through a
// scripted run, then every such disk is put in its place and checked.
class DiskCache {
public:
    // One traced call, in the order it was made. A sync has neither offset nor bytes.
    struct Step {
        bool sync = false;
        int64_t offset = 0;
        std::string bytes;
        Promises* promised = nullptr; // what the run had promised before this step
    };

    // The path must be free of symbolic links, because Ours compares it with the resolved path
    // that the system reports for a descriptor.
    explicit DiskCache(fs::path file) : file_(std::move(file)) {}

    void Trace() {
        // Taken as fully on disk, so the caller has to flush the ring before tracing starts. The
        // callbacks keep a pointer to this object, which must stay where it is until Stop.
        initial_ = Read();
        vireo::platform::SetFileTrace(
            {[this](int fd, int64_t offset, const void* data, size_t size) {
                 // The trace hears of other files as well, and their writes must not be laid over
                 // the ring.
                 if (Ours(fd))
                     steps_.push_back({false, offset,
                                       std::string(static_cast<const char*>(data), size), Last()});
             },
             [this](int fd) {
                 if (Ours(fd)) steps_.push_back({true, 0, {}, Last()});
             }});
    }
    void Stop() { vireo::platform::SetFileTrace({}); }
    void Promise(const Promises& p) {
        promises_.push_back(std::make_unique<Promises>(p));
        // A snapshot only stores what was promised at one moment. The callback would refer back to
        // the cache and is not needed in the copy.
        promises_.back()->noted = nullptr;
    }
    const std::vector<Step>& Steps() const { return steps_; }

    // The disk after a cut at step `at`: the last synced state, the writes since then that
    // `kept` names (bit k: the k-th of them), and the first `cut` bytes of write `at`.
    std::string DiskAt(size_t at, uint64_t kept, size_t cut) const {
        const size_t from = FirstUnsynced(at);
        std::string disk = initial_;
        // Writes before `from` are always there; later ones depend on their bit. If the last sync
        // was step 2 and the cut is at step 5, from is 3, and kept = 2 (binary 10) leaves out step
        // 3 and applies step 4.
        for (size_t i = 0; i < at; ++i)
            if (i < from || (kept >> (i - from) & 1) != 0)
                Apply(disk, steps_[i], steps_[i].bytes.size());
        // When step `at` is a sync this changes nothing: the cut came before the sync returned, so
        // the kept writes alone make up the disk.
        Apply(disk, steps_[at], cut);
        return disk;
    }
    // Writes since the last sync before step `at`.
    int Unsynced(size_t at) const { return static_cast<int>(at - FirstUnsynced(at)); }
    // Replaces the whole file, and so also undoes what the check of the previous disk wrote to it.
    void Put(const std::string& disk) const {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << disk;
    }

private:
    // Looks up which file a descriptor is open on through /proc. If the link cannot be read the
    // path is empty and the call is not counted as the ring's.
    bool Ours(int fd) const {
        std::error_code e;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), e) == file_;
    }
    // The index after the last sync before `at`, or 0 if there was none. A sync at `at` itself
    // does not count, as it had not returned.
    size_t FirstUnsynced(size_t at) const {
        size_t from = 0;
        for (size_t i = 0; i < at; ++i)
            if (steps_[i].sync) from = i + 1;
        return from;
    }
    // Steps traced before the first Promise call get the empty none_, so nothing is demanded of a
    // cut there.
    Promises* Last() { return promises_.empty() ? &none_ : promises_.back().get(); }
    std::string Read() const {
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void Apply(std::string& disk, const Step& s, size_t n) {
        if (s.sync) return;
        // Removes and inserts the same number of bytes, so a write inside the file overwrites it
        // in place and the length stays the same.
        disk.replace(static_cast<size_t>(s.offset), std::min(n, s.bytes.size()), s.bytes, 0,
                     std::min(n, s.bytes.size()));
    }

    fs::path file_;
    std::string initial_;
    std::vector<Step> steps_;
    // The steps hold plain pointers to these snapshots. Each is allocated on its own so that its
    // address survives the growth of the vector.
    std::vector<std::unique_ptr<Promises>> promises_;
    Promises none_;
};

TEST_F(Timb, APowerCutKeepingAnySubsetOfUnsyncedWritesLosesNoStoredPunch) {
    // From the start of the ring, and from near its end so that punches and confirms wrap.
    for (int lead : {0, 12}) {
        SCOPED_TRACE("ring entered at " + std::to_string(lead));
        fs::remove(dir_ / "timb.dat");
        // The file does not exist yet, so the directory is resolved and the name added to it.
        DiskCache cache(fs::canonical(dir_) / "timb.dat");
        {
            CTimb t(settings_);
            ASSERT_EQ(t.Check(), 0);
            Promises ignored;
            // Twelve punches, taken and confirmed, leave both marks at slot 12. P1 to P4 then fill
            // slots 12 to 15 and P5 goes to slot 0.
            for (int i = 0; i < lead; ++i)
                AddPunch(t, ignored, "L" + std::to_string(i), "20240201120000");
            TakeAndConfirm(t, ignored, lead);
            // The trace takes the file as it stands for the state on disk, so nothing of the lead
            // may still be waiting for a sync.
            t.Flush();
            t.Flush();
            Promises p;
            p.noted = [&cache](const Promises& now) { cache.Promise(now); };
            cache.Trace();
            ScriptedRun(t, p);
            ASSERT_EQ(p.added.size(), 9u);
        }
        cache.Stop();
        const auto& steps = cache.Steps();
        int cases = 0;
        // A cut at a write, or during a sync (before it returned).
        for (size_t at = 0; at < steps.size(); ++at) {
            const int pending = cache.Unsynced(at);
            // The subsets are masks of 64 bits, and a shift by 64 or more would be undefined.
            ASSERT_LT(pending, 60);
            // Every subset of a few; of more, each one alone, each one missing, none, all.
            std::vector<uint64_t> subsets;
            // Three pending writes give 8 - 1 = 7, and the masks 0 to 7 are the eight subsets.
            // With none pending the mask is 0 and one case remains.
            const uint64_t all = (uint64_t{1} << pending) - 1;
            if (pending <= 6) {
                for (uint64_t m = 0; m <= all; ++m)
                    subsets.push_back(m);
            } else {
                // Seven pending writes give 2 + 2 * 7 = 16 cases here instead of 128.
                subsets = {0, all};
                for (int k = 0; k < pending; ++k) {
                    subsets.push_back(uint64_t{1} << k);
                    subsets.push_back(all & ~(uint64_t{1} << k));
                }
            }
            for (uint64_t kept : subsets) {
                // Nothing of the write, or its first half. The whole write is covered at the
                // following step, where it is one of the writes that may be kept.
                for (size_t cut : {size_t{0}, steps[at].bytes.size() / 2}) {
                    if (steps[at].sync && cut > 0) continue;
                    SCOPED_TRACE("cut at step " + std::to_string(at) + " of " +
                                 std::to_string(steps[at].bytes.size()) + " bytes at " +
                                 std::to_string(steps[at].offset) + ", kept " +
                                 std::to_string(kept) + " of " + std::to_string(pending) +
                                 ", first " + std::to_string(cut) + " bytes");
                    cache.Put(cache.DiskAt(at, kept, cut));
                    // Judged by what had been promised before this step, since the call that made
                    // it had not yet returned to its caller.
                    ExpectKept(*steps[at].promised);
                    ++cases;
                    // Also needed because a fatal failure in ExpectKept returns only from there;
                    // the loop would go on to report the remaining disks.
                    if (HasFailure()) return;
                }
            }
        }
        EXPECT_GT(cases, 100);
    }
}

// One slot stays free, because equal read and write positions already mean an empty ring. Of 16
// slots 15 can hold a waiting punch, and the next add is refused without moving the read position
// over the oldest one.
TEST_F(Timb, ANewRingIsFullAtSizeMinusOne) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    auto [rps, wps] = Marks();
    EXPECT_EQ(rps, std::vector<int>{0});
    EXPECT_EQ(wps, std::vector<int>{0});
    for (int i = 1; i <= 15; ++i) {
        ASSERT_EQ(t.Add(Punch("C" + std::to_string(i), "20240301120000")), 0);
        EXPECT_EQ(t.GetWp(), i);
    }
    LogCapture cap(kLevelError);
    EXPECT_EQ(t.Add(Punch("C16", "20240301120000")), 1);
    auto lines = cap.Messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Ring buffer full (16)"), std::string::npos) << lines.back();
    EXPECT_EQ(t.GetRp(), 0);
}

// Without a Check the store is not open, and Add returns 1.
TEST_F(Timb, AnInactiveStoreRefusesPunches) {
    CTimb t(settings_);
    EXPECT_EQ(t.Add(Punch("C1", "20240301120000")), 1);
}

// Follows one punch through its states: V when stored, A once handed out, T once confirmed.
// Confirm with nothing handed out and TakeNext on an empty ring both return 1.
TEST_F(Timb, TakeAndConfirmEmptiesTheRing) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    ASSERT_EQ(t.Add(Punch("C1", "20240301120000")), 0);
    EXPECT_EQ(t.Confirm(), 1); // not handed out yet
    TimbRecord r;
    ASSERT_EQ(t.TakeNext(r), 0);
    EXPECT_EQ(r.state, 'A');
    EXPECT_EQ(t.Confirm(), 0);
    EXPECT_EQ(t.GetRp(), t.GetWp());
    EXPECT_EQ(t.TakeNext(r), 1);
    // A confirm's old read mark is cleared once the new one is durable.
    ASSERT_EQ(t.Flush(), 0);
    auto [rps, wps] = Marks();
    EXPECT_EQ(rps, std::vector<int>{1});
    EXPECT_EQ(wps, std::vector<int>{1});
    EXPECT_EQ(Records()[0].state, 'T');
}

// The host's reads run ahead of the appends into slots they have already read: each punch
// taken must be the one the terminal stored there, round the ring's end as well.
TEST_F(Timb, PunchesInterleavedWithTakesComeOutInOrderRoundTheRing) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    int added = 0, taken = 0;
    // An ASSERT in a lambda leaves only the lambda. The failure is recorded, but the rounds go on.
    auto add = [&] {
        ASSERT_EQ(t.Add(Punch("C" + std::to_string(++added), "20240301120000")), 0);
    };
    auto takeAndConfirm = [&] {
        TimbRecord r;
        ASSERT_EQ(t.TakeNext(r), 0);
        EXPECT_EQ(Code(r), "C" + std::to_string(++taken));
        EXPECT_EQ(r.state, 'A');
        ASSERT_EQ(t.Confirm(), 0);
        ASSERT_EQ(t.Flush(), 0);
        auto [rps, wps] = Marks();
        ASSERT_EQ(rps, std::vector<int>{t.GetRp()});
        ASSERT_EQ(wps, std::vector<int>{t.GetWp()});
    };
    // Five rounds of 1 + 4 punches make 25, so the ring wraps once and the positions end at slot
    // 9.
    for (int round = 0; round < 5; ++round) {
        add();
        takeAndConfirm();
        for (int k = 0; k < 4; ++k)
            add();
        for (int k = 0; k < 4; ++k)
            takeAndConfirm();
    }
    TimbRecord r;
    EXPECT_EQ(t.TakeNext(r), 1);
    EXPECT_EQ(t.GetRp(), 25 % 16);
    for (const TimbRecord& rec : Records())
        EXPECT_TRUE(rec.state == 'T' || rec.state == 'E') << rec.state;
    CTimb again(settings_);
    ASSERT_EQ(again.Check(), 0);
    EXPECT_FALSE(again.WasRebuilt());
    EXPECT_EQ(again.GetRp(), again.GetWp());
}

// S1 finds the ring empty: it keeps state T, gets flag 1 and both marks step past it. S2 arrives
// while V1 waits, so it is stored as V with flag 0 and goes out in its turn.
TEST_F(Timb, ASentPunchIsQueuedOnlyWhenOthersWait) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    ASSERT_EQ(t.Add(Punch("S1", "20240301120000", 'T')), 0);
    EXPECT_EQ(t.GetRp(), 1);
    EXPECT_EQ(t.GetWp(), 1);
    ASSERT_EQ(t.Add(Punch("V1", "20240301120001")), 0);
    ASSERT_EQ(t.Add(Punch("S2", "20240301120002", 'T')), 0);
    auto all = Records();
    EXPECT_EQ(all[0].state, 'T');
    EXPECT_EQ(all[0].flags, 1);
    EXPECT_EQ(all[2].state, 'V');
    EXPECT_EQ(all[2].flags, 0);
    auto [rps, wps] = Marks();
    EXPECT_EQ(rps, std::vector<int>{1});
    EXPECT_EQ(wps, std::vector<int>{3});
}

// An export hands punches out without confirming them, so a second one writes the same two lines
// again. The archive then confirms those two, and C3, beyond the limit of 2, stays waiting.
TEST_F(Timb, ExportTwiceThenArchiveConfirmsOnlyTheExported) {
    settings_.limit = 2;
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(t.Add(Punch("C" + std::to_string(i), "2024030" + std::to_string(i) + "120000")),
                  0);
    ASSERT_EQ(t.Export(), 0);
    const std::string first = ReadText("timb.out");
    const std::string pad(39, ' ');
    EXPECT_EQ(first,
              "0000 V E C1" + pad + " 20240301120000\n0000 V E C2" + pad + " 20240302120000\n");
    ASSERT_EQ(t.Export(), 0);
    EXPECT_EQ(ReadText("timb.out"), first);
    auto all = Records();
    EXPECT_EQ(std::string({all[0].state, all[1].state, all[2].state}), "AAV");
    ASSERT_EQ(t.Archive(), 0);
    EXPECT_EQ(t.GetRp(), 2);
    EXPECT_EQ(t.GetWp(), 3);
    all = Records();
    EXPECT_EQ(std::string({all[0].state, all[1].state, all[2].state}), "TTV");
}

TEST_F(Timb, AnExportNameOutsideTheDirectoryIsRefused) {
    // An absolute path, a step up, and a path that goes down one level and up two. The punch must
    // still be in state V, so the refusal comes before a record is marked.
    for (const char* name : {"/tmp/timb.out", "../timb.out", "a/../../b"}) {
        settings_.exportFile = name;
        CTimb t(settings_);
        ASSERT_EQ(t.Check(), 0);
        ASSERT_EQ(t.Add(Punch("C1", "20240301120000")), 0);
        EXPECT_EQ(t.Export(), 1) << name;
        EXPECT_EQ(Records()[0].state, 'V') << name;
        fs::remove(dir_ / "timb.dat");
    }
}

TEST_F(Timb, ADoubleAddThenRestartRequeuesBoth) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    // One second before the restart date, so it must stay confirmed.
    ASSERT_EQ(t.Add(Punch("OLD", "20240229235959")), 0);
    TimbRecord same = Punch("TWICE", "20240301080000");
    ASSERT_EQ(t.Add(same), 0);
    same.readMark = 'R'; // a caller's record with stale marks
    ASSERT_EQ(t.Add(same), 0);
    TimbRecord r;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(t.TakeNext(r), 0);
        ASSERT_EQ(t.Confirm(), 0);
    }
    ASSERT_EQ(t.Flush(), 0);
    EXPECT_EQ(Marks().first, std::vector<int>{3});
    EXPECT_EQ(t.RequestRestart("20240301"), 0);
    // A second request is refused while the first is still pending.
    EXPECT_EQ(t.RequestRestart("20240301"), 1);
    EXPECT_TRUE(t.IsRestartPending());
    ASSERT_EQ(t.Restart(), 0);
    EXPECT_FALSE(t.IsRestartPending());
    // The read position goes back to slot 1, the first punch of the requested day. Both equal
    // records return in state R, as the store does not merge duplicates.
    EXPECT_EQ(t.GetRp(), 1);
    auto all = Records();
    EXPECT_EQ(std::string({all[0].state, all[1].state, all[2].state}), "TRR");
    auto [rps, wps] = Marks();
    EXPECT_EQ(rps, std::vector<int>{1});
    EXPECT_EQ(wps, std::vector<int>{3});
    CTimb again(settings_);
    ASSERT_EQ(again.Check(), 0);
    EXPECT_EQ(again.GetRp(), 1);
}

TEST_F(Timb, ADamagedRingIsSetAsideAndRebuiltWithItsWaitingPunches) {
    {
        CTimb t(settings_);
        ASSERT_EQ(t.Check(), 0);
        for (int i = 1; i <= 4; ++i)
            ASSERT_EQ(t.Add(Punch("C" + std::to_string(i), "20240301120000")), 0);
        TimbRecord r;
        ASSERT_EQ(t.TakeNext(r), 0);
        ASSERT_EQ(t.Confirm(), 0);
    }
    { // the write mark is lost
        std::fstream f(dir_ / "timb.dat", std::ios::in | std::ios::out | std::ios::binary);
        // Four punches fill slots 0 to 3, so the write mark is in slot 4. Records are 96 bytes
        // long and the mark is byte 1.
        f.seekp(4 * 96 + 1);
        f.put(' ');
    }
    LogCapture cap(kLevelWarning);
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    EXPECT_TRUE(t.WasRebuilt());
    auto lines = cap.Messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](auto& l) { return l.find("wp not found") != std::string::npos; }));
    EXPECT_TRUE(fs::exists(dir_ / "timb.dat.bad"));
    // The rebuilt ring starts at slot 0 with the three punches that were still waiting; C1 was
    // confirmed and is left out.
    EXPECT_EQ(t.GetRp(), 0);
    EXPECT_EQ(t.GetWp(), 3);
    auto all = Records();
    EXPECT_EQ(Code(all[0]) + Code(all[1]) + Code(all[2]), "C2C3C4");
}

TEST_F(Timb, ANewSizeKeepsTheWaitingPunches) {
    {
        CTimb t(settings_);
        ASSERT_EQ(t.Check(), 0);
        for (int i = 1; i <= 12; ++i)
            ASSERT_EQ(t.Add(Punch("C" + std::to_string(i), "20240301120000")), 0);
        TimbRecord r;
        ASSERT_EQ(t.TakeNext(r), 0);
        ASSERT_EQ(t.Confirm(), 0);
    }
    for (int size : {32, 16}) { // grow, then shrink back: 11 punches fit both
        settings_.size = size;
        CTimb t(settings_);
        ASSERT_EQ(t.Check(), 0);
        EXPECT_EQ(fs::file_size(dir_ / "timb.dat"), static_cast<uintmax_t>(size * 96));
        EXPECT_EQ(t.GetWp() - t.GetRp(), 11);
        TimbRecord r;
        // Taken but not confirmed, so C2 is again the first to come out after the next change of
        // size.
        ASSERT_EQ(t.TakeNext(r), 0);
        EXPECT_EQ(Code(r), "C2");
    }
    settings_.size = 17; // 11 still fit
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    EXPECT_EQ(t.GetWp() - t.GetRp(), 11);
}

TEST_F(Timb, WindowedReadsRepairTheCopyOnly) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    ASSERT_EQ(t.Add(Punch("AB", "20240301120000")), 0);
    {
        std::fstream f(dir_ / "timb.dat", std::ios::in | std::ios::out | std::ios::binary);
        // The second character of the code in slot 0: the code field starts at byte 21 of the
        // record.
        f.seekp(21 + 1);
        f.put('\x01');
    }
    LogCapture cap(kLevelWarning);
    TimbRecord r;
    ASSERT_EQ(t.Read(0, r, true), 0);
    EXPECT_EQ(Code(r), "A9");
    EXPECT_EQ(cap.Messages().size(), 1u);
    EXPECT_EQ(Records()[0].code[1], '\x01');
}

TEST_F(Timb, TakeNextRepairsTheCopyAsTheCheckDoes) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    // The literal is split because B is a hexadecimal digit and would otherwise be read as part of
    // the escape.
    TimbRecord bad = Punch("A\x05"
                           "B",
                           "20240301120000");
    bad.version = '\x02';
    ASSERT_EQ(t.Add(bad), 0);
    LogCapture cap(kLevelWarning);
    TimbRecord r;
    ASSERT_EQ(t.TakeNext(r), 0);
    EXPECT_EQ(Code(r), "A9B");
    EXPECT_EQ(r.version, '9');
    // One line for the record, though two of its fields were mended.
    EXPECT_EQ(cap.Messages().size(), 1u);
    // The file keeps the bytes; only the copy handed out is mended.
    EXPECT_EQ(Records()[0].code[1], '\x05');
    EXPECT_EQ(Records()[0].version, '\x02');
    EXPECT_EQ(Records()[0].state, 'A');
}

TEST_F(Timb, FormatTokens) {
    settings_.termId = 7;
    settings_.badgeLen = 4;
    CTimb t(settings_);
    TimbRecord r = Punch("1234567", "20240301081530");
    r.punchType = 'A';
    strcpy(r.info, "note");
    // In front of a letter, a number, a dot and a number give the start and the length: %8.4D
    // skips 8 characters of 20240301081530 and takes 0815, and %12.9D gets only the 30 that is
    // left. A number with no dot does not shorten the text. An unknown letter or an unfinished
    // token at the end yields nothing.
    const struct {
        const char* format;
        const char* out;
    } cases[] = {
        {"%I %M %V %B %D", "0007 V E 1234 20240301081530"},
        {"%2.2D", "24"},
        {"%8.4D", "0815"},
        {"%a-%m-%g %o:%n:%s", "2024-03-01 08:15:30"},
        {"%20D", "20240301081530"},
        {"%12.9D", "30"},
        {"%% %T %X %q.", "% A note ."},
        {"end %8.", "end "},
    };
    for (auto& c : cases)
        EXPECT_EQ(t.Format(r, c.format), c.out) << c.format;
}

TEST_F(Timb, QueryFindsConfirmedPunchesNewestFirst) {
    CTimb t(settings_);
    ASSERT_EQ(t.Check(), 0);
    for (int i = 1; i <= 4; ++i)
        ASSERT_EQ(t.Add(Punch("C" + std::to_string(i), "2024030" + std::to_string(i) + "120000")),
                  0);
    TimbRecord r;
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(t.TakeNext(r) + t.Confirm(), 0);
    TimbQuery q;
    q.format = "*B_*D";
    q.output = "q.txt";
    // The pattern uses * where Format uses %. The search runs from the newest punch back, so first
    // is C4 and last is C1.
    EXPECT_EQ(t.Query(q), 4);
    EXPECT_EQ(q.first.substr(0, 2), "C4");
    EXPECT_EQ(q.last.substr(0, 2), "C1");
    q.code = "C3"; // the code field is padded: a pattern without * must cover it
    EXPECT_EQ(t.Query(q), 0);
    q.code = "C3*";
    q.output = "*";
    EXPECT_EQ(t.Query(q), 1);
    q.code = "*";
    // The bound is a date without a time and takes in its own day: C3 and C4 remain.
    q.lower = "20240303";
    EXPECT_EQ(t.Query(q), 2);
    // The punches were stored with mode V, so no record matches, and first comes back as a single
    // *.
    q.modes = "X";
    EXPECT_EQ(t.Query(q), 0);
    EXPECT_EQ(q.first, "*");
}

TEST_F(Timb, MakePunchFillsTheFields) {
    // Replaces the letter E for the direction; U and X have no such setting here and pass through
    // as given.
    settings_.versoE = "I";
    CTimb t(settings_);
    TimbRecord r;
    t.MakePunch(r, {"00123", '3', 'E'});
    EXPECT_EQ(Code(r), "00123");
    EXPECT_EQ(r.version, '3');
    EXPECT_EQ(r.direction, 'I');
    EXPECT_EQ(r.state, 'E');
    EXPECT_TRUE(
        std::all_of(r.dateTime, r.dateTime + 14, [](char c) { return c >= '0' && c <= '9'; }));
    t.MakePunch(r, {"1", '0', 'U'});
    EXPECT_EQ(r.direction, 'U');
    t.MakePunch(r, {"1", '0', 'X'});
    EXPECT_EQ(r.direction, 'X');
}

} // namespace
