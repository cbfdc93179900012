/*
 * Exercises telnet negotiation, decoding, encoding and subnegotiation over loopback TCP, with the
 * test playing the peer on a raw socket. Link makes the connection; a test sends bytes from the
 * peer's side, lets the engine take them in with Poll or a read, and compares the decoded data,
 * the bytes sent back or the log. Outside raw mode, Open sends requests at once, so they must be
 * read off the wire before later replies can be compared. Case tables mostly use a fresh
 * connection and engine for each row, because options and half-read commands stay with an engine.
 * The last test joins two engines directly to see that their answers die out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "vireo/core/socket.h"
#include "vireo/net/telnet.h"

using namespace telnet;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes ints so that character literals, plain numbers and the telnet constants mix in one list;
// each value is cut to its low 8 bits.
Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// A literal passed here becomes a std::string first and would end at its first zero byte, so
// sequences that contain a 0 are built with B instead.
Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The first argument is a copy, so constants such as kOpening can be extended without being
// changed, and calls can be nested.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The requests in the exact order the engine sends them; the tests compare the whole sequence, so
// a reordering counts as a failure.
const Bytes kOpening = B({kIac, kWill, kEcho, kIac, kWill, kBinary, kIac, kDo, kBinary});
// Built from kOpening during static initialisation, which works because both are in one source
// file and kOpening is defined first.
const Bytes kTerminalOpening =
    Cat(kOpening, B({kIac, kDo, kNaws, kIac, kDo, kTtype, kIac, kWill, kSga}));

// A loopback connection: the peer's raw socket and the engine's side.
struct Link {
    CSocket listener{"TCP"};
    CSocket peer{"TCP"};
    std::unique_ptr<CSocket> local;
    Link() {
        // Port 0 lets the system choose a free port; GetSockName then tells which one the peer
        // must connect to.
        EXPECT_EQ(listener.Bind(SocketAddress{0x7F000001, 0}), 0);
        EXPECT_EQ(listener.Listen(1), 0);
        SocketAddress a;
        listener.GetSockName(&a);
        // Connect can finish before Accept is called, because the listening socket queues the
        // connection. That is why one thread is enough for both ends.
        EXPECT_EQ(peer.Connect("127.0.0.1", a.port), 0);
        local.reset(listener.Accept(&a, 2000));
        EXPECT_NE(local, nullptr);
    }
    // A failed ASSERT leaves only this function; the calling test goes on.
    void Send(const Bytes& bytes) {
        ASSERT_EQ(peer.Send(bytes.data(), int(bytes.size()), 1000), int(bytes.size()));
    }
    // What the peer receives until the line has been quiet for a while.
    Bytes Wire(int quiet = 100) {
        Bytes out;
        uint8_t buffer[4096];
        // The quiet time starts anew after each piece received. Expecting silence costs the whole
        // of it, and a reply that comes later is not lost but appears in the next call.
        for (int n; (n = peer.Recv(buffer, sizeof buffer, quiet)) > 0;)
            out.insert(out.end(), buffer, buffer + n);
        return out;
    }
};

// The engine's data bytes until none arrives for a while.
Bytes Drain(CTelnet& engine, int quiet = 150) {
    Bytes out;
    // Data arrives as 0 to 255, so a 0xFF byte is not mistaken for the negative result. That
    // result stands for a lost connection as well as for a time-out, and the loop ends on both.
    for (int c; (c = engine.GetChar(quiet)) >= 0;)
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

// Hands the engine the peer's bytes one by one, each decoded before the next is sent.
Bytes FeedByteByByte(Link& link, CTelnet& engine, const Bytes& bytes) {
    Bytes out;
    for (uint8_t byte : bytes) {
        link.Send({byte});
        // The empty loop is the wait: up to 40 polls of 50 ms, about 2 s for a byte, ending as
        // soon as Poll reports anything other than 0.
        for (int tries = 0; tries < 40 && engine.Poll(50) == 0; ++tries) {
        }
        // One byte may yield nothing, such as an IAC that waits for its command, or two: 246 after
        // a pending IAC gives 0xFF and 246.
        while (engine.Waiting() > 0)
            out.push_back(static_cast<uint8_t>(engine.GetChar(0)));
    }
    return out;
}

class TelnetTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.Open(link.local.get());
        // This check also empties the wire, so a later Wire call in a test shows only what the
        // engine sent after its opening.
        ASSERT_EQ(link.Wire(), kOpening);
    }
    // The peer agrees to the engine's opening requests.
    void AgreeBinary() {
        link.Send(B({kIac, kDo, kBinary, kIac, kWill, kBinary}));
        engine.Poll(100);
        // The peer's DO switches the engine's own side on, its WILL the peer's side; the two flags
        // are independent.
        ASSERT_TRUE(engine.IsTerminalEnabled(kBinary));
        ASSERT_TRUE(engine.IsPeerEnabled(kBinary));
    }
    LogCapture log;
    Link link;
    // Declared after link, so the engine is destroyed before the fixture's socket, which link
    // owns.
    CTelnet engine;
};

struct ReceiveCase {
    const char* name;
    // Set when the peer announces WILL BINARY before the input, which makes the direction towards
    // the engine binary.
    bool binary;
    Bytes in;
    Bytes data;
};

TEST_F(TelnetTest, ReceiveStatesWholeAndByteByByte) {
    // Outside binary mode the 0 after a CR is padding and vanishes: a, CR, 0, b is read as a, CR,
    // b. In binary mode it is data and stays. A doubled IAC is one 0xFF, NOP disappears, 246 is
    // passed on together with its IAC, and a subnegotiation is taken out of the data around it.
    const ReceiveCase cases[] = {
        {"CR NUL", false, B({'a', '\r', 0, 'b'}), B({'a', '\r', 'b'})},
        {"CR LF", false, B({'\r', '\n'}), B({'\r', '\n'})},
        {"CR then data", false, B({'\r', 'x'}), B({'\r', 'x'})},
        {"CR IAC IAC", false, B({'\r', kIac, kIac}), B({'\r', 0xFF})},
        {"binary CR NUL", true, B({'\r', 0, 'b'}), B({'\r', 0, 'b'})},
        {"IAC IAC", false, B({'x', kIac, kIac, 'y'}), B({'x', 0xFF, 'y'})},
        {"NOP", false, B({kIac, kNop, 'z'}), B({'z'})},
        {"AYT as data", false, B({kIac, 246, 'q'}), B({0xFF, 246, 'q'})},
        {"SB in the middle", false, B({'a', kIac, kSb, 77, 1, 2, kIac, kSe, 'b'}), B({'a', 'b'})},
    };
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link pair;
        CTelnet whole;
        whole.Open(pair.local.get());
        pair.Wire(20);
        if (c.binary) {
            pair.Send(B({kIac, kWill, kBinary}));
            whole.Poll(100);
        }
        pair.Send(c.in);
        EXPECT_EQ(Drain(whole), c.data);

        // The same input again on a second engine, now with a receive for each byte, so each state
        // between two bytes has to survive from one poll to the next.
        Link pair2;
        CTelnet single;
        single.Open(pair2.local.get());
        pair2.Wire(20);
        if (c.binary) FeedByteByByte(pair2, single, B({kIac, kWill, kBinary}));
        EXPECT_EQ(FeedByteByByte(pair2, single, c.in), c.data);
    }
    log.Take();
}

TEST_F(TelnetTest, CommandsSplitAcrossReceives) {
    // IAC and its command in separate segments; the state survives between polls.
    EXPECT_EQ(FeedByteByByte(link, engine, B({'a', kIac})), Text("a"));
    EXPECT_EQ(FeedByteByByte(link, engine, B({246, kIac, kDo})), B({0xFF, 246}));
    EXPECT_EQ(FeedByteByByte(link, engine, B({99, 'k'})), Text("k"));
    EXPECT_EQ(link.Wire(), B({kIac, kWont, 99}));
}

struct NegotiationStep {
    Bytes in;
    Bytes answer;
    const char* report; // expected among the log lines, or null
};

TEST_F(TelnetTest, NegotiationTableAnswersOnlyChanges) {
    // The rows run in order on one engine and build on each other. The opening left WILL ECHO,
    // WILL BINARY and DO BINARY unanswered, so the peer's first word on each of these is an
    // answer: it gets no reply and is logged with IS in front. A DO for an option not yet offered
    // is a request and is answered once; repeating it while the option is on brings silence.
    const NegotiationStep steps[] = {
        {B({kIac, kDo, kEcho}), {}, "ISWILL accept 1"},
        {B({kIac, kDo, kEcho}), {}, nullptr}, // already on: silence
        {B({kIac, kDo, 99}), B({kIac, kWont, 99}), "DO reject 99"},
        {B({kIac, kDo, 99}), B({kIac, kWont, 99}), "DO reject 99"}, // refusals are kept
        {B({kIac, kWill, 99}), B({kIac, kDont, 99}), "WILL reject 99"},
        {B({kIac, kDont, 99}), {}, nullptr},
        {B({kIac, kWont, 99}), {}, nullptr},
        {B({kIac, kDo, kSga}), B({kIac, kWill, kSga}), "DO accept 3"},
        {B({kIac, kDo, kSga}), {}, nullptr},
        {B({kIac, kWill, kSga}), B({kIac, kDo, kSga}), "WILL accept 3"},
        {B({kIac, kWont, kSga}), B({kIac, kDont, kSga}), "WONT accept 3"},
        {B({kIac, kWont, kSga}), {}, nullptr},
        {B({kIac, kDont, kSga}), B({kIac, kWont, kSga}), "DONT accept 3"},
        {B({kIac, kDont, kSga}), {}, nullptr},
        {B({kIac, kWont, kBinary}), {}, "ISDO reject 0"},   // answers our DO BINARY
        {B({kIac, kDont, kBinary}), {}, "ISWILL reject 0"}, // answers our WILL BINARY
        {B({kIac, kDont, kEcho}), B({kIac, kWont, kEcho}), "DONT accept 1"},
    };
    int i = 0;
    for (const NegotiationStep& s : steps) {
        SCOPED_TRACE(i++);
        log.Take();
        link.Send(s.in);
        engine.Poll(100);
        EXPECT_EQ(link.Wire(50), s.answer);
        const auto lines = log.Messages();
        if (s.report != nullptr) {
            // Searched as a part of a line, so other text around the report does not matter.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(s.report) != std::string::npos;
            })) << s.report;
        }
    }
    EXPECT_TRUE(engine.IsPeerEnabled(kSga) == false && engine.IsTerminalEnabled(kSga) == false);
    EXPECT_FALSE(engine.IsTerminalEnabled(99));
}

// Counts a handler's calls, to see they come only on real changes.
struct Recorder : CTelnetHandler {
    // One string per call: T or P for the side, the option number, then + or -. "T3+" means that
    // the engine's own side of option 3 went on. A subnegotiation is S, the option, a colon and
    // its bytes.
    std::vector<std::string> calls;
    void TerminalSideChanged(CTelnet*, int option, bool on) override {
        calls.push_back("T" + std::to_string(option) + (on ? "+" : "-"));
    }
    void PeerSideChanged(CTelnet*, int option, bool on) override {
        calls.push_back("P" + std::to_string(option) + (on ? "+" : "-"));
    }
    void SubOption(CTelnet*, int option, int length, const uint8_t* data) override {
        // The data is taken by length, since it may contain zero bytes and need not end with one.
        calls.push_back("S" + std::to_string(option) + ":" +
                        std::string(reinterpret_cast<const char*>(data), length));
    }
};

struct RecordingEngine : CTelnet {
    Recorder recorder;
    // This has to be called after construction: from the base constructor the call would not reach
    // the override. The base registers its own options first, then SGA and 42 get the recorder; 43
    // is left without a handler for the test below.
    void RegisterOptions() override {
        CTelnet::RegisterOptions();
        RegisterOption(kSga, &recorder);
        RegisterOption(42, &recorder);
    }
};

TEST(Telnet, HandlerCalledOnlyWhenAFlagChanges) {
    LogCapture log;
    Link link;
    RecordingEngine engine;
    engine.Open(link.local.get());
    link.Wire(20);
    // Traced: the first DO gives T3+, the second nothing, WILL gives P3+, the first WONT P3-, the
    // second nothing. Subnegotiation 42 arrives with its doubled IAC as one 0xFF, and the one for
    // 43 reaches no handler.
    link.Send(B({kIac,  kDo,  kSga, kIac,  kDo,  kSga, kIac, kWill, kSga, kIac,
                 kWont, kSga, kIac, kWont, kSga, kIac, kSb,  42,    'h',  'i',
                 kIac,  kIac, kIac, kSe,   kIac, kSb,  43,   'n',   kIac, kSe}));
    engine.Poll(100);
    EXPECT_EQ(engine.recorder.calls, (std::vector<std::string>{"T3+", "P3+", "P3-", "S42:hi\xFF"}));
}

TEST_F(TelnetTest, SubnegotiationBoundsAndMalformed) {
    // Longer than the buffer: refused as a whole, the data after it still arrives.
    Bytes longSb = B({kIac, kSb, kNaws});
    longSb.insert(longSb.end(), 3000, 'x');
    // "ok" has to come out alone: if collecting merely stopped at the limit, the rest of the 3000
    // x would follow as data.
    link.Send(Cat(Cat(longSb, B({kIac, kSe})), Text("ok")));
    EXPECT_EQ(Drain(engine), Text("ok"));
    auto lines = log.Messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("longer than 1024 bytes refused") != std::string::npos;
    }));
    // IAC and an unexpected byte inside: reported, collected as they came.
    link.Send(B({kIac, kSb, 5, 1, kIac, 7, kIac, kSe, 'p'}));
    EXPECT_EQ(Drain(engine), Text("p"));
    lines = log.Messages();
    EXPECT_TRUE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                    return l.find("ERROR IAC SBDATA IAC 7") != std::string::npos;
                }) != lines.end());
    // Unterminated: everything up to the IAC SE belongs to it, nothing overruns.
    Bytes open = B({kIac, kSb, kTtype});
    open.insert(open.end(), 5000, 'y');
    link.Send(open);
    // Even far beyond the limit no y may appear as data, and the state must last over this call
    // until the IAC SE is sent.
    EXPECT_EQ(Drain(engine), Bytes{});
    link.Send(B({kIac, kSe, 'z'}));
    EXPECT_EQ(Drain(engine), Text("z"));
}

TEST(Telnet, TerminalTypeAndWindowSize) {
    LogCapture log;
    Link link;
    CTelnetTerminal engine;
    engine.Open(link.local.get());
    EXPECT_EQ(link.Wire(), kTerminalOpening);
    EXPECT_EQ(engine.GetTerminalType(), ""); // the peer has not agreed: no question
    // These agree to the DO NAWS and DO TTYPE of the opening, so the engine has nothing left to
    // answer.
    link.Send(B({kIac, kWill, kNaws, kIac, kWill, kTtype}));
    engine.Poll(100);
    EXPECT_EQ(link.Wire(50), Bytes{}); // answers to our requests
    ASSERT_TRUE(engine.IsPeerEnabled(kTtype));

    // The sizes go in as two bytes of width and two of height, high byte first. 300 columns are 1,
    // 44, since 256 + 44 = 300, and the low byte 44 remains. The rows share one engine: the two
    // refused ones would give 80 by 24 if taken, so 255 by 40 proves that the old size was kept.
    struct {
        Bytes naws;
        int width, height;
    } const sizes[] = {
        {B({0, 80, 0, 24}), 80, 24},
        {B({1, 44, 0, 50}), 44, 50},          // 300 columns: the low byte, as the terminal uses it
        {B({0, kIac, kIac, 0, 40}), 255, 40}, // a doubled IAC inside
        {B({0, 80, 0}), 255, 40},             // too short: refused, size kept
        {B({0, 80, 0, 24, 0}), 255, 40},      // too long: refused
    };
    for (const auto& s : sizes) {
        link.Send(Cat(Cat(B({kIac, kSb, kNaws}), s.naws), B({kIac, kSe})));
        engine.Poll(100);
        EXPECT_EQ(engine.GetWidth(), s.width);
        EXPECT_EQ(engine.GetHeight(), s.height);
    }
    const auto lines = log.Messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        // The log puts the height first, the reverse of the order on the wire.
        return l.find("NAWS 24x80") != std::string::npos;
    }));

    // The answer is already on its way when the engine asks.
    link.Send(Cat(Cat(B({kIac, kSb, kTtype, kIs}), Text("XTERM-256")), B({kIac, kSe})));
    EXPECT_EQ(engine.GetTerminalType(), "XTERM-256");
    EXPECT_EQ(link.Wire(), B({kIac, kSb, kTtype, kSend, kIac, kSe}));
    EXPECT_EQ(engine.GetTerminalType(), "XTERM-256"); // asked once
    EXPECT_EQ(link.Wire(50), Bytes{});
}

TEST(Telnet, TerminalTypeRefusals) {
    // An answer counts only with IS in front, not SEND. One control character (27) makes the whole
    // name invalid instead of being removed, and 127 characters are the longest accepted: 128 give
    // an empty type, not a shortened one.
    struct {
        Bytes sb;
        std::string type;
    } const cases[] = {
        {Cat(B({kIs}), Text("VT100")), "VT100"},
        {Cat(B({kSend}), Text("VT100")), ""},
        {B({kIs, 'a', 27, 'b'}), ""},
        {Cat(B({kIs}), Bytes(127, 'L')), std::string(127, 'L')},
        {Cat(B({kIs}), Bytes(128, 'L')), ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Link link;
        CTelnetTerminal engine;
        engine.Open(link.local.get());
        link.Send(B({kIac, kWill, kTtype}));
        link.Send(Cat(Cat(B({kIac, kSb, kTtype}), c.sb), B({kIac, kSe})));
        engine.Poll(100);
        EXPECT_EQ(engine.GetTerminalType(), c.type);
    }
}

struct EncodeCase {
    const char* name;
    bool crLf;
    // Set when the peer sends DO BINARY, which concerns the engine's output; for input it is the
    // peer's WILL that counts.
    bool binary;
    Bytes in;
    Bytes wire;
};

TEST_F(TelnetTest, OutputEncoding) {
    // Outside binary mode a CR not followed by LF gets a 0 after it: CR CR x becomes CR 0 CR 0 x,
    // while CR LF stays as it is. For CR 0xFF both rules apply: CR, 0, then the doubled 0xFF.
    const EncodeCase cases[] = {
        {"a LF with CR LF", true, false, Text("a\n"), Text("a\r\n")},
        {"LF alone", false, false, Text("a\n"), Text("a\n")},
        {"CR x", false, false, Text("\rx"), B({'\r', 0, 'x'})},
        {"CR LF", false, false, Text("\r\n"), Text("\r\n")},
        {"CR CR x", false, false, Text("\r\rx"), B({'\r', 0, '\r', 0, 'x'})},
        {"CR IAC", false, false, B({'\r', 0xFF}), B({'\r', 0, 0xFF, 0xFF})},
        {"IAC", false, false, B({0xFF}), B({0xFF, 0xFF})},
        {"binary CR x", false, true, Text("\rx"), Text("\rx")},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Link pair;
        CTelnet out;
        out.Open(pair.local.get());
        pair.Wire(20);
        if (c.binary) {
            pair.Send(B({kIac, kDo, kBinary}));
            out.Poll(100);
        }
        out.SetCrLf(c.crLf);
        // The result counts the caller's bytes, not the encoded ones: "a\n" returns 2 although
        // three bytes go out with CR LF on.
        EXPECT_EQ(out.Write(c.in.data(), int(c.in.size())), int(c.in.size()));
        out.Flush();
        EXPECT_EQ(pair.Wire(), c.wire);
    }
    // More than the output buffer holds goes out whole and in order.
    Bytes big;
    // Letters need no escaping, so the wire must equal the input byte for byte.
    for (int i = 0; i < 5000; ++i)
        big.push_back(static_cast<uint8_t>('a' + i % 26));
    EXPECT_EQ(engine.Write(big.data(), int(big.size())), 5000);
    EXPECT_EQ(engine.Flush(), 0);
    EXPECT_EQ(link.Wire(), big);
}

TEST_F(TelnetTest, RawModePassesBytesThrough) {
    // SetUp has already opened the engine in normal mode. The mode is changed before the second
    // Open because that is the call that would send the requests.
    engine.SetRawMode(true);
    engine.Open(link.local.get());
    EXPECT_EQ(link.Wire(50), Bytes{}); // no negotiation in raw mode
    link.Send(B({kIac, kDo, 1, '\r', 0}));
    EXPECT_EQ(Drain(engine), B({kIac, kDo, 1, '\r', 0}));
    const Bytes out = B({0xFF, '\r', 'x'});
    engine.Write(out.data(), 3);
    engine.Flush();
    EXPECT_EQ(link.Wire(), out);
}

TEST_F(TelnetTest, ManyBytesArriveWholeThroughTheRing) {
    // Three times the ring: decoding waits for the owner instead of losing bytes.
    Bytes in;
    for (int i = 0; i < 3000; ++i)
        in.push_back(static_cast<uint8_t>('0' + i % 10));
    link.Send(in);
    Bytes got;
    uint8_t buffer[700];
    // Poll and Read take turns: Poll decodes as much as fits, and Read makes room for the next
    // part. The 200 rounds keep a stalled transfer from hanging the test, and a round that yields
    // 0 bytes is allowed.
    for (int tries = 0; got.size() < in.size() && tries < 200; ++tries) {
        engine.Poll(20);
        const int n = engine.Read(buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, in);
}

TEST_F(TelnetTest, PeerCloseIsAFailureAndOpenStartsAgain) {
    // Binary is agreed first, so that the check after the second Open can show the option being
    // forgotten.
    AgreeBinary();
    link.peer.Close();
    EXPECT_EQ(engine.GetChar(500), -1);
    EXPECT_FALSE(engine.IsConnected());
    // A lost connection stays a failure on later calls, distinct from the 0 of a poll that found
    // nothing.
    EXPECT_EQ(engine.Poll(0), -1);
    uint8_t b;
    EXPECT_EQ(engine.Read(&b, 1), -1);

    Link again;
    engine.Open(again.local.get());
    EXPECT_TRUE(engine.IsConnected());
    EXPECT_FALSE(engine.IsPeerEnabled(kBinary)); // options start afresh
    EXPECT_EQ(again.Wire(), kOpening);
}

// Two engines back to back: whatever one sends, the exchange comes to rest.
TEST(Telnet, TwoEnginesNeverLoop) {
    LogCapture log;
    Link link;
    CTelnetTerminal a;
    CTelnetTerminal b;
    a.Open(link.local.get());
    // The second engine works on the peer's raw socket, so each engine's requests are the other's
    // input.
    b.Open(&link.peer);
    auto settle = [&]() {
        int quiet = 0;
        for (int round = 0; round < 100 && quiet < 3; ++round) {
            const int pa = a.Poll(10);
            const int pb = b.Poll(10);
            // Three quiet rounds in a row are needed, because a single one may just mean that
            // bytes are still on their way. Two engines that kept answering each other would use
            // up the 100 rounds and fail.
            quiet = pa == 0 && pb == 0 ? quiet + 1 : 0;
        }
        return quiet >= 3;
    };
    ASSERT_TRUE(settle());
    for (CTelnet* e : {static_cast<CTelnet*>(&a), static_cast<CTelnet*>(&b)}) {
        EXPECT_TRUE(e->IsTerminalEnabled(kBinary));
        EXPECT_TRUE(e->IsPeerEnabled(kBinary));
        EXPECT_TRUE(e->IsTerminalEnabled(kEcho));
        EXPECT_TRUE(e->IsPeerEnabled(kNaws));
        EXPECT_TRUE(e->IsTerminalEnabled(kTtype));
    }
    // Unasked switches off of options already off, and of options on: all come to rest.
    const Bytes pokes[] = {B({kIac, kDont, kSga}),  B({kIac, kWont, kSga}),
                           B({kIac, kDont, kEcho}), B({kIac, kWont, kBinary}),
                           B({kIac, kDo, kSga}),    B({kIac, kWill, 77})};
    for (const Bytes& poke : pokes) {
        // Sent on the socket behind b's back: a takes the poke for b's own words, and b receives
        // answers to something it did not say.
        ASSERT_EQ(link.peer.Send(poke.data(), int(poke.size()), 500), int(poke.size()));
        EXPECT_TRUE(settle());
    }
    // Both calls concern the same direction, SGA on b's side: a asks for it to stop while b
    // withdraws it, so the two messages cross.
    a.Do(kSga, false);
    b.Will(kSga, false);
    EXPECT_TRUE(settle());
    a.Write("hi\n", 3);
    a.Flush();
    // Ordinary data still gets through, and no leftover of the negotiation stands in front of it.
    EXPECT_EQ(b.GetChar(500), 'h');
}

} // namespace
