// CProtRequest: the one on-line request that waits for the host's next poll (a real-time punch
// check or a script's question), handed from its requester to the protocol thread and back.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/timb.h"
#include "vireo/core/base.h"
#include "vireo/core/sem.h"

class CProtRequest : public CBase {
public:
    // Type of the real-time check of a punch; other types are the letters of the host's "?".
    static constexpr int kCheck = 1;

    // What the protocol thread takes to carry out.
    struct Taken {
        uint32_t generation = 0;
        int type = 0;
        std::string text;
        TimbRecord punch{};
        std::string message; // the answer's message until the host gives one
    };

    CProtRequest();
    // A requester still waiting is let go, as after a transmission error.
    ~CProtRequest() override;

    // Places a request: its generation (never 0), or 0 when another one is still under way.
    uint32_t Begin(int type, const char* text, const TimbRecord* punch);
    // Waits for the completion of generation: true with its result and message. At the end of
    // timeoutMs (-1: no end) a request still waiting for its poll is withdrawn and the answer is
    // false. watch runs every 100 ms of the wait (the engine looks at the host's silence).
    bool Await(uint32_t generation, int timeoutMs, int& result, std::string& message,
               const std::function<void()>& watch = nullptr);

    // Protocol thread: takes the waiting request, if any, to carry it out.
    bool Take(Taken& taken);
    // The result of the generation that was taken; only its own requester ever reads it.
    void Complete(uint32_t generation, int result, const std::string& message);
    // A request still waiting for its poll fails with message: true when there was one.
    bool Cancel(const std::string& message);

    // The generation of the last request placed (0 before the first).
    uint32_t GetGeneration();

private:
    CCriticalSection lock_;
    CSemaphore done_{0};
    // All under lock_.
    bool pending_ = false; // waits for the next poll
    bool busy_ = false;    // taken by the protocol thread
    uint32_t generation_ = 0;
    uint32_t completed_ = 0; // generation of the last finished request
    uint32_t next_ = 0;
    int type_ = 0;
    std::string text_;
    TimbRecord punch_{};
    int result_ = -1;
    std::string message_;
};
