/*
 * Tests CLineReader, which cuts a stream delivered by a read callback into lines of limited
 * length. ReadAll feeds it a string in chunks of a chosen size and collects each result with its
 * text and its line feed flag until the end or an error. The expected lists must be the same for
 * every chunk size, since where a read happens to stop must not show in the lines. An overlong
 * line is either skipped and reported once, or handed out in pieces, depending on the rule.
 */
#include "vireo/core/linereader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Got {
    int result;
    std::string line;
    bool lineFeed;
    bool operator==(const Got&) const = default;
};

// Lets gtest print a readable value when two lists of results differ.
std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{" << g.result << ", \"" << g.line << "\", " << g.lineFeed << "}";
}

// Every line of text, read chunk bytes at a time so lines cross the reads.
std::vector<Got> ReadAll(const std::string& text, size_t maxLine, CLineReader::LongLines rule,
                         size_t chunk) {
    size_t pos = 0;
    CLineReader reader(
        [&](char* buffer, size_t size) -> long {
            // A read gives the least of the chunk, the reader's room and the text left. Once the
            // text is used up this is 0, which tells the reader that the stream has ended.
            const size_t n = std::min({chunk, size, text.size() - pos});
            text.copy(buffer, n, pos);
            pos += n;
            return static_cast<long>(n);
        },
        maxLine, rule);
    std::vector<Got> got;
    std::string line;
    for (CLineReader::Result r; (r = reader.Next(line)) != CLineReader::kEnd;) {
        got.push_back({r, line, reader.EndedByLineFeed()});
        // An error is recorded before the loop stops, whereas kEnd is never recorded. The bound of
        // 100 keeps a reader that never reaches its end from hanging the test.
        if (r == CLineReader::kError || got.size() > 100) break;
    }
    return got;
}

constexpr int kLine = CLineReader::kLine;
constexpr int kTooLong = CLineReader::kTooLong;

TEST(LineReader, TheLimitCountsTheCharactersBeforeTheLineFeed) {
    // Five characters fit a limit of five, whatever the reads; six do not.
    const std::string text = "abcde\nabcdef\n\nlast";
    // Chunks of 1 to 3 split the five-character line over several reads, 7 takes in its line feed
    // and the start of the next line, and 64 delivers the whole text at once.
    for (size_t chunk : {1, 2, 3, 7, 64}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(ReadAll(text, 5, CLineReader::kSkipLong, chunk),
                  (std::vector<Got>{{kLine, "abcde", true},
                                    {kTooLong, "", true},
                                    {kLine, "", true},
                                    {kLine, "last", false}}));
        // The six-character line becomes "abcde" without a line feed and "f" with one, so the flag
        // tells a caller where the original line really ended.
        EXPECT_EQ(ReadAll(text, 5, CLineReader::kSplitLong, chunk),
                  (std::vector<Got>{{kLine, "abcde", true},
                                    {kLine, "abcde", false},
                                    {kLine, "f", true},
                                    {kLine, "", true},
                                    {kLine, "last", false}}));
    }
}

TEST(LineReader, ALongLineIsSplitIntoFullPiecesOrSkippedOnce) {
    // With a limit of 4, twelve characters make exactly three pieces. The line feed belongs to the
    // third, so no empty piece follows it. The ten at the end make 4, 4 and 2, none ended by a
    // line feed.
    const std::string text = std::string(12, 'x') + "\nok\n" + std::string(10, 'y');
    EXPECT_EQ(ReadAll(text, 4, CLineReader::kSplitLong, 5),
              (std::vector<Got>{{kLine, "xxxx", false},
                                {kLine, "xxxx", false},
                                {kLine, "xxxx", true},
                                {kLine, "ok", true},
                                {kLine, "yyyy", false},
                                {kLine, "yyyy", false},
                                {kLine, "yy", false}}));
    // Skipping leaves the line text empty. The flag still tells whether the long line ended in a
    // line feed or with the stream.
    EXPECT_EQ(ReadAll(text, 4, CLineReader::kSkipLong, 5),
              (std::vector<Got>{{kTooLong, "", true}, {kLine, "ok", true}, {kTooLong, "", false}}));
}

TEST(LineReader, EmptyStreamAndReadErrors) {
    EXPECT_TRUE(ReadAll("", 10, CLineReader::kSkipLong, 4).empty());
    // The first read delivers a whole line and the start of another, and the second fails. The
    // pending "b" is not handed out as a line; the caller gets kError instead.
    int calls = 0;
    CLineReader reader(
        [&](char* buffer, size_t) -> long {
            if (++calls == 1) {
                buffer[0] = 'a';
                buffer[1] = '\n';
                buffer[2] = 'b';
                return 3;
            }
            return -1;
        },
        10);
    std::string line;
    EXPECT_EQ(reader.Next(line), CLineReader::kLine);
    EXPECT_EQ(line, "a");
    EXPECT_EQ(reader.Next(line), CLineReader::kError);
}

} // namespace
