// CLineReader: cuts a byte stream into lines, for every reader of text files (import lists,
// the script file commands). One rule decides what a line is and when it is too long.
//
// A line is the bytes before a line feed; the line feed is not part of it, and the last bytes
// of a stream without one are a line as well. A line is too long when it holds more than
// maxLine characters before its line feed. What happens then is the caller's choice:
// - kSkipLong: the line is read to its end and reported once as kTooLong with no text, never
//   handed out in pieces that would read as further lines (an import file, where a piece of a
//   line could be taken for a command).
// - kSplitLong: the line comes out in pieces of maxLine characters, each a kLine, the last
//   one with whatever is left (a text command, which handles any line but only so much at a
//   time). EndedByLineFeed tells the last piece of a line from the others.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class CLineReader {
public:
    // Bytes read into buffer, 0 at the end, -1 on an error.
    using Source = std::function<long(char* buffer, size_t size)>;
    enum Result { kLine = 0, kEnd = 1, kTooLong = 2, kError = -1 };
    enum LongLines { kSkipLong, kSplitLong };

    CLineReader(Source source, size_t maxLine, LongLines rule = kSkipLong);
    // The next line without its line feed.
    Result Next(std::string& line);
    // The line Next handed out last ended at a line feed (not at the end of the stream, nor
    // at a split).
    bool EndedByLineFeed() const { return lineFeed_; }

private:
    int Fill();

    Source source_;
    size_t maxLine_;
    LongLines rule_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool lineFeed_ = false;
};
