// The access-control tables and badge records come from the host: whatever their bytes, the
// check must read only inside them and end with the punch allowed (reason 0) or refused with
// one of its reasons, and a table must keep exactly the records it accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/tca.h"
#include "core/timb.h"

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// Bytes taken from the front of the input; zeros once it runs out.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
    std::string Text(size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>(Byte());
        return s;
    }
    void Bytes(void* out, size_t n) {
        for (size_t i = 0; i < n; ++i)
            static_cast<uint8_t*>(out)[i] = Byte();
    }

private:
    const uint8_t* data_;
    size_t size_;
};

struct World {
    World() {
        // The files live in memory, so the syncs of every write cost little.
        dir = "/dev/shm/tcafuzz-" + std::to_string(std::random_device{}());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config = std::make_unique<CConfigFileTerm>((dir + "/config.ini").c_str());
        tca = std::make_unique<CTca>(*config, dir);
    }
    ~World() {
        tca.reset();
        config.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<CConfigFileTerm> config;
    std::unique_ptr<CTca> tca;
};

bool KnownReason(int reason) {
    return (reason >= kTcaUnknown && reason <= kTcaNoBand) || reason == kTcaPin;
}

// A record of the table's size: the text starts with a record number from the input (mostly
// 01..99, sometimes anything) and keeps its bytes, a zero read as a space.
std::string TableRecord(Input& in, int size) {
    std::string text = in.Text(size);
    for (char& c : text)
        if (c == '\0') c = ' ';
    const uint8_t pick = in.Byte();
    if (pick < 200) {
        text[0] = static_cast<char>('0' + (pick % 100) / 10);
        text[1] = static_cast<char>('0' + pick % 10);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    CTca& tca = *world.tca;
    Input in(data, size);

    const uint8_t modeBits = in.Byte();
    std::string mode = "A";
    if (modeBits & 1) mode += 'P';
    if (modeBits & 2) mode += 'V';
    world.config->SetString("TERM", "MODE", mode.c_str());
    world.config->SetInt("TERM", "ID", in.Byte() % 100);

    for (int t = 0; t < CTca::kTableCount; ++t) {
        CTCAFile& table = tca.GetTable(static_cast<CTca::Table>(t));
        const std::string text = TableRecord(in, CTca::kTableSizes[t]);
        std::string before;
        const int n = CTCAFile::Field(text, 0, 2);
        const bool inRange = n >= 1 && n <= CTCAFile::kRecords;
        if (inRange) table.GetRecord(n, before);
        const bool stored = table.WriteRecord(text.c_str()) == 0;
        // A text with a zero inside is shorter than the record and must be refused.
        Require(!stored || inRange);
        if (inRange) {
            std::string after;
            Require(table.GetRecord(n, after));
            Require(after == (stored ? text : before));
        }
    }

    BadgeRecord badge{};
    badge.type = (in.Byte() & 1) ? 'E' : 'U';
    const std::string code = std::to_string(in.Byte() % 8);
    std::strncpy(badge.code, code.c_str(), BadgeRecord::kCodeMax);
    badge.version = static_cast<char>('0' + in.Byte() % 10);

    const std::string key = tca.Employees().MakeKey(badge.code);
    auto* employee = static_cast<TcaEmployee*>(tca.Employees().NewObject());
    in.Bytes(employee, sizeof *employee);
    std::memcpy(employee->code, key.data(), key.size());
    if (tca.Employees().Put(employee, 1) != 0) tca.Employees().FreeObject(employee);
    auto* visitor = static_cast<TcaVisitor*>(tca.Visitors().NewObject());
    in.Bytes(visitor, sizeof *visitor);
    std::memcpy(visitor->code, key.data(), key.size());
    if (tca.Visitors().Put(visitor, 1) != 0) tca.Visitors().FreeObject(visitor);

    TimbRecord punch;
    CTimb::EmptyRecord(punch);
    in.Bytes(punch.dateTime, sizeof punch.dateTime);
    punch.direction = static_cast<char>(in.Byte());
    const std::string pin = in.Text(in.Byte() % 8);

    tca.Validate(badge, punch, (modeBits & 4) ? pin.c_str() : nullptr);
    Require(punch.mode == 'T' || punch.mode == 'R');
    Require((punch.mode == 'T') == (punch.reason == 0));
    Require(punch.mode == 'T' || KnownReason(punch.reason));
    return 0;
}
