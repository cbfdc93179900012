/*
 * Polls a serial coupler for smart cards, turns each card into a badge text and, for reader code
 * 0, keeps the card's 128-byte punch area up to date. CardState powers the card and records its
 * kind, on which ReadCard and WriteArea depend, so it has to run before them. Coupler commands all
 * pass through Exchange, which frames the request and checks the answer. ReadPresentCard fills
 * area_ before the badge is delivered; TimbWritten then adds punches to it and writes it to the
 * card and the text file, as long as areaValid_ says it belongs to the card now present.
 */
#include "readers/thcardsm.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/timb.h"
#include "vireo/app/app.h"
#include "vireo/core/debug.h"
#include "vireo/core/safefile.h"
#include "vireo/net/serial.h"

namespace {

// Coupler commands (the first logical byte of a request).
constexpr uint8_t kDescribe = 0x22;
constexpr uint8_t kPowerUp = 0x6E;
constexpr uint8_t kPowerDown = 0x4D;
constexpr uint8_t kPrepare = 0x12;
// Kind-1 cards need a different command for each direction: this one carries selections, codes and
// writes, the next one reads. Kind 2 uses a single command for both.
constexpr uint8_t kKind1Send = 0xDA;
constexpr uint8_t kKind1Read = 0xDB;
constexpr uint8_t kKind2 = 0x15;

// Answer sizes: status, data, the card's two status bytes.
constexpr size_t kAreaAnswer = 1 + 128 + 2;
// The two sizes give 131 and 11 bytes; the readers compare with them, so a short answer is refused
// before its data is copied.
constexpr size_t kCodeAnswer = 1 + 8 + 2;

// Day records of the punch area.
constexpr int kFirstDay = 16;
constexpr int kDaySize = 16;
// Seven records of 16 bytes from offset 16 end exactly at byte 128, the size of the area, so none
// of these three values can grow alone.
constexpr int kDays = 7;
// A record has two date bytes, one state byte and two bytes per punch: 3 + 6 * 2 = 15 of its 16
// bytes.
constexpr int kPunchesPerDay = 6;
// Set in a record's third byte, whose low four bits count the punches: 0x13 is a day in use with
// three.
constexpr uint8_t kInUse = 0x10;

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One logical byte (two hexadecimal characters, each within 100 ms): 0, 1 on a time-out,
// 2 for characters that are not hexadecimal digits.
int GetLogical(CardByteSource& source, uint8_t& value) {
    uint8_t c[2];
    for (uint8_t& ch : c)
        if (source.Get(ch, CHeadSmart::kCharReadMs) != 0) return 1;
    // Both characters are consumed before either is judged, so a bad pair is skipped whole.
    const int high = HexValue(c[0]);
    const int low = HexValue(c[1]);
    if (high < 0 || low < 0) return 2;
    value = static_cast<uint8_t>(high * 16 + low);
    return 0;
}

CHeadSmart::Bytes Concat(std::initializer_list<uint8_t> head, const uint8_t* tail = nullptr,
                         size_t size = 0) {
    CHeadSmart::Bytes out(head);
    if (tail != nullptr) out.insert(out.end(), tail, tail + size);
    return out;
}

// The year stands in the highest bits, then month and day, so keys compare as dates: 15 March 2024
// is 50, 111 and gives 12911; 15 August 2024 is 51, 15 and gives 13071.
int DayKey(const uint8_t* day) {
    return day[0] * 256 + day[1];
}

} // namespace

// ---------------------------------------------------------------------------------------------

CHeadSmart::CHeadSmart(CSerial* port, const ReadCode& readCode, const std::string& writeCode)
    : port_(port), source_(port), readCode_(readCode), writeCode_(writeCode) {
    SetClass("CHeadSmart");
}

// The body {0x4D} becomes 60 01 4D with check 60 ^ 01 ^ 4D = 2C, sent as the characters "60014D2C"
// and one raw 0x03.
std::string CHeadSmart::BuildRequest(const Bytes& body) {
    Bytes logical;
    logical.push_back(kStart);
    // L is one byte, so the body may not exceed 255 bytes; Exchange refuses longer ones
    // beforehand.
    logical.push_back(static_cast<uint8_t>(body.size()));
    logical.insert(logical.end(), body.begin(), body.end());
    logical.push_back(cardframe::Xor(logical.data(), logical.size()));
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : logical) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    out += static_cast<char>(kEnd);
    return out;
}

