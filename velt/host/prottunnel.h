// CProtTunnel: the monitor session the host drives through "*T": the monitor's output copied
// and handed to the polls in chunks, and the host's keys gathered into command lines.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vireo/core/base.h"
#include "vireo/core/sem.h"

class CProtTunnel : public CBase {
public:
    // Bytes per "*TD" answer: their hexadecimal text fits a 512-byte host buffer.
    static constexpr size_t kChunk = 200;
    static constexpr int kWriteWaitMs = 20000;
    static constexpr size_t kLineMax = 255;

    CProtTunnel();
    // A writer still waiting is let go.
    ~CProtTunnel() override;

    // Open or close; either way output of the old session is dropped and its writer let go.
    void SetOpen(bool on);
    bool IsOpen() const { return open_; }
    // Opens a session for owner (who opened it: "" when the link cannot tell hosts apart);
    // the session's number, never used before.
    uint64_t Open(const std::string& owner);
    // True while open for a session that owner opened.
    bool IsOwner(const std::string& owner);

    // The monitor's output, copied: 0 once the polls carried all of it or its session closed,
    // -1 when the tunnel is closed or the host did not take it within waitMs (what waits is
    // then withdrawn).
    int Write(const void* buffer, int length, int waitMs = kWriteWaitMs);
    // Output of a console line run for the host; nobody waits for it.
    void Queue(const std::string& output);

    // The next chunk for a poll (at most kChunk bytes) and its place in the output stream;
    // false when the tunnel is closed or nothing waits.
    bool NextChunk(std::string& chunk, uint64_t& at);
    // The chunk taken at at has gone out: it leaves the queue and its writers are let go. A
    // chunk of a session closed meanwhile changes nothing.
    void Delivered(uint64_t at, size_t length);

    // One key of the host's: true with the line (and the session it was typed in) when it
    // ends it (carriage return, or a line feed after text); backspace and delete take back the
    // last key.
    bool Key(int byte, std::string& line, uint64_t& session);

private:
    std::atomic<bool> open_{false};
    CCriticalSection lock_;
    std::string out_;     // under lock_: output not yet carried
    uint64_t queued_ = 0; // under lock_: bytes ever queued
    uint64_t sent_ = 0;   // under lock_: bytes ever carried or dropped
    std::string line_;    // under lock_: keys of the line being typed
    uint64_t session_ = 0; // under lock_: the current session's number (moved by every change)
    std::string owner_;    // under lock_: who opened it
    CSemaphore carried_{0};
};
