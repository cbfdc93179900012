// The protocol engine: the codec does the wire work, this class reads and writes through the
// transport, reports what it refuses, hands each command to the table and keeps the host's
// silence.
#include "host/protbyte.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/thgroup.h"
#include "vireo/app/app.h"

static_assert(protframe::kReportWarning == kLevelWarning &&
              protframe::kReportNotice == kLevelNotice && protframe::kReportDebug == kLevelDebug);

CProtByte::CProtByte(int id, int version, const char* key)
    : codec_(version, id, key), commands_(*this, tunnel_, request_) {
    SetClass("CProtByte");
    if (!CProtFrame::IsKnownVersion(version))
        LogWarning("Unknown protocol version %d, using %d", version, codec_.GetVersion());
    if (key == nullptr || *key == '\0') LogWarning("Empty crypt key, using the default key");
    SwitchProtocol(codec_.GetConfiguredVersion());
}

// A requester or tunnel writer still waiting is let go by the members' own destructors.
CProtByte::~CProtByte() = default;

void CProtByte::Dump() {
    CBase::Dump();
    DumpField("Version", codec_.GetVersion());
    DumpField("Configured", codec_.GetConfiguredVersion());
    DumpField("Id", codec_.GetId());
    DumpField("FrameLength", static_cast<int>(codec_.GetFrameLength()));
    DumpField("Timeout", receiveTimeout_);
    DumpField("WrongId", wrongIdReported_ ? 1 : 0);
}

int CProtByte::SendFrame(int command, const void* data, int length) {
    protframe::BuildFault fault = protframe::BuildFault::kTooLong;
    const size_t built = length < 0 ? 0
                                    : codec_.Build(static_cast<uint8_t>(command), data,
                                                   static_cast<size_t>(length), &fault);
    if (built == 0) {
        LogWarning("Frame '%c' not sent: %s (len %d)", command, protframe::BuildFaultText(fault),
                   length);
        return 1;
    }
    return Write(codec_.FrameBuffer(), static_cast<int>(built));
}

int CProtByte::SendText(int command, const char* text) {
    return SendFrame(command, text, static_cast<int>(std::strlen(text)));
}

int CProtByte::SendCode(int command) {
    return SendFrame(command, "", 0);
}

int CProtByte::SendLine(const char* text) {
    if (*text == '\0') {
        LogWarning("Empty line not sent");
        return 1;
    }
    return SendText(static_cast<unsigned char>(text[0]), text + 1);
}

int CProtByte::ReceiveCommand(char* payload, int size, int* length) {
    return ReceiveFrames(payload, size, length, kReceiveReads);
}

// The thread reads in short slices so that it sees pauses and shutdowns on time; a host that
// takes longer than a slice to give its verdict must still have the time of the full reads,
// or a slow host never gets a punch confirmed and its late verdict lands outside the exchange.
int CProtByte::ReceiveAnswer(char* payload, int size, int* length) {
    const int slice = std::max(1, receiveTimeout_);
    const int slices = (kAnswerMs + slice - 1) / slice;
    for (int i = 0; i < slices; ++i) {
        if (interrupt_ && interrupt_()) {
            LogInfo("Answer wait interrupted");
            return 0;
        }
        const int letter = ReceiveFrames(payload, size, length, 1);
        if (letter != 0) return letter;
    }
    return 0;
}

int CProtByte::ReceiveFrames(char* payload, int size, int* length, int reads) {
    VASSERT(payload != nullptr && size > 0 && length != nullptr);
    // A stop ends the reads: nothing read now would be answered.
    for (int read = 0; read < reads && !IsShutdownRequested(); ++read) {
        int n = Read(codec_.FrameBuffer(), kFrameSize, receiveTimeout_);
        if (n <= 0) continue;
        if (n > kFrameSize) n = kFrameSize; // a transport never returns more than it was given
        protframe::Frame frame;
        const protframe::Check check = codec_.Verify(static_cast<size_t>(n), frame);
        if (!check.Good()) {
            Report(check);
            continue;
        }
        if (frame.id != codec_.GetId()) {
            if (!wrongIdReported_) {
                LogWarning("Configured id %d, received %d", codec_.GetId(), frame.id);
                wrongIdReported_ = true;
            }
            continue;
        }
        {
            CLock lock(silenceLock_);
            lastGood_ = CTimer::Now();
            online_ = true;
        }
        if (onlineHook_) onlineHook_();
        if (frame.length >= static_cast<size_t>(size)) {
            LogWarning("Cmd '%c' payload of %d bytes refused, room %d", frame.command,
                       static_cast<int>(frame.length), size - 1);
            continue;
        }
        std::memcpy(payload, frame.payload, frame.length);
        payload[frame.length] = '\0';
        *length = static_cast<int>(frame.length);
        ReportCommand(frame.command, payload, *length);
        return frame.command;
    }
    return 0;
}