int CHeadSmart::ReadAnswer(CardByteSource& source, Bytes& answer,
                           const std::function<bool()>& stop) {
    answer.clear();
    const uint32_t start = CSys::GetTickCount();
    uint8_t byte = 0;
    // Skips whatever precedes the start byte. A silent 100 ms or a bad pair just leads to another
    // try, until the overall time is up; the stop is asked in this loop, and afterwards the
    // character time-out alone bounds the wait.
    for (;;) {
        if (stop ? stop() : IsShutdownRequested() != 0) return 1;
        // The unsigned difference stays right when the tick counter wraps round to zero.
        if (static_cast<int>(CSys::GetTickCount() - start) >= kAnswerMs || source.Exhausted()) {
            cardframe::Log(kLevelNotice, "Timedout");
            return 1;
        }
        if (GetLogical(source, byte) == 0 && byte == kStart) break;
    }
    uint8_t length = 0;
    // Refusing a length of 0 guarantees a status byte in every successful answer; callers read
    // answer[0] without testing the size.
    if (GetLogical(source, length) != 0 || length == 0) return 1;
    for (int i = 0; i < length; ++i) {
        if (GetLogical(source, byte) != 0) return 1;
        answer.push_back(byte);
    }
    // The coupler sends the XOR of the logical bytes, so a byte changed on the line (which
    // could turn one card's code into another's) is caught here.
    uint8_t check = 0;
    if (GetLogical(source, check) != 0) return 1;
    // The end is a single raw character, not a hexadecimal pair, hence the direct read.
    if (source.Get(byte, kCharReadMs) != 0 || byte != kEnd) {
        cardframe::Log(kLevelNotice, "Coupler answer without its end");
        return 1;
    }
    // The check also covers the start and length bytes, which are not kept in the answer, so they
    // are put back in front.
    Bytes logical = Concat({kStart, length}, answer.data(), answer.size());
    const uint8_t computed = cardframe::Xor(logical.data(), logical.size());
    if (computed != check) {
        cardframe::Log(kLevelNotice, "Coupler answer check %02x, %02x expected", check, computed);
        return 1;
    }
    return 0;
}

// A result of 0 means that a well-formed answer came, not that the command succeeded: the status
// in answer[0] is left to the caller.
int CHeadSmart::Exchange(const Bytes& body, Bytes& answer) {
    if (body.empty() || body.size() > 255) return 1;
    const std::string request = BuildRequest(body);
    if (stepCheck_ && stepCheck_()) return 1;
    if (port_ == nullptr) {
        // Without a port, the wait keeps callers that try again at once from spinning.
        CSys::Sleep(kCharWriteMs);
        return 1;
    }
    // Leftover characters of an earlier answer could be taken for the start of this one or shift
    // the pairing of its digits.
    port_->FlushInput();
    for (char c : request)
        if (port_->WriteByte(static_cast<uint8_t>(c), kCharWriteMs) != 0) return 1;
    return ReadAnswer(source_, answer, stepCheck_);
}

int CHeadSmart::Init(std::string& description) {
    Bytes answer;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (port_ != nullptr) port_->SetParams(9600, 'N', 8, 1);
        if (Exchange({kDescribe, 0x05, 0x3F, 0xF0, 0x10}, answer) == 0) {
            // The status byte is left out of the description; the size is at least 1 here, so the
            // subtraction cannot wrap.
            description = cardframe::Printable(answer.data() + 1, answer.size() - 1);
            return 0;
        }
    }
    return 1;
}

int CHeadSmart::KindOf(const Bytes& answer) {
    // The sixth byte of the answer to reset, which follows the status.
    if (answer.size() < 7) return 0;
    if (answer[6] == 0x11) return 1;
    if (answer[6] == 0x18) return 2;
    return 0;
}

