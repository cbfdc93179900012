// CHeadSmart: a smart-card coupler on a serial port, spoken to in hexadecimal-coded requests,
// which powers cards and passes card commands to them. CardSmart: the reader that reads each
// card's code (and, for reader code 0, its punch area, written back after every punch).
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "readers/cardreader.h"
#include "vireo/core/base.h"

class CSerial;

class CHeadSmart : public CBase {
public:
    using Bytes = std::vector<uint8_t>;
    using Area = std::array<uint8_t, 128>;
    using ReadCode = std::array<uint8_t, 8>;

    static constexpr int kCharWriteMs = 1000;
    static constexpr int kCharReadMs = 100;
    static constexpr int kAnswerMs = 5000;
    static constexpr uint8_t kStart = 0x60;
    static constexpr uint8_t kEnd = 0x03;
    static constexpr uint8_t kNoCard = 0xFB;

    // readCode: VERIFY of kind-1 cards; writeCode: the 8 digits of kind-2 cards' VERIFY.
    CHeadSmart(CSerial* port, const ReadCode& readCode, const std::string& writeCode);

    // Sets the line and reads the coupler's description (a second time after setting the
    // line again). 0 with the description.
    int Init(std::string& description);
    // -1 the coupler does not answer; 0 no card; 1 a card is present (its kind is kept).
    int CardState();
    void PowerDown();
    // The card's badge text ("E..." when it cannot be read). With area non-null (reader code
    // 0) the punch area is read as well: areaRead tells whether it came.
    std::string ReadCard(Area* area, bool& areaRead);
    // Writes the punch area back to the card: 0 when the card took it.
    int WriteArea(Area& area);
    int GetKind() const { return kind_; }
    // Asked between the characters of an answer (an answer without a coupler takes seconds):
    // true gives up, the application stops. The reader parks there during a pause; by
    // default only the stop is seen.
    void SetStepCheck(std::function<bool()> check) { stepCheck_ = std::move(check); }

    // One request: the command code and its data as logical bytes; 0 with the answer's L bytes
    // (status first).
    int Exchange(const Bytes& body, Bytes& answer);
    // The characters of a request: 0x60, L, body, XOR, as upper-case hexadecimal, then 0x03.
    static std::string BuildRequest(const Bytes& body);
    // One answer from source: 0 with its L bytes (status first); 1 (logged) on a time-out,
    // L of 0 or a wrong final byte, or when stop (by default the application's stop) says so
    // while the answer is awaited.
    static int ReadAnswer(CardByteSource& source, Bytes& answer,
                          const std::function<bool()>& stop = {});
    // The card kind from the answer to power-up (status first): 1, 2, or 0 when unknown.
    static int KindOf(const Bytes& answer);
    // The badge text of a kind-1 punch area: '>' and the low nibbles of its code bytes.
    static std::string Kind1Code(const Area& area);
    // The badge text of a kind-2 answer to READ BINARY of 8 bytes (status first).
    static std::string Kind2Code(const Bytes& answer);

private:
    int Select(uint8_t cls, const Bytes& apdu);
    std::string ReadKind1(Area* area, bool& areaRead);
    std::string ReadKind2(Area* area, bool& areaRead);

    CSerial* port_;
    CardPortSource source_;
    ReadCode readCode_;
    std::string writeCode_;
    int kind_ = 0;
    std::function<bool()> stepCheck_;
};

class CardSmart : public CardReader {
public:
    static constexpr int kCycleMs = 100;
    static constexpr const char* kCardFile = "timbcard.txt";
    // The VERIFY codes when the reader's settings PAn (16 hexadecimal digits) and PBn (8 decimal
    // digits) do not give them.
    static const CHeadSmart::ReadCode kDefaultReadCode;
    static constexpr const char* kDefaultWriteCode = "12345678";

    CardSmart(int number, const TermContext& context);
    ~CardSmart() override;

    void TimbWritten(const TimbRecord& punch) override;

    // Punch area of a card: adds a punch (day, month, year, hour, minute; exit or entry) to the
    // day record of its date, else a free one, else the oldest; a full day drops its oldest.
    static void AddPunch(CHeadSmart::Area& area, int day, int month, int year, int hour, int minute,
                         bool exit);
    // The lines of "timbcard.txt": each punch of the area, oldest day first.
    static std::string AreaLines(const CHeadSmart::Area& area);
    // The settings' codes: 0 when text holds them, 1 (the caller keeps the default) otherwise.
    static int ParseReadCode(const std::string& text, CHeadSmart::ReadCode& code);
    static bool IsWriteCode(const std::string& text);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;

private:
    void ReadPresentCard(std::string& text);
    void SaveCardFile() const;

    std::unique_ptr<CHeadSmart> coupler_;
    CHeadSmart::Area area_{};
    bool areaValid_ = false;
    std::string cardText_;
};
