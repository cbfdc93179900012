/*
 * Mirrors the small store in memory: the constructor loads the file once, reads are then served
 * from the image, and a change alters the image and rewrites the whole file. An alarm record is
 * filled in first and reaches the disk together with the new count, through SetByte.
 */
#include "core/eeprom.h"

#include <cstring>

#include "vireo/core/datetime.h"
#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

Eeprom::Eeprom(const char* path) : path_(path) {
    SetClass("Eeprom");
    pl::OsFile file;
    long got = 0;
    if (file.Open(path_.c_str(), pl::OsFile::kRead) == 0) got = file.Read(data_, kSize);
    // A missing file fails here too; a short one with the marker is accepted, its absent bytes
    // staying zero.
    if (got < 2 || data_[0] != 'Z' || data_[1] != 'i') {
        Format();
        return;
    }
    count_ = data_[kCountByte];
}

void Eeprom::Format() {
    LogNotice("Format eeprom");
    std::memset(data_, 0, sizeof data_);
    data_[0] = 'Z';
    data_[1] = 'i';
    count_ = 0;
    AddAlarm(kAlarmFormatted);
    Write();
}

int Eeprom::GetByte(int i) const {
    return i >= 0 && i < kSize ? data_[i] : 0;
}

int Eeprom::SetByte(int i, int value) {
    if (i < 0 || i >= kSize) return 1;
    // The image keeps the new value even when the rewrite fails, so the next successful write
    // carries it.
    data_[i] = static_cast<uint8_t>(value);
    return Write();
}

int Eeprom::AddAlarm(int code) {
    LogWarning("Alarm code %d", code);
    if (count_ >= kMaxCount) return 1;
    // There is room for 48 records, so the 49th and 50th alarms only raise the count.
    if (count_ < kStoredRecords) {
        uint8_t* record = data_ + kFirstRecord + kRecordSize * count_;
        uint32_t now = static_cast<uint32_t>(Now());
        record[0] = static_cast<uint8_t>(code);
        // High byte first, the order GetAlarm reads back: 0x01020304 becomes 1, 2, 3, 4.
        for (int b = 0; b < 4; ++b)
            record[1 + b] = static_cast<uint8_t>(now >> (24 - 8 * b));
    }
    ++count_;
    return SetByte(kCountByte, count_);
}

int Eeprom::GetAlarm(int i, int* code, int64_t* time) const {
    if (i < 0 || i >= count_ || i >= kStoredRecords) return 1;
    const uint8_t* record = data_ + kFirstRecord + kRecordSize * i;
    uint32_t t = 0;
    for (int b = 0; b < 4; ++b)
        t = (t << 8) | record[1 + b];
    if (code != nullptr) *code = record[0];
    if (time != nullptr) *time = t;
    return 0;
}

int Eeprom::ClearAlarms() {
    // Starts at byte 15, so the marker and the running flag survive.
    std::memset(data_ + kFirstRecord, 0, kSize - kFirstRecord);
    count_ = 0;
    return SetByte(kCountByte, 0);
}

int Eeprom::Write() {
    // The file stays read-only between rewrites, so nothing else writes into it by mistake.
    CSafeFile file;
    int rc = file.Open(path_.c_str(), CSafeFile::kReadOnly);
    if (rc == 0) rc = file.Write(data_, kSize);
    if (rc == 0) rc = file.Commit();
    if (rc != CSafeFile::kDone) {
        SysError(file.FailedPath());
        LogError("Write %s failed", path_.c_str());
        return 1;
    }
    return 0;
}