int CHeadSmart::CardState() {
    Bytes answer;
    if (Exchange({kPowerUp, 0x00, 0x00, 0x00}, answer) != 0) return -1;
    // The no-card status is itself non-zero, so it must be tested before the general failure
    // below.
    if (answer[0] == kNoCard) return 0;
    if (answer[0] != 0) return -1;
    std::string line;
    char part[32];
    std::snprintf(part, sizeof part, "ATR = %02d ", static_cast<int>(answer.size()));
    line += part;
    for (size_t i = 0; i < answer.size(); ++i) {
        std::snprintf(part, sizeof part, "(%02d) %02X ", static_cast<int>(i), answer[i]);
        line += part;
    }
    LogInfo("%s", line.c_str());
    // The kind is set here alone and stays until the next card powers up.
    kind_ = KindOf(answer);
    // For kind 2 the first power-up serves to learn the kind; the card is then powered down and
    // prepared again. The answers are ignored, since a card that is not ready makes the selections
    // in ReadKind2 fail.
    if (kind_ == 2) {
        PowerDown();
        Bytes ignored;
        Exchange({kPrepare, 0x11}, ignored);
        Exchange({kPrepare, 0xF1, 0x11, 0x11, 0xFF}, ignored);
    }
    return 1;
}

void CHeadSmart::PowerDown() {
    Bytes ignored;
    Exchange({kPowerDown}, ignored);
}

std::string CHeadSmart::Kind1Code(const Area& area) {
    // The first byte counts the code bytes after it; the limit of 127 keeps a bad count inside the
    // area. With 03 31 32 35 the nibbles taken are 1, 2 and 5.
    const size_t n = std::min<size_t>(area[0], area.size() - 1);
    std::string text = ">";
    for (size_t i = 1; i <= n; ++i)
        text += cardframe::NibbleChar(area[i] & 15);
    return text;
}

std::string CHeadSmart::Kind2Code(const Bytes& answer) {
    std::string text = ">";
    for (size_t i = 1; i < answer.size() && i <= 8; ++i) {
        // The code ends at the first byte that is a space, a control character or above 127: 'A',
        // '7', 0x20 gives ">A7".
        if (answer[i] < 33 || answer[i] > 127) break;
        text += static_cast<char>(answer[i]);
    }
    return text;
}

// The selections and the VERIFY must precede the read in this order. Their answers are not
// examined; the outcome rests on the read.
std::string CHeadSmart::ReadKind1(Area* area, bool& areaRead) {
    Bytes answer;
    Exchange({kKind1Send, 0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, answer);
    Exchange({kKind1Send, 0x00, 0xA4, 0x01, 0x00, 0x02, 0x3F, 0x12}, answer);
    Exchange(Concat({kKind1Send, 0x00, 0x20, 0x00, 0x00, 0x08}, readCode_.data(), readCode_.size()),
             answer);
    Exchange({kKind1Send, 0x00, 0xA4, 0x02, 0x00, 0x02, 0xC0, 0x21}, answer);
    if (Exchange({kKind1Read, 0x00, 0xB0, 0x00, 0x00, 0x80}, answer) != 0) return "E000";
    // Adding 100 keeps coupler statuses apart from the fixed codes E000 and E001: status 5 gives
    // "E105".
    if (answer[0] != 0) return "E" + std::to_string(answer[0] + 100);
    if (answer.size() != kAreaAnswer) return "E000";
    Area read{};
    // Takes the 128 data bytes, leaving out the leading status and the two trailing card bytes.
    std::copy(answer.begin() + 1, answer.begin() + 129, read.begin());
    if (area != nullptr) {
        *area = read;
        areaRead = true;
    }
    return Kind1Code(read);
}

int CHeadSmart::Select(uint8_t cls, const Bytes& apdu) {
    Bytes body{cls};
    body.insert(body.end(), apdu.begin(), apdu.end());
    Bytes answer;
    // The status is looked at only after a successful exchange, when the answer is sure to hold
    // one.
    return Exchange(body, answer) != 0 || answer[0] != 0 ? 1 : 0;
}

std::string CHeadSmart::ReadKind2(Area* area, bool& areaRead) {
    static const uint8_t kPath[][2] = {{0x3F, 0x00}, {0x12, 0x00}, {0x01, 0x0A}, {0x00, 0x02}};
    // Each selection starts from the file chosen before it, so the path is walked in order and the
    // first refusal ends it.
    for (const auto& file : kPath)
        if (Select(kKind2, {0x00, 0xA4, 0x00, 0x0C, 0x02, file[0], file[1]}) != 0) return "E0002";
    Bytes answer;
    if (Exchange({kKind2, 0x00, 0xB0, 0x00, 0x00, 0x08}, answer) != 0 ||
        answer.size() != kCodeAnswer)
        return "E0002";
    const std::string text = Kind2Code(answer);
    if (area == nullptr) return text;
    // The area lies in another file. If it cannot be read, areaRead stays false and the badge text
    // is still returned.
    if (Select(kKind2, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x03}) == 0 &&
        Exchange({kKind2, 0x00, 0xB0, 0x00, 0x00, 0x80}, answer) == 0 && answer[0] == 0 &&
        answer.size() == kAreaAnswer) {
        std::copy(answer.begin() + 1, answer.begin() + 129, area->begin());
        areaRead = true;
    }
    return text;
}

