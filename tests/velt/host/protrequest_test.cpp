/*
 * Checks how one request at a time is handed from a requester, which calls Begin and then Await,
 * to a protocol thread, which calls Take and then Complete. The generation number that Begin
 * returns ties these calls together, so that an answer reaches only the request it was made for.
 * Complete and Cancel may come before Await, which is why both sides can be played on a single
 * thread, except where a requester must block until another thread answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/protrequest.h"
#include "logcapture.h"

namespace {

class ProtRequestTest : public ::testing::Test {
protected:
    ProtRequestTest() { cap.Log().SetNamePrefix(0); }
    bool Logged(const std::string& text) {
        // A match anywhere in a line is enough, so a test need not spell out the rest of it.
        for (const std::string& line : cap.Messages())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Waits until the requester's generation is taken by the "protocol thread" (the test).
    CProtRequest::Taken TakeSoon() {
        CProtRequest::Taken taken;
        // About two seconds of polling at one millisecond a turn; if no request turns up, the
        // caller gets the default-constructed value.
        for (int i = 0; i < 2000 && !request.Take(taken); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return taken;
    }

    // Declared before the request, so the capture is set up first and destroyed last.
    LogCapture cap{kLevelVerbose};
    CProtRequest request;
};

TEST_F(ProtRequestTest, OneRequestAtATimeEachWithANewGeneration) {
    EXPECT_EQ(request.GetGeneration(), 0u);
    const uint32_t g1 = request.Begin('Q', "ABC", nullptr);
    EXPECT_NE(g1, 0u);
    EXPECT_EQ(request.GetGeneration(), g1);
    // The refusal leaves the pending request untouched: Take below still yields "ABC".
    EXPECT_EQ(request.Begin('Q', "DEF", nullptr), 0u) << "the first one still waits";
    EXPECT_TRUE(Logged("On-line request refused: another one is pending"));
    CProtRequest::Taken taken;
    ASSERT_TRUE(request.Take(taken));
    EXPECT_EQ(taken.generation, g1);
    EXPECT_EQ(taken.type, 'Q');
    EXPECT_EQ(taken.text, "ABC");
    // A taken request already carries the communication error text before any answer exists.
    EXPECT_EQ(taken.message, "Errore di comunicazione");
    EXPECT_FALSE(request.Take(taken)) << "taken once only";
    EXPECT_EQ(request.Begin('Q', "DEF", nullptr), 0u) << "still under way while taken";
    // The answer is kept until it is collected, so the Await below finds it at once even with a
    // limit of 0.
    request.Complete(g1, 1, "fine");
    // No completion in this test reports -2, so a value that is still -2 shows that Await wrote
    // nothing.
    int result = -2;
    std::string message;
    EXPECT_TRUE(request.Await(g1, 0, result, message));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(message, "fine");
    // Collecting the answer frees the place: the same call returned 0 while the first request was
    // under way.
    const uint32_t g2 = request.Begin('Q', "DEF", nullptr);
    EXPECT_NE(g2, 0u);
    EXPECT_NE(g2, g1);
}

TEST_F(ProtRequestTest, ThePunchOfACheckTravelsWithIt) {
    TimbRecord punch;
    CTimb::EmptyRecord(punch);
    punch.code[0] = '7';
    punch.direction = 'U';
    // The null text must arrive as an empty string, not as a null pointer.
    const uint32_t g = request.Begin(CProtRequest::kCheck, nullptr, &punch);
    CProtRequest::Taken taken;
    ASSERT_TRUE(request.Take(taken));
    EXPECT_EQ(taken.generation, g);
    EXPECT_EQ(taken.type, CProtRequest::kCheck);
    EXPECT_EQ(taken.text, "");
    EXPECT_EQ(taken.punch.code[0], '7');
    EXPECT_EQ(taken.punch.direction, 'U');
}

TEST_F(ProtRequestTest, ARequestNobodyTookIsWithdrawnAtTheEndOfItsWait) {
    const uint32_t g = request.Begin('Q', "x", nullptr);
    int result = -2;
    std::string message;
    EXPECT_FALSE(request.Await(g, 30, result, message));
    EXPECT_EQ(result, -2) << "nothing is reported for a withdrawn request";
    CProtRequest::Taken taken;
    EXPECT_FALSE(request.Take(taken)) << "the next poll finds nothing to carry out";
    // Withdrawal also frees the place, otherwise this Begin would be refused.
    EXPECT_NE(request.Begin('Q', "y", nullptr), 0u);
}

TEST_F(ProtRequestTest, ALateCompletionNeverAnswersTheNextRequest) {
    // The first request is taken, but its requester gives up before the host answers.
    const uint32_t g1 = request.Begin('Q', "first", nullptr);
    CProtRequest::Taken taken;
    ASSERT_TRUE(request.Take(taken));
    int result = -2;
    std::string message;
    // The request is already in the host's hands, so giving up cannot stop the Complete that
    // follows.
    EXPECT_FALSE(request.Await(g1, 20, result, message));
    request.Complete(taken.generation, 1, "late answer");
    // The next requester waits for its own generation only.
    const uint32_t g2 = request.Begin('Q', "second", nullptr);
    ASSERT_NE(g2, 0u);
    // Nobody takes this request, so the 150 ms run out. Had the late answer been kept for whoever
    // waits next, Await would return true with result 1.
    EXPECT_FALSE(request.Await(g2, 150, result, message));
    EXPECT_EQ(result, -2);
    EXPECT_NE(message, "late answer");
    // Its own completion, from another thread, is what it gets.
    const uint32_t g3 = request.Begin('Q', "third", nullptr);
    std::thread host([&] {
        const CProtRequest::Taken t = TakeSoon();
        request.Complete(t.generation, 0, "own answer");
    });
    // The limit of 5 seconds is longer than the two seconds or so TakeSoon may spend polling.
    EXPECT_TRUE(request.Await(g3, 5000, result, message));
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(message, "own answer");
}

TEST_F(ProtRequestTest, CancelFailsOnlyARequestThatStillWaitsForItsPoll) {
    EXPECT_FALSE(request.Cancel("Errore di trasmissione")) << "nothing to cancel";
    const uint32_t g1 = request.Begin('Q', "x", nullptr);
    EXPECT_TRUE(request.Cancel("Errore di trasmissione"));
    int result = -2;
    std::string message;
    // A cancelled request counts as finished: Await returns true with result -1, and false is left
    // for a wait that ran out.
    EXPECT_TRUE(request.Await(g1, 0, result, message));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(message, "Errore di trasmissione");
    // One the protocol thread is carrying out finishes with the host's answer.
    const uint32_t g2 = request.Begin('Q', "y", nullptr);
    CProtRequest::Taken taken;
    ASSERT_TRUE(request.Take(taken));
    // Once taken, the request is out of Cancel's reach, so the result 2 given below gets through
    // unchanged.
    EXPECT_FALSE(request.Cancel("Errore di trasmissione"));
    request.Complete(g2, 2, "list");
    EXPECT_TRUE(request.Await(g2, 0, result, message));
    EXPECT_EQ(result, 2);
}

TEST_F(ProtRequestTest, TheWatchRunsWhileTheRequesterWaits) {
    const uint32_t g = request.Begin('Q', "x", nullptr);
    int watched = 0;
    int result = -2;
    std::string message;
    // The watch plays the host's silence: on its third look the request fails.
    EXPECT_TRUE(request.Await(g, -1, result, message, [&] {
        // Cancel is called from inside Await here, so Await must not hold a lock that would block
        // it while the watch runs.
        if (++watched == 3) request.Cancel("Errore di trasmissione");
    }));
    // Exactly three: the watch is not run again once the request has ended.
    EXPECT_EQ(watched, 3);
    EXPECT_EQ(result, -1);
}

} // namespace
