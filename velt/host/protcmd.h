// CProtCmd: the host's commands: one table from command letter to handler, acting on the
// targets it was handed through the engine's link, its tunnel and its pending request.
#pragma once
#include <cstdint>
#include <string>

#include "host/protfile.h"
#include "host/prottargets.h"
#include "vireo/core/base.h"
#include "vireo/core/datetime.h"
#include "vireo/core/socket.h"

class CProtRequest;
class CProtTunnel;
class ProtLink;
struct TimbRecord;

class CProtCmd : public CBase {
public:
    static constexpr int kRecoveryGuardMs = 600000;

    CProtCmd(ProtLink& link, CProtTunnel& tunnel, CProtRequest& request);

    void Configure(const ProtSettings& settings);
    void SetTargets(ProtTargets targets);
    bool HasConsole() const { return targets_.console != nullptr; }

    // Runs the handler of one command that arrived (payload NUL-terminated, length bytes): the
    // handler's result, 0 in general. A tunnel key byte is left in tunnelByte (else -1).
    int Handle(int letter, char* payload, int length, int& tunnelByte);

    // Terminal thread: the host's verdict on punch: -1 none (or punches still waiting), 0
    // accepted, 1 refused; the punch is marked as the verdict says.
    int OnlineCheck(TimbRecord& punch);
    // Script thread: a request of type (see the command "?") answered by the host: the
    // result (-1 none, 0 negative, 1 message, 2 record list in "online.txt") and the message.
    int OnlineRequest(int type, const char* text, std::string& message);

    // A letter the host sends only as its verdict inside a punch upload ("4", "8", "w").
    static bool IsLateAnswer(int letter);

    // The file transfer under way (":" and ";").
    CProtFile& FileTransfer() { return file_; }

    // For tests: the last recovery text.
    const char* GetLastRecovery() const { return lastRecovery_; }

private:
    struct Command;
    static const Command* FindCommand(int letter);
    int AnswerPoll();
    int SendTimb(const TimbRecord& punch, int realtime);
    int SendOnline(int type, const std::string& text, std::string& message);
    int ReadRecordList(const char* first, int length, std::string& message);
    int CmdPoll(char* p, int n);
    int CmdTime(char* p, int n);
    int CmdRecovery(char* p, int n);
    int CmdProtocol(char* p, int n);
    int CmdName(char* p, int n);
    int CmdJ(char* p, int n);
    int CmdNothing(char* p, int n);
    int CmdStar(char* p, int n);
    int CmdList(char* p, int n);
    int CmdPurgeList(char* p, int n);
    int CmdVisitor(char* p, int n);
    int CmdPurgeVisitors(char* p, int n);
    int CmdTable(char* p, int n);
    int CmdClearTable(char* p, int n);
    int CmdInit(char* p, int n);
    int CmdNotInit(char* p, int n);
    int CmdXdata(char* p, int n);
    int CmdHex(char* p, int n);
    int CmdBinary(char* p, int n);
    int StarRead(const char* rest);
    int StarWrite(const char* rest);
    int StarTunnel(const char* rest);
    void TunnelKey(int byte);
    int SendTunnelOutput();
    bool AccessMode() const { return targets_.access != nullptr; }
    void Answer(int letter, const std::string& payload = std::string());
    int SendText(int letter, const char* text);

    ProtLink& link_;
    CProtTunnel& tunnel_;
    CProtRequest& request_;
    CProtFile file_;
    ProtSettings settings_;
    ProtTargets targets_;
    CTimeZone serverZone_;
    char lastRecovery_[11] = "0000000000";
    CTimer recoveryGuard_{kRecoveryGuardMs};
    CTimer emptyDelay_{100};
    int command_ = 0;     // the letter being handled
    int tunnelByte_ = -1; // the key of a "*TK" being handled
};

// The punch text of an upload, by the formats of normal and access-control mode.
struct PunchText {
    char command;
    std::string payload;
};
PunchText FormatPunch(const TimbRecord& punch, int type, bool accessMode, int badgeLen);
// The punch type digit: 3 for a real-time check, else 4, 9 or 8 by flags bits 1 and 0.
int PunchType(const TimbRecord& punch, bool realtime);
