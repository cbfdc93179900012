/*
 * Cuts the blocks delivered by a source function into lines without their LF. Next copies from the
 * buffer, calls Fill when it is used up and joins lines that span blocks. A line over the limit is
 * split into pieces or skipped whole, as the rule says.
 */
#include "vireo/core/linereader.h"

#include <cstring>

// A limit of 0 becomes 1, since splitting into empty pieces would never advance.
CLineReader::CLineReader(Source source, size_t maxLine, LongLines rule)
    : source_(std::move(source)), maxLine_(maxLine > 0 ? maxLine : 1), rule_(rule),
      buffer_(64 * 1024) {}

int CLineReader::Fill() {
    const long n = source_(buffer_.data(), buffer_.size());
    if (n < 0) return -1;
    pos_ = 0;
    end_ = static_cast<size_t>(n);
    return n > 0 ? 1 : 0;
}

CLineReader::Result CLineReader::Next(std::string& line) {
    line.clear();
    lineFeed_ = false;
    bool tooLong = false;
    bool any = false;
    for (;;) {
        if (pos_ == end_) {
            if (eof_) break;
            const int r = Fill();
            if (r < 0) return kError;
            if (r == 0) {
                eof_ = true;
                break;
            }
        }
        const char* start = buffer_.data() + pos_;
        const size_t avail = end_ - pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', avail));
        const size_t take = nl != nullptr ? static_cast<size_t>(nl - start) : avail;
        any = true;
        if (!tooLong && line.size() + take > maxLine_) {
            if (rule_ == kSplitLong) {
                // The piece is full; the rest of the line stays for the next call.
                const size_t room = maxLine_ - line.size();
                line.append(start, room);
                pos_ += room;
                return kLine;
            }
            tooLong = true;
            line.clear();
        }
        if (!tooLong) line.append(start, take);
        pos_ += take + (nl != nullptr ? 1 : 0);
        if (nl != nullptr) {
            lineFeed_ = true;
            break;
        }
    }
    // any separates the end of input from an empty line, and a last line without LF still counts.
    if (!any) return kEnd;
    return tooLong ? kTooLong : kLine;
}
