// CThreadTerm: the terminal's main thread. It owns the idle screen and the keypad, takes each
// badge a reader hands over, checks it into a punch, runs the outcome script and releases the
// reader; any fatal condition leaves it out of service.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "core/badges.h"
#include "readers/cardreader.h"
#include "core/thgroup.h"
#include "core/timb.h"
#include "vireo/core/sem.h"

class CConfigFile;

// What the thread works on: start-up passes its own objects, tests their own.
struct TermParts {
    CConfigFile* config = nullptr;
    CBadges* badges = nullptr;
    CTimb* timb = nullptr;
    // The access check of mode A (sets the punch's mode to 'T' or 'R' and the reason); empty
    // when there are no access-control tables.
    std::function<void(const BadgeRecord& badge, TimbRecord& punch, const char* pin)> access;
};

// The on-line check of a punch with the host: connected tells whether the host link is up,
// check asks the host about the punch (the result goes into TIMBONLINE). Either empty: no
// on-line check, TIMBONLINE stays -1.
void SetOnlineCheck(std::function<bool()> connected, std::function<int(TimbRecord&)> check);

class CThreadTerm : public CThreadTermGroup, public CBadgeTarget {
public:
    static constexpr int kMaxBadgeLen = CardReader::kMaxBadgeLen;
    // Additional text of a punch: shorter than this.
    static constexpr int kMaxInfo = 32;
    static constexpr int kFatalBeepHz = 880;
    static constexpr int kFatalBeepMs = 300;
    static constexpr int kFatalGapMs = 200;
    static constexpr int kFatalSilenceMs = 60000;

    explicit CThreadTerm(const TermParts& parts);
    ~CThreadTerm() override;

    // The reader side of a badge (in the reader's thread): 0 once acknowledged, 1 when the
    // application stopped first.
    int Deliver(CardReader* reader, const char* text) override;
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

    void SetFatal(int code);
    int GetFatal() const { return fatal_; }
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
    void Main() override;

private:
    int CheckBadge();
    void CheckModes(const std::string& mode);
    void PublishOutcome(const std::string& mode);
    void RunOnline(const std::string& mode);
    void RunRestart();
    void HandleKey(int key);
    void FatalLoop();
    void SetupStep(int key);
    // The thread group of the calling thread waits while a pause lasts; 1 on shutdown.
    static int WaitPaused();

    TermParts parts_;
    CSemaphore badgeSem_{0};
    CSemaphore ackSem_{0};
    std::atomic<int> fatal_{0};
    char badgeText_[kMaxBadgeLen] = {};
    int pending_ = 0;
    TimbRecord punch_{};
    BadgeRecord badge_{};
    // The reader whose badge is in badgeText_, from Deliver to BadgeWait.
    std::atomic<CardReader*> delivered_{nullptr};
    std::string keyPressed_;
    std::string setup_;
    int setupIndex_ = 0;
    bool redraw_ = true;
    std::function<void()> readyHook_;
};

// The terminal thread of this process (null until start-up creates it).
CThreadTerm* GetTermThread();
