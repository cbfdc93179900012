/*
 * Plays a viewer against the remote display server over a local socket, one protocol step at a
 * time. The fixture owns the surface, the server and the viewer's socket; each Step call returns
 * the state the server has reached, from listening through version, password and initialisation to
 * the session. Step waits for input, so a test writes a message first, then runs the step, then
 * reads the reply. Hooks stands in for the surrounding program and records what the server reports
 * to it. The last group of checks calls the wire helpers directly, without a connection.
 */
#include "vireo/display/vncserver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "vireo/core/des.h"
#include "vireo/display/graphw.h"

namespace {

// Both must stay below 256, because Request puts them into the low byte of a 16-bit field and
// leaves the high byte 0.
constexpr int kWidth = 32, kHeight = 16;

// The answer a viewer computes with password: DES with the RFB key order over the challenge.
std::vector<uint8_t> Answer(const char* password) {
    // The key is 8 bytes: a shorter password is filled up with zeros and a longer one cut off.
    uint8_t key[8] = {};
    memcpy(key, password, std::min<size_t>(strlen(password), 8));
    CDes des;
    des.SetKey(key, CDes::kEncrypt, CDes::kLowBitFirst);
    std::vector<uint8_t> out(rfb::kChallenge, rfb::kChallenge + 16);
    // The two halves of the challenge are encrypted independently, each in place.
    des.Block(out.data(), out.data());
    des.Block(out.data() + 8, out.data() + 8);
    return out;
}

// Whether a line logged since the last look holds text.
bool Logged(LogCapture& log, const std::string& text, std::vector<std::string>& seen) {
    // Lines taken from the log are kept in seen, so a second question in the same test can still
    // be answered from lines fetched for the first.
    for (std::string& line : log.Take())
        seen.push_back(std::move(line));
    for (const std::string& line : seen)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Accepts exactly one answer, the one in expected, and counts or collects the other calls for the
// tests to compare.
class Hooks : public VncHooks {
public:
    std::vector<uint8_t> expected;
    std::vector<std::string> badges;
    int restarts = 0;
    int refused = 0;
    bool CheckResponse(const uint8_t response[16]) override {
        return std::vector<uint8_t>(response, response + 16) == expected;
    }
    void Badge(const std::string& text) override { badges.push_back(text); }
    void Restart() override { ++restarts; }
    void RefusedLogin() override { ++refused; }
};

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Server and viewer in one thread: the viewer writes what a step needs before the step runs,
// so every exchange is in order without a second thread.
class Vnc : public ::testing::Test {
protected:
    void SetUp() override {
        CGWindows::SetDefaultWidth(kWidth);
        CGWindows::SetDefaultHeight(kHeight);
        display_ = std::make_unique<CGWindows>(true);
        display_->Clear();
        hooks_.expected = Answer("pelican");
        VncSettings s;
        // Port 0 lets the system choose a free port; Connect asks the server which one it got.
        s.port = 0;
        s.address = "127.0.0.1";
        // Bounds how long a step waits for a silent viewer during the handshake; pollMs does so
        // for the look at the page within a session.
        s.handshakeMs = 500;
        s.pollMs = 300;
        s.name = "VELT test";
        server_ = std::make_unique<CVNCServer>(s, *display_, hooks_);
        ASSERT_EQ(server_->Step(), CVNCServer::kListening);
    }
    // The server was given the display and has to go first.
    void TearDown() override {
        server_.reset();
        display_.reset();
        CGWindows::SetDefaultWidth(640);
        CGWindows::SetDefaultHeight(480);
    }

    void Connect() {
        viewer_ = std::make_unique<CSocket>("TCP");
        // With these limits a reply that never comes fails the test instead of hanging it.
        viewer_->SetReceiveTimeout(3000);
        viewer_->SetSendTimeout(3000);
        // The system completes the connection as soon as the server is listening, so this returns
        // before the server's next step accepts it.
        ASSERT_EQ(viewer_->Connect("127.0.0.1", server_->GetBoundPort()), 0);
        ASSERT_EQ(server_->Step(), CVNCServer::kVersion);
        EXPECT_EQ(Read(12), std::vector<uint8_t>(rfb::kVersion, rfb::kVersion + 12));
    }
    // Up to the session; returns the server initialisation (without the name).
    std::vector<uint8_t> Login() {
        Connect();
        Write(std::vector<uint8_t>(rfb::kVersion, rfb::kVersion + 12));
        EXPECT_EQ(server_->Step(), CVNCServer::kAuth);
        // Four bytes of security type, where 2 stands for the password challenge, then the 16
        // bytes of the challenge.
        std::vector<uint8_t> security = Read(20);
        EXPECT_EQ(security[3], 2);
        EXPECT_EQ(std::vector<uint8_t>(security.begin() + 4, security.end()),
                  std::vector<uint8_t>(rfb::kChallenge, rfb::kChallenge + 16));
        Write(Answer("pelican"));
        EXPECT_EQ(server_->Step(), CVNCServer::kInit);
        EXPECT_EQ(Read(4), std::vector<uint8_t>(4, 0));
        // The viewer's single initialisation byte, which asks for a shared session.
        Write({1});
        EXPECT_EQ(server_->Step(), CVNCServer::kSession);
        // Width and height in 2 bytes each, 16 bytes of pixel format and a 4-byte name length. The
        // low byte of that length, at 23, is enough for a name of 9 characters.
        std::vector<uint8_t> init = Read(24);
        EXPECT_EQ(Read(init[23]), std::vector<uint8_t>({'V', 'E', 'L', 'T', ' ', 't', 'e', 's',
                                                         't'}));
        return init;
    }
    void Write(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(viewer_->SendExact(bytes.data(), static_cast<int>(bytes.size())), 0);
    }
    // Returns an empty vector when the bytes don't arrive, so comparisons by content or size fail.
    std::vector<uint8_t> Read(size_t n) {
        std::vector<uint8_t> out(n);
        if (n > 0 && viewer_->RecvExact(out.data(), static_cast<int>(n)) != 0) out.clear();
        return out;
    }
    // Whatever the server sent earlier must have been read, as a leftover byte would be received
    // here in place of the end.
    bool ClosedByServer() {
        uint8_t b;
        return viewer_->Recv(&b, 1, 3000) < 0;
    }
    // Sends one key message, the symbol high byte first, and runs the one step that consumes it.
    // Left, 0xFF51, goes out as 0, 0, 0xFF, 0x51.
    void Key(uint32_t symbol, bool down = true) {
        Write({4, static_cast<uint8_t>(down), 0, 0, static_cast<uint8_t>(symbol >> 24),
               static_cast<uint8_t>(symbol >> 16), static_cast<uint8_t>(symbol >> 8),
               static_cast<uint8_t>(symbol)});
        ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    }
    // Only writes, like Request: the caller has to run the step that reads the message.
    void SetFormat(const rfb::PixelFormat& f) {
        std::vector<uint8_t> m(20, 0);
        rfb::WritePixelFormat(f, m.data() + 4);
        Write(m);
    }
    void Request(bool incremental) {
        Write({3, static_cast<uint8_t>(incremental), 0, 0, 0, 0, 0, kWidth, 0, kHeight});
    }
    struct Rect {
        int x, y, w, h;
        std::vector<uint8_t> pixels;
    };
    // Expects one rectangle: 4 bytes of message header, 12 of rectangle header, then raw pixels.
    // bytesPerPixel must fit the format in use; too small a value leaves bytes behind that the
    // next read would take for a header.
    Rect ReadUpdate(int bytesPerPixel) {
        std::vector<uint8_t> head = Read(16);
        EXPECT_EQ(head.size(), 16u);
        if (head.size() != 16) return {};
        EXPECT_EQ(head[0], 0);
        EXPECT_EQ(Be16(head.data() + 2), 1);
        Rect r{Be16(head.data() + 4), Be16(head.data() + 6), Be16(head.data() + 8),
               Be16(head.data() + 10), {}};
        r.pixels = Read(static_cast<size_t>(r.w) * r.h * bytesPerPixel);
        return r;
    }

    Hooks hooks_;
    std::unique_ptr<CGWindows> display_;
    std::unique_ptr<CVNCServer> server_;
    std::unique_ptr<CSocket> viewer_;
};

TEST_F(Vnc, ViewerLogsInAndSeesThePageInTheAnnouncedFormat) {
    std::vector<uint8_t> init = Login();
    EXPECT_EQ(Be16(init.data()), kWidth);
    EXPECT_EQ(Be16(init.data() + 2), kHeight);
    const std::vector<uint8_t> format(init.begin() + 4, init.begin() + 20);
    // 8 bits per pixel, depth 6, low byte first, no true colour, then maxima of 3 and shifts of 0,
    // 2 and 4.
    EXPECT_EQ(format, std::vector<uint8_t>({8, 6, 0, 0, 0, 3, 0, 3, 0, 3, 0, 2, 4, 0, 0, 0}));
    display_->SetInk(0);
    display_->PutPixels(3, 2, 0, 1);
    Request(false);
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    Rect r = ReadUpdate(1);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.w, kWidth);
    EXPECT_EQ(r.h, kHeight);
    ASSERT_EQ(r.pixels.size(), static_cast<size_t>(kWidth * kHeight));
    for (int i = 0; i < kWidth * kHeight; ++i)
        EXPECT_EQ(r.pixels[i], i == 2 * kWidth + 3 ? 0 : 1) << i; // colour 0 black, 1 white
}

TEST_F(Vnc, WrongPasswordClosesWithoutResultAfterTheThrottle) {
    LogCapture log;
    std::vector<std::string> seen;
    Connect();
    Write(std::vector<uint8_t>(rfb::kVersion, rfb::kVersion + 12));
    ASSERT_EQ(server_->Step(), CVNCServer::kAuth);
    Read(20);
    Write(Answer("wrong"));
    EXPECT_EQ(server_->Step(), CVNCServer::kReset);
    // The close follows without a result message; a result would have been received here as data.
    EXPECT_TRUE(ClosedByServer());
    EXPECT_EQ(hooks_.refused, 1);
    EXPECT_TRUE(Logged(log, "Access denied", seen));
    EXPECT_TRUE(Logged(log, "Reset from state 3", seen));
    // The next viewer is served on the same port.
    EXPECT_EQ(server_->Step(), CVNCServer::kListening);
    Connect();
}

TEST_F(Vnc, OtherVersionIsRefusedBeforeAnySecurityType) {
    LogCapture log;
    std::vector<std::string> seen;
    Connect();
    Write({'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'});
    EXPECT_EQ(server_->Step(), CVNCServer::kReset);
    EXPECT_TRUE(ClosedByServer());
    EXPECT_TRUE(Logged(log, "Unsupported version", seen));
}

TEST_F(Vnc, SilentViewerIsDroppedAfterTheHandshakeTimeOut) {
    Connect();
    Write(std::vector<uint8_t>(rfb::kVersion, rfb::kVersion + 12));
    ASSERT_EQ(server_->Step(), CVNCServer::kAuth);
    Read(20);
    // Three of 16 bytes never make an answer to judge, so no refused login is reported.
    Write({1, 2, 3}); // part of an answer, then nothing
    EXPECT_EQ(server_->Step(), CVNCServer::kReset);
    EXPECT_EQ(hooks_.refused, 0);
}

TEST_F(Vnc, UnknownMessageResetsTheSession) {
    LogCapture log;
    std::vector<std::string> seen;
    Login();
    // The length of an unknown message can't be told, so the start of the next one can't be found
    // either.
    Write({9, 0, 0, 0});
    EXPECT_EQ(server_->Step(), CVNCServer::kReset);
    EXPECT_TRUE(Logged(log, "unsupported 9", seen));
    EXPECT_TRUE(ClosedByServer());
}

TEST_F(Vnc, IncrementalRequestsSendOnlyTheChangedArea) {
    Login();
    // A blank page is what the shadow holds at the start: nothing to send, now or at the poll.
    Request(true);
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    // The first step reads the request; this one has no message to read and ends with the poll.
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    // A change is sent without a new request: rows 5..7, byte columns 1..2 (and nothing was
    // sent before it, or this would read it instead).
    display_->PutPixels(9, 5, 0, 1);
    // Columns are widened to whole groups of 8: x 9 lies in group 1 and x 20 in group 2, hence x 8
    // and width 16. In the rectangle, 20,7 is row 2, column 12.
    display_->PutPixels(20, 7, 0, 1);
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    Rect r = ReadUpdate(1);
    EXPECT_EQ(r.x, 8);
    EXPECT_EQ(r.y, 5);
    EXPECT_EQ(r.w, 16);
    EXPECT_EQ(r.h, 3);
    ASSERT_EQ(r.pixels.size(), 48u);
    EXPECT_EQ(r.pixels[1], 0);
    EXPECT_EQ(r.pixels[2 * 16 + 12], 0);
    EXPECT_EQ(r.pixels[0], 1);
}

TEST_F(Vnc, TrueColourViewerGetsPixelsInItsWidthAndByteOrder) {
    Login();
    display_->PutPixels(0, 0, 0, 1);
    rfb::PixelFormat f;
    f.bitsPerPixel = 32;
    f.depth = 24;
    f.trueColour = true;
    f.bigEndian = true;
    f.redMax = f.greenMax = f.blueMax = 255;
    f.redShift = 16;
    f.greenShift = 8;
    f.blueShift = 0;
    SetFormat(f);
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    Request(false);
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    Rect r = ReadUpdate(4);
    ASSERT_EQ(r.pixels.size(), static_cast<size_t>(kWidth * kHeight * 4));
    // White is 0x00FFFFFF, so with the high byte first its unused byte leads.
    EXPECT_EQ(std::vector<uint8_t>(r.pixels.begin(), r.pixels.begin() + 8),
              std::vector<uint8_t>({0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Vnc, ViewerWithoutTrueColourGetsTheTwoColourMapFirst) {
    Login();
    SetFormat(rfb::ServerFormat());
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    // The message gives first colour 0 and a count of 2, then black and white as three 16-bit
    // values each.
    EXPECT_EQ(Read(18), std::vector<uint8_t>({1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(VncPixels, InkIsBlackAndPaperWhiteInEveryFormat) {
    struct Case {
        int bpp;
        bool big, tc;
        int rmax, gmax, bmax, rs, gs, bs;
        uint32_t ink, paper;
        std::vector<uint8_t> paperBytes;
    };
    // White is each maximum moved to its shift: 7 + (7 << 3) + (3 << 6) = 255. Without true
    // colour, the values are positions in the colour map, 0 and 1.
    const Case cases[] = {
        {8, false, false, 3, 3, 3, 0, 2, 4, 0, 1, {1}},
        {8, false, true, 7, 7, 3, 0, 3, 6, 0, 255, {255}},
        {16, false, true, 31, 63, 31, 11, 5, 0, 0, 0xFFFF, {0xFF, 0xFF}},
        {32, false, true, 255, 255, 255, 16, 8, 0, 0, 0xFFFFFF, {0xFF, 0xFF, 0xFF, 0}},
        {32, true, true, 255, 255, 255, 0, 8, 16, 0, 0xFFFFFF, {0, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        rfb::PixelFormat f;
        f.bitsPerPixel = c.bpp;
        f.bigEndian = c.big;
        f.trueColour = c.tc;
        f.redMax = c.rmax, f.greenMax = c.gmax, f.blueMax = c.bmax;
        f.redShift = c.rs, f.greenShift = c.gs, f.blueShift = c.bs;
        const rfb::Pixels p = rfb::PixelsFor(f);
        EXPECT_EQ(p.ink, c.ink) << c.bpp;
        EXPECT_EQ(p.paper, c.paper) << c.bpp;
        EXPECT_EQ(p.colourMap, !c.tc);
        std::vector<uint8_t> out(static_cast<size_t>(p.bytes));
        rfb::PutPixel(p, p.paper, out.data());
        EXPECT_EQ(out, c.paperBytes) << c.bpp;
    }
    // 24 bits per pixel is a size the parser refuses.
    uint8_t bad[16] = {24};
    rfb::PixelFormat f;
    EXPECT_FALSE(rfb::ParsePixelFormat(bad, f));
}

TEST_F(Vnc, KeysBadgesAndRestart) {
    Login();
    const struct {
        uint32_t symbol;
        int code;
    } keys[] = {{'5', '5'}, {0xFF0D, 13}, {0xFF1B, 27}, {0xFF09, 9},     {0xFF51, 19200},
                {0xFF52, 18432}, {0xFF53, 19712}, {0xFF54, 20480}, {0xFFBE, 15104},
                {0xFFC6, 17152}};
    for (const auto& k : keys) {
        Key(k.symbol);
        Key(k.symbol, false); // releases push nothing
        EXPECT_EQ(display_->TakeKey(), k.code) << k.symbol;
        EXPECT_EQ(display_->TakeKey(), 0);
    }
    // '<' or '>' opens a badge and Return ends it; the characters between go to the hook and not
    // to the key queue.
    for (uint32_t s : std::vector<uint32_t>{'<', '7', '3', '1', '0', 0xFF0D})
        Key(s);
    // A badge abandoned by a key that is no badge character pushes nothing for that key.
    for (uint32_t s : std::vector<uint32_t>{'>', '1', 0xFFBE, 'x'})
        Key(s);
    // Hexadecimal letters of either case become the characters after '9': 'a' is '0' + 10, ':',
    // and 'F' is '0' + 15, '?'. A plain 13 ends the badge just as 0xFF0D does.
    for (uint32_t s : std::vector<uint32_t>{'>', 'a', 'F', '9', 13})
        Key(s);
    EXPECT_EQ(hooks_.badges, std::vector<std::string>({"<7310", ">:?9"}));
    EXPECT_EQ(display_->TakeKey(), 0);
    Key(rfb::kDelete);
    EXPECT_EQ(hooks_.restarts, 0);
    Key(0xFFE3);       // left Control
    Key(0xFFE9);       // left Alt
    Key(0xFFE9, false); // released: no restart
    Key(rfb::kDelete);
    EXPECT_EQ(hooks_.restarts, 0);
    // Control is still held from above, so the right Alt completes the combination as well as the
    // left one would.
    Key(0xFFEA);
    Key(rfb::kDelete);
    EXPECT_EQ(hooks_.restarts, 1);
    EXPECT_EQ(display_->TakeKey(), 0);
}

TEST_F(Vnc, EncodingsPointerAndCutTextAreReadAndIgnored) {
    Login();
    Write({2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    Write({5, 1, 0, 3, 0, 4});
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    Write({6, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'});
    ASSERT_EQ(server_->Step(), CVNCServer::kSession);
    // A key arriving intact shows that the three messages were consumed to their exact length.
    Key('7');
    EXPECT_EQ(display_->TakeKey(), '7');
}

TEST(VncWire, MessageLengths) {
    // Lengths leave out the type byte already read. Message 2 has 3 bytes before its list, so
    // three encodings of 4 bytes make 15.
    EXPECT_EQ(rfb::MessageBody(0, nullptr), 19);
    EXPECT_EQ(rfb::MessageBody(3, nullptr), 9);
    EXPECT_EQ(rfb::MessageBody(4, nullptr), 7);
    EXPECT_EQ(rfb::MessageBody(5, nullptr), 5);
    EXPECT_EQ(rfb::MessageBody(7, nullptr), -1);
    const uint8_t enc[3] = {0, 0, 3};
    EXPECT_EQ(rfb::MessageBody(2, enc), 15);
    const uint8_t cut[7] = {0, 0, 0, 0, 0x10, 0, 1}; // past the cap
    EXPECT_EQ(rfb::MessageBody(6, cut), -1);
}

} // namespace
