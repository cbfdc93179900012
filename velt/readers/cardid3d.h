// CardID3D: reader kind 5, an ID3D reader that keeps its own log of badge readings; the
// driver polls it, reads the records one by one and delivers each, sets its clock, shows
// messages and downloads menus. Its serial line is a CSlan that a network bridge may borrow.
#pragma once
#include <memory>
#include <string>

#include "readers/cardreader.h"
#include "readers/id3dframe.h"

class CSlan;
class CThreadSlanID3d;

class CardID3D : public CardReader {
public:
    static constexpr int kType = 5;
    static constexpr int kRoundMs = 1000;
    static constexpr int kLineWaitMs = 15000;
    static constexpr int kIdleMs = 500;
    static constexpr int kRetakeMs = 500;
    static constexpr int kMenuLineMs = 1000;
    static constexpr int kRetries = 5;
    // Polls between two settings of the reader's clock.
    static constexpr int kPollsPerTime = 1000;
    // Records left from before the reader came on line that are read and dropped at most.
    static constexpr int kMaxStale = 4096;

    // serial: the reader's line (null: the registry's port PORTn).
    CardID3D(int number, const TermContext& context, CSerial* serial = nullptr);
    ~CardID3D() override;

    void BadgeMsg(int t, const char* s1, const char* s2) override;
    // Downloads a menu file (size bytes, the rest of a shorter file as zeros) when the line is
    // free within a second: 0 when the frame went out, 1 otherwise.
    int SendMenu(const char* file, size_t size);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    // Sends a frame and reads its answer: 0 with the answer, 1 when none came.
    int Exchange(const std::vector<uint8_t>& request, id3d::Frame& answer);
    int Exchange(uint8_t command, const std::vector<uint8_t>& data, id3d::Frame& answer);
    // -1 no answer, 1 records waiting, 0 none.
    int Poll();
    int ReadLog(id3d::Frame& record);
    void SendTime();
    // The polling rounds while on line; returns when the reader went off line.
    void OnLine();
    // Takes the line within ms, parking while a pause lasts: 0 when held.
    int TakeLine(int ms);
    void ReleaseLine();

    CSerial* given_;
    std::unique_ptr<CSlan> slan_;
    std::unique_ptr<CThreadSlanID3d> bridge_;
    std::unique_ptr<CardPortSource> source_;
    bool holding_ = false;
    int polls_ = 0;
};