std::string CHeadSmart::ReadCard(Area* area, bool& areaRead) {
    // Cleared first, so that every failing path, the unknown kind included, reports no area.
    areaRead = false;
    if (kind_ == 1) return ReadKind1(area, areaRead);
    if (kind_ == 2) return ReadKind2(area, areaRead);
    LogNotice("Unknown smart card (read %d)", kind_);
    return "E001";
}

int CHeadSmart::WriteArea(Area& area) {
    Bytes answer;
    if (kind_ == 1) {
        // Leaves out the first 16 bytes, where the code begins, and writes the day records alone:
        // 0x70 is 112, or 128 - 16.
        const Bytes body =
            Concat({kKind1Send, 0x00, 0xD6, 0x00, 0x04, 0x70}, area.data() + 16, area.size() - 16);
        return Exchange(body, answer) != 0 || answer[0] != 0 ? 1 : 0;
    }
    if (kind_ == 2) {
        if (Select(kKind2, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x00, 0x03}) != 0) return 1;
        // The digits go out as characters, and the fixed length 0x08 relies on a write code of
        // exactly 8, which Setup ensures.
        Bytes verify{kKind2, 0x00, 0x20, 0x00, 0x91, 0x08};
        verify.insert(verify.end(), writeCode_.begin(), writeCode_.end());
        if (Exchange(verify, answer) != 0 || answer[0] != 0) return 1;
        // Marks the caller's area as well as the card; ReadPresentCard treats a kind-2 area
        // without this mark as empty.
        area[0] = 'h';
        area[1] = 'h';
        const Bytes body = Concat({kKind2, 0x00, 0xD6, 0x00, 0x00, 0x80}, area.data(), area.size());
        return Exchange(body, answer) != 0 || answer[0] != 0 ? 1 : 0;
    }
    LogNotice("Unknown smart card (Write %d)", kind_);
    return 1;
}

// ---------------------------------------------------------------------------------------------

const CHeadSmart::ReadCode CardSmart::kDefaultReadCode = {0x12, 0x34, 0x56, 0x78,
                                                          0x9A, 0xBC, 0xDE, 0xF0};

CardSmart::CardSmart(int number, const TermContext& context) : CardReader(number, context) {
    SetClass("CardSmart");
}

CardSmart::~CardSmart() {
    // The wait belongs in this destructor: later, coupler_ and the overrides of this class would
    // be gone while the reader's thread might still use them.
    WaitEnd();
}

int CardSmart::ParseReadCode(const std::string& text, CHeadSmart::ReadCode& code) {
    if (text.size() != code.size() * 2) return 1;
    // Filled apart from the result, so a bad digit halfway leaves code as it was; Setup relies on
    // this to keep its default.
    CHeadSmart::ReadCode parsed{};
    for (size_t i = 0; i < code.size(); ++i) {
        const int high = HexValue(static_cast<uint8_t>(text[2 * i]));
        const int low = HexValue(static_cast<uint8_t>(text[2 * i + 1]));
        if (high < 0 || low < 0) return 1;
        parsed[i] = static_cast<uint8_t>(high * 16 + low);
    }
    code = parsed;
    return 0;
}

