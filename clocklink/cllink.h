// CLink: the state of one loaded library (handle table, frame and answer buffers, last
// response time, debug file, call lock) and Transact, the send-wait-repeat exchange.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "cldebug.h"

class CLink {
public:
    static constexpr int kHandles = 100;
    static constexpr size_t kFrameSize = 512;
    static constexpr int kAttempts = 10;
    static constexpr int kSendWaitMs = 1000;
    static constexpr int kAnswerWaitMs = 5000;
    static constexpr size_t kRecentPunches = 64;
    // Answer waits after which a datagram still on its way is taken to be gone.
    static constexpr int kSettleWaits = 2;

    // The one instance of the process.
    static CLink& Get();

    int Open(const char* address, int port, int id);
    int Close(int handle);

    // 0 when handle is open, else -3 (with "Invalid handle" in the debug file when report is
    // set) or -4.
    int CheckHandle(int handle, bool report);

    // Sends command (letter and payload) and waits for an answer from the entry's terminal
    // whose letter is in accept (empty: any letter); repeats up to kAttempts times. The answer
    // lands in the answer buffer: letter, payload, NUL. Returns the payload length + 1.
    int Transact(int handle, const char* command, const char* accept);
    // Sends command once without waiting for an answer; 0, or -8.
    int SendOnly(int handle, const char* command);
    // Drops what waits, sends command once and waits as ReceiveAnother does.
    int SendOnce(int handle, const char* command, const char* accept);
    // Waits one answer wait for a further answer, without sending: a letter of accept ends
    // the wait (others do not), and with newPunchOnly a punch confirmed lately does not
    // either. Its payload length + 1, 0 when none came, or -9.
    int ReceiveAnother(int handle, const char* command, const char* accept,
                       bool newPunchOnly = false);

    // Whether the answer in the answer buffer is one of the punches confirmed lately on
    // handle; Remember adds it, Forget empties the list (the terminal will send them again).
    bool IsRecentPunch(int handle) const;
    // Whether every datagram the terminal sent lately on handle has been taken: for
    // kSettleWaits answer waits no attempt went unanswered, no answer came with a refused
    // letter and no stale datagram was dropped. Only on a settled line can a copy of an
    // earlier answer not be on its way.
    bool LineSettled(int handle) const;
    void RememberPunch(int handle);
    void ForgetPunches(int handle) { table_[handle].recent.clear(); }

    // The punch taken on handle and not confirmed yet (letter and payload), empty when none:
    // the terminal waits for its verdict until the next frame it reads.
    const std::string& Taken(int handle) const { return table_[handle].taken; }
    void HoldTaken(int handle) { table_[handle].taken.assign(answer_, answerLength_ + 1); }
    void DropTaken(int handle) { table_[handle].taken.clear(); }
    // Moves the taken punch to the punches confirmed lately.
    void ConfirmTaken(int handle);

    const char* Answer() const { return answer_; }
    // Payload length of the last good answer.
    size_t AnswerLength() const { return answerLength_; }
    uint32_t Elapsed() const { return elapsed_; }
    CLinkDebug& Debug() { return debug_; }
    std::mutex& Lock() { return lock_; }

private:
    struct Entry {
        int fd = -1;
        int id = 0;
        std::deque<std::string> recent; // punches confirmed lately, newest last
        std::string taken;              // punch taken, its verdict not sent yet
        bool doubt = false;             // a datagram nobody took may be on its way
        bool timedReceive = false;      // the socket's receive wait is the answer wait
        uint32_t doubtTick = 0;         // since when
    };
    // Notes that entry's line may carry a datagram nobody will take.
    static void Doubt(Entry& entry);

    CLink();
    // Builds the frame of command for entry; its length, or 0 when it cannot be built.
    size_t BuildCommand(const Entry& entry, const char* command);
    // What one received datagram is to the command waiting for its answer.
    enum class Verdict { kTaken, kForeign, kRefused };
    // Checks the datagram in the frame buffer against entry and accept: kTaken (copied to the
    // answer buffer), kForeign (not a good frame, or another terminal's) or kRefused (this
    // terminal's answer with a letter not in accept).
    Verdict TakeAnswer(const Entry& entry, const char* command, const char* accept, long length);
    // Waits up to ms for the answer, passing over foreign datagrams.
    Verdict AwaitAnswer(const Entry& entry, const char* command, const char* accept, int ms,
                        int& error);

    std::array<Entry, kHandles> table_{};
    uint8_t frame_[kFrameSize] = {};
    char answer_[kFrameSize] = {};
    size_t answerLength_ = 0;
    uint32_t elapsed_ = 0;
    int answerWaitMs_ = kAnswerWaitMs;
    CLinkDebug debug_;
    std::mutex lock_;
};
