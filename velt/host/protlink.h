// ProtLink: the protocol engine as the host's commands see it: frames out and in, the version
// and the host's silence. The commands depend on this, never on the engine that implements it.
#pragma once
#include <string>

class ProtLink {
public:
    // Builds the frame in the current version and writes it; 0 when it was written.
    virtual int SendFrame(int command, const void* data, int length) = 0;
    // The next command for this terminal (its letter, payload NUL-terminated); 0 when none came.
    virtual int ReceiveCommand(char* payload, int size, int* length) = 0;
    // The host's answer inside an exchange the terminal started (a punch's verdict, an on-line
    // answer): the host has the whole time of a command's reads, however short the transport's
    // slices are; 0 when none came or the thread must stop waiting (pause or shutdown).
    virtual int ReceiveAnswer(char* payload, int size, int* length) = 0;
    virtual int GetVersion() const = 0;
    // The host's "P"; versions without frames are refused.
    virtual void SwitchProtocol(int version) = 0;
    // Counts as a good frame for the host's silence (an exchange that ended without one).
    virtual void RestartSilence() = 0;
    // The on-line flag after looking at the silence; a silence that lasted cancels the pending
    // request.
    virtual bool CheckSilence() = 0;
    // Sleeps ms (the empty-answer delay).
    virtual void Pause(int ms) = 0;
    // Who sent the command being handled ("" when the link cannot tell hosts apart).
    virtual std::string PeerName() const { return std::string(); }
    // True while the link hears one configured host and drops every other sender.
    virtual bool ServesOneHost() const { return false; }

protected:
    ~ProtLink() = default;
};
