/*
 * Writes received bytes to a trace file until the limit is reached or a write fails. Append does
 * nothing unless Open has opened the file.
 */
#include "services/telcap.h"

#include <algorithm>

using vireo::platform::OsFile;

int CTelnetCapture::Open(const char* path, long limit) {
    file_.Close();
    limit_ = limit;
    written_ = 0;
    if (limit <= 0) return 0;
    // Each start keeps only this run's bytes; the file is a trace, not terminal state.
    if (file_.Open(path, OsFile::kWrite | OsFile::kCreate) != 0 || file_.Truncate(0) != 0) {
        file_.Close();
        return 1;
    }
    return 0;
}

void CTelnetCapture::Append(const uint8_t* data, size_t length) {
    if (!file_.IsOpen()) return;
    // written_ never passes limit_, so the difference is not negative. With a limit of 100 and 90
    // written, a 20-byte block gives its first 10.
    const size_t room = static_cast<size_t>(limit_ - written_);
    const size_t take = std::min(length, room);
    if (take == 0) return;
    if (file_.Write(data, take) != static_cast<long>(take)) {
        // A failed or short write ends the capture; later calls return at the first test.
        file_.Close();
        return;
    }
    written_ += static_cast<long>(take);
}
