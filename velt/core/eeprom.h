// Eeprom: the terminal's small non-volatile store, "eeprom.bin" (256 bytes): the running flag
// that tells a crash from a clean shutdown, and the alarm history.
#pragma once
#include <cstdint>
#include <string>

#include "vireo/core/base.h"

class Eeprom : public CBase {
public:
    static constexpr int kSize = 256;
    static constexpr int kRunningFlag = 2;
    static constexpr int kCountByte = 3;
    static constexpr int kFirstRecord = 15;
    static constexpr int kRecordSize = 5;
    // Records that fit in the file; the count goes on up to kMaxCount so that a full history
    // is still reported (fault 7), but later alarms are only logged.
    static constexpr int kStoredRecords = (kSize - kFirstRecord) / kRecordSize;
    static constexpr int kMaxCount = 50;

    // 2: the punch store was found damaged at start-up and rebuilt.
    enum Alarm { kAlarmFormatted = 0, kAlarmUncleanStop = 1, kAlarmTimbRebuilt = 2 };

    explicit Eeprom(const char* path = "eeprom.bin");

    int GetByte(int i) const;
    // Changes the byte and rewrites the file: 0 on success, 1 when the file could not be
    // rewritten (the old file is then still whole).
    int SetByte(int i, int value);
    // Logs the alarm and records it while the count is below kMaxCount.
    int AddAlarm(int code);
    int GetAlarmCount() const { return count_; }
    // 0 with the stored record i, 1 when there is no such stored record.
    int GetAlarm(int i, int* code, int64_t* time) const;
    // Empties the history (monitor command).
    int ClearAlarms();

private:
    // Temporary file, data synced, renamed over the old one, directory synced: a crash at any
    // point leaves the old content or the new one, whole.
    int Write();
    void Format();

    std::string path_;
    uint8_t data_[kSize] = {};
    int count_ = 0;
};
