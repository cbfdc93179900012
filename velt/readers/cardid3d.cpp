/*
 * Runs one polling reader on a serial line shared with a bridge thread and with menu downloads.
 * Loop takes the line, empties the log left from offline time, sets the clock and stays in OnLine
 * until polling or log reading fails, the line cannot be retaken or the application stops.
 * Requests built here go through Exchange, which expects the line to be held already; the menu
 * download acquires the line and writes its frame itself. holding_ records whether the reader's
 * own rounds hold the line, so that ReleaseLine can be called on each way out.
 */
#include "readers/cardid3d.h"

#include <algorithm>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "readers/slan.h"
#include "vireo/core/datetime.h"
#include "vireo/net/serial.h"
#include "vireo/platform/plfile.h"

CardID3D::CardID3D(int number, const TermContext& context, CSerial* serial)
    : CardReader(number, context), given_(serial) {
    SetClass("CardID3D");
}

CardID3D::~CardID3D() {
    WaitEnd();
}

int CardID3D::Setup() {
    NameThread("CardID3D");
    slan_ = std::make_unique<CSlan>(port_, SlanSettingsFromConfig(config_), given_);
    // A missing port does not stop the set-up: Exchange then returns 1 at once, so polls fail and
    // the reader stays offline.
    if (slan_->GetSerial() == nullptr)
        LogError("Reader # %d: serial port %d not installed", number_, port_);
    source_ = std::make_unique<CardPortSource>(slan_->GetSerial());
    bridge_ = std::make_unique<CThreadSlanID3d>(*slan_);
    return 0;
}

void CardID3D::Begin() {
    bridge_->Resume();
}

void CardID3D::Cleanup() {
    ReleaseLine();
    // The bridge gives the line back and ends before the line object goes.
    if (bridge_) bridge_->Stop();
}

int CardID3D::TakeLine(int ms) {
    // The wait is cut into tries of at most 100 ms, so 500 ms gives five, and a pause or stop is
    // noticed between them. Time parked in CheckPause is not counted. A stop returns 1 like a
    // time-out, so callers that care ask Stopping().
    for (int left = ms; left > 0; left -= 100) {
        CheckPause();
        if (Stopping()) return 1;
        if (slan_->Acquire(std::min(left, 100)) == 0) {
            holding_ = true;
            return 0;
        }
    }
    return 1;
}

void CardID3D::ReleaseLine() {
    // OnLine may return with the line already given back, and Loop then calls this again; the flag
    // keeps the line from being released twice.
    if (!holding_) return;
    holding_ = false;
    slan_->Release();
}

int CardID3D::Exchange(const std::vector<uint8_t>& request, id3d::Frame& answer) {
    CSerial* serial = slan_->GetSerial();
    if (serial == nullptr) return 1;
    // A late answer to an earlier request would be taken for this one's.
    serial->FlushInput();
    serial->Write(request.data(), static_cast<int>(request.size()), id3d::kFrameMs);
    switch (id3d::ReadFrame(*source_, answer)) {
    case id3d::ReadResult::kOk:
        return 0;
    case id3d::ReadResult::kBadCrc:
        LogNotice("Frame %02X with a wrong CRC refused", answer.Command());
        return 1;
    case id3d::ReadResult::kTooLong:
        LogNotice("Frame %02X of %d bytes refused", answer.Command(),
                  static_cast<int>(answer.Length()));
        return 1;
    case id3d::ReadResult::kNone:
        break;
    }
    return 1;
}

int CardID3D::Exchange(uint8_t command, const std::vector<uint8_t>& data, id3d::Frame& answer) {
    return Exchange(id3d::BuildFrame(command, data.data(), data.size()), answer);
}

int CardID3D::Poll() {
    // The count before the increment is compared: after a reset, counts 0 to 1000 let 1001 polls
    // pass and the next one sends the time first. SendTime sets the count back to 0.
    if (polls_++ > kPollsPerTime) SendTime();
    id3d::Frame answer;
    if (Exchange(id3d::kPoll, {}, answer) != 0) return -1;
    return id3d::RecordsWaiting(answer) ? 1 : 0;
}

int CardID3D::ReadLog(id3d::Frame& record) {
    return Exchange(id3d::kLog, {}, record) == 0 ? 0 : -1;
}

void CardID3D::SendTime() {
    BrokenTime now;
    GetLocalNow(&now);
    id3d::Frame answer;
    // The answer is read but not judged, and the count restarts either way, so a lost setting
    // waits for the next turn.
    Exchange(id3d::kTime, id3d::TimeData(now), answer);
    polls_ = 0;
    LogInfo("SendTime");
}

