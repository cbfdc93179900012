/*
 * Checks a tunnel that carries output to a polling host and gathers the host's keys into lines.
 * Output enters through Queue, or through Write, which blocks until its bytes are delivered;
 * NextChunk shows the front of it, and only Delivered, given the position and size of that chunk,
 * removes it. SetOpen begins or ends a session and drops both waiting output and a half-typed
 * line. The test body plays the polls, with a second thread where a writer has to block.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "host/prottunnel.h"
#include "logcapture.h"

namespace {

class ProtTunnelTest : public ::testing::Test {
protected:
    ProtTunnelTest() { cap.Log().SetNamePrefix(0); }
    // What the polls would carry, chunk by chunk, until nothing waits.
    std::vector<std::string> Drain() {
        std::vector<std::string> chunks;
        std::string chunk;
        uint64_t at = 0;
        // The limit of 100 chunks ends the loop even if Delivered failed to move the output on.
        while (chunks.size() < 100 && tunnel.NextChunk(chunk, at)) {
            chunks.push_back(chunk);
            tunnel.Delivered(at, chunk.size());
        }
        return chunks;
    }
    // The line a run of keys ends, or "-" when none.
    std::string Type(const std::string& keys) {
        // The "-" tells "no line ended" from an empty line; when several lines end, the last one
        // is returned.
        std::string line = "-";
        for (unsigned char c : keys) {
            std::string out;
            uint64_t session = 0;
            if (tunnel.Key(c, out, session)) line = out;
        }
        return line;
    }

    LogCapture cap{kLevelVerbose};
    CProtTunnel tunnel;
};

TEST_F(ProtTunnelTest, AClosedTunnelTakesNoOutputAndGivesNoChunk) {
    EXPECT_FALSE(tunnel.IsOpen());
    EXPECT_EQ(tunnel.Write("abc", 3), -1);
    std::string chunk;
    uint64_t at = 0;
    EXPECT_FALSE(tunnel.NextChunk(chunk, at));
    EXPECT_EQ(tunnel.Write("", 0), 0) << "nothing to write is done at once";
}

TEST_F(ProtTunnelTest, OutputGoesOutInChunksOfTwoHundredBytes) {
    tunnel.SetOpen(true);
    std::string output;
    // 450 bytes make 200 + 200 + 50. As 200 is not a multiple of 26, the chunks start with
    // different letters (A, S, K), so a swapped or repeated chunk would show.
    for (int i = 0; i < 450; ++i)
        output += static_cast<char>('A' + i % 26);
    tunnel.Queue(output);
    const std::vector<std::string> chunks = Drain();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), CProtTunnel::kChunk);
    EXPECT_EQ(chunks[1].size(), CProtTunnel::kChunk);
    EXPECT_EQ(chunks[2].size(), 50u);
    EXPECT_EQ(chunks[0] + chunks[1] + chunks[2], output);
}

TEST_F(ProtTunnelTest, AChunkStaysUntilItWasDelivered) {
    tunnel.SetOpen(true);
    tunnel.Queue("hello");
    std::string chunk, again;
    uint64_t at = 0, atAgain = 0;
    ASSERT_TRUE(tunnel.NextChunk(chunk, at));
    ASSERT_TRUE(tunnel.NextChunk(again, atAgain)) << "an answer that failed is sent again";
    EXPECT_EQ(again, "hello");
    // The same position comes back too, so either copy can be confirmed with one Delivered.
    EXPECT_EQ(atAgain, at);
    tunnel.Delivered(at, chunk.size());
    EXPECT_FALSE(tunnel.NextChunk(chunk, at));
}

TEST_F(ProtTunnelTest, AWriterIsLetGoOnceThePollsCarriedItsBytes) {
    tunnel.SetOpen(true);
    int result = -2;
    // The 0xFF byte checks that values above 127 pass through unchanged.
    std::thread writer([&] { result = tunnel.Write("\xFFz", 2); });
    std::string chunk;
    uint64_t at = 0;
    // The writer may not have queued its bytes yet, so the poll is repeated for up to about two
    // seconds.
    for (int i = 0; i < 2000 && !tunnel.NextChunk(chunk, at); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(chunk, "\xFFz");
    tunnel.Delivered(at, chunk.size());
    // The result is a plain int written by the other thread; only after the join may it be read.
    writer.join();
    EXPECT_EQ(result, 0);
}

TEST_F(ProtTunnelTest, AWriterTheHostIgnoresIsWithdrawnWithItsBytes) {
    tunnel.SetOpen(true);
    // Nobody polls, so the 50 ms limit given here runs out and the write fails.
    EXPECT_EQ(tunnel.Write("unread", 6, 50), -1);
    bool logged = false;
    for (const std::string& line : cap.Messages())
        logged = logged || line.find("Timeout Monitor Write") != std::string::npos;
    EXPECT_TRUE(logged);
    std::string chunk;
    uint64_t at = 0;
    // Bytes whose writer was told of a failure must not reach the host later.
    EXPECT_FALSE(tunnel.NextChunk(chunk, at));
}

TEST_F(ProtTunnelTest, ClosingLetsTheWriterGoAndDropsItsOutput) {
    tunnel.SetOpen(true);
    // Starts at a value other than 0 and -1, so the 0 checked below must come from Write.
    int result = 1;
    std::thread writer([&] { result = tunnel.Write("pending", 7); });
    std::string chunk;
    uint64_t at = 0;
    // Seeing the chunk proves that Write has queued it. If the tunnel closed before that, Write
    // would find it closed and return -1.
    for (int i = 0; i < 2000 && !tunnel.NextChunk(chunk, at); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tunnel.SetOpen(false);
    writer.join();
    EXPECT_EQ(result, 0) << "its session is over: nothing waits for the host any more";
    tunnel.SetOpen(true);
    EXPECT_FALSE(tunnel.NextChunk(chunk, at));
}

TEST_F(ProtTunnelTest, AChunkOfAClosedSessionNeverEatsTheNextSessionsOutput) {
    tunnel.SetOpen(true);
    tunnel.Queue("old");
    std::string chunk;
    uint64_t at = 0;
    ASSERT_TRUE(tunnel.NextChunk(chunk, at));
    tunnel.SetOpen(false); // the monitor closes while the answer goes out
    tunnel.SetOpen(true);
    tunnel.Queue("new");
    // "old" and "new" are both three bytes long, so if positions started again with each session,
    // this late confirmation would remove "new".
    tunnel.Delivered(at, chunk.size());
    EXPECT_EQ(Drain(), std::vector<std::string>{"new"});
}

TEST_F(ProtTunnelTest, KeysMakeALine) {
    // The tunnel was never opened in this test: keys are gathered into lines all the same. Each
    // finished line leaves the buffer empty for the next check.
    EXPECT_EQ(Type("ls\r"), "ls");
    EXPECT_EQ(Type("lx\bs\r"), "ls") << "backspace";
    EXPECT_EQ(Type("lx\x7Fs\n"), "ls") << "delete, and a line feed after text";
    EXPECT_EQ(Type("\n"), "-") << "the line feed of a CR LF pair ends nothing";
    EXPECT_EQ(Type("\r"), "") << "an empty line runs as such";
    EXPECT_EQ(Type("\b\bab\r"), "ab") << "backspace on an empty line";
    // Keys beyond kLineMax are ignored, and the carriage return still ends the line.
    EXPECT_EQ(Type(std::string(300, 'k') + "\r"), std::string(CProtTunnel::kLineMax, 'k'));
}

TEST_F(ProtTunnelTest, OpeningOrClosingDropsAHalfTypedLine) {
    EXPECT_EQ(Type("half"), "-");
    tunnel.SetOpen(true);
    // If the earlier keys had been kept, this would give "halfok".
    EXPECT_EQ(Type("ok\r"), "ok");
}

} // namespace