bool CardSmart::IsWriteCode(const std::string& text) {
    return text.size() == 8 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void CardSmart::AddPunch(CHeadSmart::Area& area, int day, int month, int year, int hour, int minute,
                         bool exit) {
    // The month's high bit shares this byte with the year and its low three bits share the next
    // with the day: 15 August 2024 gives 25 * 2 + 1 = 51 and 0 * 32 + 15 = 15.
    const uint8_t b0 = static_cast<uint8_t>((year - 1999) * 2 + (month >= 8 ? 1 : 0));
    const uint8_t b1 = static_cast<uint8_t>((month & 7) * 32 + day);
    uint8_t* chosen = nullptr;
    uint8_t* freeDay = nullptr;
    uint8_t* oldest = nullptr;
    for (int d = 0; d < kDays; ++d) {
        uint8_t* rec = area.data() + kFirstDay + d * kDaySize;
        if ((rec[2] & kInUse) == 0) {
            if (freeDay == nullptr) freeDay = rec;
            continue;
        }
        if (rec[0] == b0 && rec[1] == b1) chosen = rec;
        if (oldest == nullptr || DayKey(rec) < DayKey(oldest)) oldest = rec;
    }
    if (chosen == nullptr) {
        // One of the two is set: each of the seven records is either free or a candidate for the
        // oldest. Clearing it removes the punches of the day it replaces.
        chosen = freeDay != nullptr ? freeDay : oldest;
        std::memset(chosen, 0, kDaySize);
        chosen[0] = b0;
        chosen[1] = b1;
        chosen[2] = kInUse;
    }
    // The count comes from the card and could be as high as 15; the limit keeps the writes below
    // inside the record.
    int count = std::min(chosen[2] & 0x0F, kPunchesPerDay);
    if (count == kPunchesPerDay) {
        // Moves punches two to six down over the first, 10 bytes in overlapping ranges, which
        // memmove allows.
        std::memmove(chosen + 3, chosen + 5, 2 * (kPunchesPerDay - 1));
        --count;
    }
    // The minute is split over both bytes: an exit at 17:45 gives 17 * 8 + 5 = 141 and 5 * 32 + 1
    // = 161.
    chosen[3 + 2 * count] = static_cast<uint8_t>(hour * 8 + (minute >> 3));
    chosen[4 + 2 * count] = static_cast<uint8_t>((minute & 7) * 32 + (exit ? 1 : 0));
    // The count is at most 6 here, so the sum cannot disturb the in-use bit.
    chosen[2] = static_cast<uint8_t>(kInUse + count + 1);
}

std::string CardSmart::AreaLines(const CHeadSmart::Area& area) {
    std::vector<const uint8_t*> days;
    for (int d = 0; d < kDays; ++d) {
        const uint8_t* rec = area.data() + kFirstDay + d * kDaySize;
        if (rec[2] & kInUse) days.push_back(rec);
    }
    // Records are reused in any order, so their place in the area says nothing about their date.
    std::stable_sort(days.begin(), days.end(),
                     [](const uint8_t* a, const uint8_t* b) { return DayKey(a) < DayKey(b); });
    std::string out;
    for (const uint8_t* rec : days) {
        // Undoes the packing of AddPunch: 51 and 15 give 51 / 2 + 1999 = 2024, month 1 * 8 + 0 = 8
        // and day 15.
        const int year = rec[0] / 2 + 1999;
        const int month = (rec[0] & 1) * 8 + (rec[1] >> 5);
        const int day = rec[1] & 31;
        const int count = std::min(rec[2] & 0x0F, kPunchesPerDay);
        for (int p = 0; p < count; ++p) {
            const uint8_t a = rec[3 + 2 * p];
            const uint8_t b = rec[4 + 2 * p];
            char line[64];
            std::snprintf(line, sizeof line, "%02d/%02d/%04d  %02d:%02d %s\n", day, month, year,
                          a >> 3, (a & 7) * 8 + (b >> 5), (b & 1) ? "Uscita" : "Entrata");
            out += line;
        }
    }
    return out;
}

void CardSmart::SaveCardFile() const {
    const std::string text = AreaLines(area_);
    CSafeFile file;
    int rc = file.Open(kCardFile);
    // Each step runs only if the one before gave 0, so the first failure reaches the test below;
    // it is reported but not passed to the caller.
    if (rc == 0) rc = file.Write(text);
    if (rc == 0) rc = file.Commit();
    if (rc != CSafeFile::kDone) SysError(file.FailedPath());
}

void CardSmart::ReadPresentCard(std::string& text) {
    bool areaRead = false;
    text = coupler_->ReadCard(code_ == 0 ? &area_ : nullptr, areaRead);
    // Stays false until a complete area has been read and, if need be, formatted, so a punch
    // cannot be added to the previous card's data.
    areaValid_ = false;
    if (!areaRead) return;
    if (coupler_->GetKind() == 2 && (area_[0] != 'h' || area_[1] != 'h')) {
        // A card never written by a terminal: it starts empty and is written by the next punch.
        LogNotice("Card format");
        area_.fill(0);
        area_[0] = 'h';
        area_[1] = 'h';
    }
    areaValid_ = true;
    SaveCardFile();
}

void CardSmart::TimbWritten(const TimbRecord& punch) {
    if (code_ != 0 || !areaValid_ || punch.mode != 'V') return;
    if (punch.direction != 'E' && punch.direction != 'U') return;
    // Reads a number at a fixed place, counting a non-digit as 0: "202403151745" gives year 2024,
    // month 3, day 15, 17:45.
    auto field = [&punch](int from, int size) {
        int value = 0;
        for (int i = from; i < from + size; ++i)
            value = value * 10 + (punch.dateTime[i] >= '0' && punch.dateTime[i] <= '9'
                                      ? punch.dateTime[i] - '0'
                                      : 0);
        return value;
    };
    // The punch enters area_ before the write, so after a failed write it still reaches the file
    // and goes out with the next punch on this card.
    AddPunch(area_, field(6, 2), field(4, 2), field(0, 4), field(8, 2), field(10, 2),
             punch.direction == 'U');
    if (coupler_->WriteArea(area_) != 0)
        LogNotice("Error dump timb (%s)", cardframe::Printable(cardText_).c_str());
    SaveCardFile();
}

int CardSmart::Setup() {
    NameThread("CardSmart");
    OpenPort();
    CHeadSmart::ReadCode readCode = kDefaultReadCode;
    // An empty setting keeps the default silently; the warning is for text that was given but is
    // unusable.
    if (ParseReadCode(Param("PA"), readCode) != 0 && !Param("PA").empty())
        LogWarning("Reader # %d: PA%d is not 16 hexadecimal digits, built-in read code used",
                   number_, number_);
    std::string writeCode = Param("PB");
    if (!IsWriteCode(writeCode)) {
        if (!writeCode.empty())
            LogWarning("Reader # %d: PB%d is not 8 digits, built-in write code used", number_,
                       number_);
        writeCode = kDefaultWriteCode;
    }
    coupler_ = std::make_unique<CHeadSmart>(serial_, readCode, writeCode);
    // Without a coupler its start-up waits seconds for each answer: this reader follows a
    // pause meanwhile (a punch written back from the terminal thread never parks it).
    coupler_->SetStepCheck([this] { return cardframe::PausePoint(*this); });
    return 0;
}

void CardSmart::Begin() {
    std::string description;
    // A failure is not final: Loop calls Init again whenever the coupler does not answer.
    if (coupler_->Init(description) == 0)
        LogNotice("Reader : %s", description.c_str());
    else
        LogError("Error initializing smart card");
}

int CardSmart::Loop() {
    if (Wait(kCycleMs) != 0) return 1;
    const int state = coupler_->CardState();
    if (state < 0) {
        SetOnline(false);
        std::string description;
        if (coupler_->Init(description) == 0) LogNotice("Reader : %s", description.c_str());
        return 0;
    }
    SetOnline(true);
    if (state == 0) return 0;
    // An "E..." text is delivered just like a code.
    ReadPresentCard(cardText_);
    if (Deliver(cardText_.c_str()) != 0) return 1;
    // The card stays in the field until it is taken away: it is read once.
    while (Wait(kCycleMs) == 0 && coupler_->CardState() == 1) {
    }
    coupler_->PowerDown();
    // From here a late punch is no longer written, as the next card may belong to someone else.
    areaValid_ = false;
    return 0;
}
