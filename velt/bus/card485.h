// Card485: a reader station on the RS485 bus as a reader of the terminal (kind 4). It brings
// its station on line, keeps its firmware current, sets its clock, delivers its badges and
// hands its keys and light requests to the station's script.
#pragma once
#include <string>

#include "readers/cardreader.h"

class CRS485Device;
class CRS485Line;

class Card485 : public CardReader {
public:
    static constexpr int kCycleMs = 50;
    static constexpr uint32_t kFirstRetryMs = 5000;
    static constexpr uint32_t kReadyRetryMs = 60000;
    static constexpr uint32_t kMaxRetryMs = 150000;
    static constexpr int kPacketMs = 1000;
    static constexpr int kAnswerMs = 3000;
    static constexpr size_t kKeySize = 31;
    // Where the firmware checksum starts; the station keeps what the terminal computed.
    static constexpr uint32_t kFirmwareSeed = 0x52533438;
    // The station's display while its firmware is replaced.
    static constexpr const char* kWaitMessage = "K8200     Attesa         Download    ";
    static constexpr const char* kPleaseWait = "K8210    Attendere   ";

    // The station is the low byte of READER:PORTn, its kind the low byte of READER:CODEn.
    Card485(int number, const TermContext& context, CRS485Line& line);
    ~Card485() override;

    // The lights run the station's script labels.
    void BadgeRed(int value) override;
    void BadgeYellow(int value) override;
    void BadgeGreen(int value) override;
    void BadgeIgnored() override;

    // Runs label of the station's script, one station script at a time: its result.
    int RunLabel(const char* label);
    // 0 when the station runs the current firmware (or got it now), else 1.
    int CheckFirmware();

    bool IsReady() const { return ready_; }
    int GetAddress() const { return address_; }
    int GetKind() const { return kind_; }
    const std::string& GetScript() const { return script_; }

    // "rd<address>.<ext>" when it exists, else "drd<kind>.<ext>".
    static std::string StationFile(int address, int kind, const char* ext);
    // XOR of every whole little-endian 32-bit word of content into the seed.
    static uint32_t FirmwareSum(const std::string& content);
    // The checksum a station reports: up to 8 hexadecimal digits from offset 7 of its answer.
    static bool SavedSum(const std::string& answer, uint32_t& sum);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    void TryOnline();
    void Serve();
    void Take(const std::string& packet);

    CRS485Line& line_;
    CRS485Device* device_ = nullptr;
    int address_;
    int kind_;
    std::string script_;
    // The reader thread's own state; the lights only read ready_.
    std::atomic<bool> ready_{false};
    bool keyPending_ = false;
    std::string key_;
    bool attemptNow_ = true;
    CTimer keyTimer_;
    CTimer retry_{kFirstRetryMs};
};
