// CThreadTerm: the terminal's main thread. It owns the idle screen and the keypad, takes each
// badge a reader hands over, checks it into a punch, runs the outcome script and releases the
// reader; any fatal condition leaves it out of service.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "core/badges.h"
#include "core/termcontext.h"
#include "core/thgroup.h"
#include "terminal/vovlink.h"
#include "core/timb.h"
#include "readers/cardreader.h"
#include "vireo/core/sem.h"

class CThreadTerm : public CThreadTermGroup, public CBadgeTarget, public TermStatus {
public:
    static constexpr int kMaxBadgeLen = CardReader::kMaxBadgeLen;
    // Additional text of a punch: shorter than this.
    static constexpr int kMaxInfo = 32;
    static constexpr int kFatalBeepHz = 880;
    static constexpr int kFatalBeepMs = 300;
    static constexpr int kFatalGapMs = 200;
    static constexpr int kFatalSilenceMs = 60000;

    // Works on the context's settings, badge list, punch store, access check (mode A), host
    // link (the on-line check of mode R) and script host; the badge list and the punch store
    // must be set.
    explicit CThreadTerm(const TermContext& context);
    ~CThreadTerm() override;

    // The reader side of a badge (in the reader's thread): 0 once acknowledged, 1 when the
    // application stopped first.
    int Deliver(CardReader* reader, const char* text) override;
    CHandOverTimes* HandOverTimes() override { return &times_; }
    // With VOV:MODE 1, what the thread serves in instead of its loop (start-up, before Start).
    void SetVovServer(VovServerMode* server) { vovServer_ = server; }
    // Waits up to timeout ms for a badge and checks it: 0 a badge is pending, 1 none.
    int BadgeWait(int timeout);
    // Runs the outcome script of the pending badge (or its built-in message).
    int ProcessBadge();
    // Releases the reader of the pending badge.
    int BadgeAck();
    // Stores the pending punch with info: 0 stored or filtered, 1 refused.
    int WriteTimb(const char* info);
    // Three centred lines in double size; delay other than -1: waits that long afterwards.
    void Message3(const char* line1, const char* line2, const char* line3, int delay);
    // The idle screen and its clock: the TERMMAIN/TERMUPD scripts, else the built-in ones.
    void DrawMain();
    void DrawClock();

    void SetFatal(int code) override;
    int GetFatal() const override { return fatal_; }
    // Runs the event script EVENT:key with the terminal's script host: 1 when there is none.
    int RunEvent(const char* key);
    int GetPending() const { return pending_; }
    // The punch being built (or the last one), and the decoded badge.
    const TimbRecord& GetPunch() const { return punch_; }
    const BadgeRecord& GetBadge() const { return badge_; }

    // Called once AUTOEXEC has run: start-up connects the services that wait for it (the
    // host protocol's start signal).
    void SetReadyHook(std::function<void()> hook) { readyHook_ = std::move(hook); }
    // True on the terminal thread itself (and on threads a test marks as such).
    static bool IsTermThread();
    // Marks the calling thread as the terminal thread (tests drive the thread's operations
    // from their own thread).
    static void MarkTermThread(bool on);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    int CheckBadge();
    void CheckModes(const std::string& mode);
    void PublishOutcome(const std::string& mode);
    void RunOnline(const std::string& mode);
    void RunRestart();
    void HandleKey(int key);
    void FatalLoop();
    // The VOV server's badge: a delivered badge taken and its reader released at once.
    bool TakeBadgeNow(std::string& text);
    VovServerMode* vovServer_ = nullptr;
    void SetupStep(int key);
    // The thread group of the calling thread waits while a pause lasts; 1 on shutdown.
    static int WaitPaused();

    const TermContext& ctx_;
    CSemaphore badgeSem_{0};
    CSemaphore ackSem_{0};
    std::atomic<int> fatal_{0};
    char badgeText_[kMaxBadgeLen] = {};
    int pending_ = 0;
    TimbRecord punch_{};
    BadgeRecord badge_{};
    // The reader whose badge is in badgeText_, from Deliver to BadgeWait.
    std::atomic<CardReader*> delivered_{nullptr};
    // The hand-over's spans (reported when the thread stops) and the moments between them
    // (monotonic microseconds): handed over and acknowledged, set by one thread and read by
    // the other; taken, on this thread only.
    CHandOverTimes times_;
    std::atomic<uint64_t> handedAt_{0};
    std::atomic<uint64_t> ackedAt_{0};
    uint64_t takenAt_ = 0;
    std::string keyPressed_;
    std::string setup_;
    int setupIndex_ = 0;
    bool redraw_ = true;
    bool vovMode_ = false;
    std::function<void()> readyHook_;
    // The idle loop's timers and settings, from Begin on.
    CTimer keyTimer_;
    CTimer clockTimer_;
    int updTime_ = 0;
    int kbdEnable_ = 0;
    int64_t shown_ = -1;
    // The local date the idle screen was drawn for (yyyymmdd): its weekday is on the screen.
    int shownDay_ = -1;
};