void CardID3D::BadgeMsg(int t, const char* s1, const char* s2) {
    const char* first = s1 != nullptr ? s1 : "";
    const char* second = s2 != nullptr ? s2 : "";
    LogInfo("Msg Timeout %d S1 = %s, S2 = %s", t, first, second);
    // The reader thread waits in the hand-over for this badge's script, holding the line.
    if (!slan_) return;
    id3d::Frame answer;
    Exchange(id3d::kMessage, id3d::MessageData(t, first, second), answer);
}

int CardID3D::SendMenu(const char* file, size_t size) {
    LogNotice("Send menu %s", file);
    // slan_ is null until Setup has run. The line is acquired directly and holding_ left alone,
    // since that flag stands for the reader's own rounds.
    if (!slan_ || slan_->Acquire(kMenuLineMs) != 0) {
        LogNotice("Send menu %s: the line is busy", file);
        return 1;
    }
    int result = 1;
    vireo::platform::OsFile in;
    if (in.Open(file, vireo::platform::OsFile::kRead) != 0) {
        SysError(file);
    } else {
        // The buffer has its full size from the start, so a 300-byte file sent with size 512 is
        // read in steps of 128, 128 and 44 and followed by 212 zeros.
        std::vector<uint8_t> menu(size, 0);
        size_t got = 0;
        while (got < size) {
            const long n = in.Read(menu.data() + got, std::min<size_t>(128, size - got));
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        in.Close();
        if (CSerial* serial = slan_->GetSerial()) {
            serial->FlushInput();
            const std::vector<uint8_t> frame = id3d::BuildMenuFrame(menu.data(), menu.size());
            result = serial->Write(frame.data(), static_cast<int>(frame.size()), id3d::kFrameMs);
        }
    }
    id3d::Frame answer;
    id3d::ReadFrame(*source_, answer);
    slan_->Release();
    LogNotice("Invio menu terminato, con successo (forse)");
    return result == 0 ? 0 : 1;
}

int CardID3D::Loop() {
    if (Wait(kRoundMs) != 0) return 1;
    if (TakeLine(kLineWaitMs) != 0) {
        if (!Stopping()) LogInfo("Line held by the network bridge or a menu download");
        return 0;
    }
    int answer = Poll();
    // The cap keeps a reader that goes on reporting records from holding the loop here. A failed
    // ReadLog needs no check, because the poll after it shows whether the reader still answers.
    for (int stale = 0; answer == 1 && stale < kMaxStale && !Stopping(); ++stale) {
        id3d::Frame record;
        ReadLog(record);
        answer = Poll();
    }
    if (answer == -1) {
        ReleaseLine();
        SetOnline(false);
        return 0;
    }
    LogNotice("Online");
    SetOnline(true);
    SendTime();
    OnLine();
    ReleaseLine();
    LogNotice("Fuori linea");
    SetOnline(false);
    return 0;
}

void CardID3D::OnLine() {
    while (!Stopping()) {
        int answer = Poll();
        // Counting from 1 makes five polls in all, the first one included.
        for (int retry = 1; answer == -1 && retry < kRetries && !Stopping(); ++retry) {
            LogNotice("Retry Polling");
            answer = Poll();
        }
        if (answer == -1) {
            LogNotice("Retry Polling");
            return;
        }
        // With nothing to read, the line is free for 500 ms so that the bridge or a menu download
        // can take it. If it is not back within kRetakeMs, the reader goes offline and Loop starts
        // over.
        if (answer == 0) {
            ReleaseLine();
            if (Wait(kIdleMs) != 0) return;
            if (TakeLine(kRetakeMs) != 0) {
                LogInfo("Line taken by the network bridge or a menu download");
                return;
            }
            continue;
        }
        id3d::Frame record;
        int read = ReadLog(record);
        for (int retry = 1; read != 0 && retry < kRetries; ++retry) {
            LogNotice("ReadLog retry");
            read = ReadLog(record);
        }
        if (read != 0) {
            LogNotice("ReadLog retry");
            LogNotice("Error readlog");
            return;
        }
        std::string code, info;
        if (!id3d::ParseRecord(record, code, info)) continue;
        // Set before the hand-over, so that the variable already belongs to this record while its
        // badge is processed.
        if (gVars != nullptr) gVars->Set("ID3DINFO", info);
        if (Deliver(("<" + code).c_str()) != 0) return;
    }
}