void CProtByte::Report(const protframe::Check& check) const {
    char text[128];
    const int level = protframe::FormatCheck(check, text, sizeof text);
    if (level <= kLevelWarning) {
        badFrames_.Refuse(text);
    } else if (level == kLevelNotice) {
        LogNotice("%s", text);
    } else {
        LogDebug("%s", text);
    }
}

void CProtByte::ReportCommand(int command, const char* payload, int length) const {
    // Control bytes from the wire stay out of the log, and a configuration write, which may
    // carry a secret, shows no value.
    int shown = length;
    const char* mask = "";
    if (command == '*' && payload[0] == 'W') {
        const char* colon = std::strchr(payload, ':');
        if (colon) colon = std::strchr(colon + 1, ':');
        if (colon) {
            shown = static_cast<int>(colon + 1 - payload);
            mask = "***";
        }
    }
    char text[200];
    shown = std::min(shown, static_cast<int>(sizeof text) - 4);
    for (int i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(payload[i]);
        text[i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    std::snprintf(text + shown, sizeof text - static_cast<size_t>(shown), "%s", mask);
    LogDebug("CMD %c LEN=%d %s", command, length, text);
}

void CProtByte::SwitchProtocol(int version) {
    if (!CProtFrame::IsKnownVersion(version)) {
        LogWarning("Switch protocol to %d refused", version);
        return;
    }
    LogNotice("Switch protocol to %d", version);
    codec_.Switch(version);
    if (crypt_) crypt_(version == 5 ? 1 : 0);
}

void CProtByte::ResetProtocol() {
    const int configured = codec_.GetConfiguredVersion();
    if (codec_.GetVersion() != configured) {
        LogNotice("Reset protocol to %d", configured);
        SwitchProtocol(configured);
    }
    if (codec_.GetVersion() == 5) codec_.RestartCiphers();
}

// ---- The host's commands ---------------------------------------------------------------------

void CProtByte::Configure(const ProtSettings& settings) {
    timerOnline_ = settings.timerOnline;
    commands_.Configure(settings);
}

void CProtByte::SetTargets(ProtTargets targets) {
    crypt_ = targets.crypt;
    if (crypt_) crypt_(GetVersion() == 5 ? 1 : 0);
    commands_.SetTargets(std::move(targets));
}

void CProtByte::Pause(int ms) {
    if (ms > 0) CSys::Sleep(static_cast<uint32_t>(ms));
}

int CProtByte::Dispatch(bool paused, int& tunnelByte) {
    tunnelByte = -1;
    char payload[kCommandRoom];
    int length = 0;
    const int letter = ReceiveCommand(payload, sizeof payload, &length);
    if (letter == 0) {
        // A host that went silent leaves no session behind for whoever comes next.
        if (tunnel_.IsOpen() && !CheckSilence()) {
            tunnel_.SetOpen(false);
            LogNotice("Tunnel closed: host silent");
        }
        return 1;
    }
    if (CProtCmd::IsLateAnswer(letter)) {
        // The verdict on an exchange that is over: answering it would give the host a "5" it
        // never asked for, and the punch it names is sent again at the next poll anyway.
        LogNotice("Late answer '%c' ignored", letter);
        return 0;
    }
    if (paused) {
        SendCode('6');
        LogInfo("Polling when Paused");
        return 0;
    }
    return commands_.Handle(letter, payload, length, tunnelByte);
}

// ---- Host silence ----------------------------------------------------------------------------

void CProtByte::RestartSilence() {
    CLock lock(silenceLock_);
    lastGood_ = CTimer::Now();
}

bool CProtByte::CheckSilence() {
    {
        CLock lock(silenceLock_);
        if (!online_) return false;
        const uint32_t silent = CTimer::Now() - lastGood_.load();
        if (silent < static_cast<uint32_t>(std::max(0, timerOnline_.load()))) return true;
        online_ = false;
    }
    if (request_.Cancel("Errore di trasmissione")) LogWarning("Monitor down durante transazione");
    return false;
}
