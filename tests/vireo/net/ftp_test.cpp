// The FTP server engine: the pure rules of the control connection, then a real server on a
// loopback port driven by a raw client: login sequence, rights per class, transfers in both
// modes, an upload cut short, the time-out and the gate.
#include "vireo/net/ftp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ftpclient.h"
#include "tempdir.h"
#include "vireo/core/socket.h"

namespace fs = std::filesystem;

namespace {

// ---- pure rules -----------------------------------------------------------------------------

TEST(FtpRules, LinesAreCutAtLineFeedAndOverlongLinesAreRefusedWhole) {
    // Push takes one byte at a time and tells when a line is ready. The 300 x's must give a single
    // "too long" result and no fragments, and the PWD after them must come out whole.
    ftp::LineAssembler lines;
    std::vector<std::string> got;
    std::string input = "USER a\r\nNOOP\n" + std::string(300, 'x') + "\nPWD\r\n";
    for (char c : input) {
        auto r = lines.Push(c);
        if (r == ftp::LineAssembler::Result::kLine) got.push_back(lines.Line());
        if (r == ftp::LineAssembler::Result::kTooLong) got.push_back("<too long>");
    }
    EXPECT_EQ(got, (std::vector<std::string>{"USER a", "NOOP", "<too long>", "PWD"}));
}

TEST(FtpRules, TelnetCommandsAreTakenOutOfTheLines) {
    // Byte 255 starts a Telnet command: two bytes for the interrupt and the mark, three for an
    // option request. In the last case CR and LF are each the second byte of such a pair, so
    // neither ends a line. The literals are split where the next letter is also a hex digit, as in
    // "\xf2" "ABOR".
    struct Case {
        std::string input;
        std::string line;
    } cases[] = {
        {"\xff\xf4\xff\xf2"
         "ABOR\r\n",
         "ABOR"},                         // interrupt and mark before ABOR
        {"AB\xff\xfb\x01OR\r\n", "ABOR"}, // an option request in between
        {"RETR a\xff\xff"
         "b\r\n",
         "RETR a\xff"
         "b"}, // a doubled 255 is one byte
        {"\xff\r\xff\n"
         "PWD\n",
         "PWD"}, // the line end after IAC is a command
    };
    for (const Case& c : cases) {
        ftp::LineAssembler lines;
        std::vector<std::string> got;
        for (char ch : c.input)
            if (lines.Push(ch) == ftp::LineAssembler::Result::kLine) got.push_back(lines.Line());
        // Comparing the whole list also catches an extra or empty line made from the Telnet bytes.
        EXPECT_EQ(got, std::vector<std::string>{c.line}) << c.line;
    }
}

TEST(FtpRules, CommandWordAndArgument) {
    // The verb is put in upper case and the run of spaces after it is skipped, but spaces inside
    // the argument stay. A verb followed only by a space counts as having no argument.
    struct Case {
        const char* line;
        const char* verb;
        const char* arg;
        bool hasArg;
    } cases[] = {
        {"user bob", "USER", "bob", true},
        {"RETR    a b", "RETR", "a b", true},
        {"PWD", "PWD", "", false},
        {"CWD ", "CWD", "", false},
    };
    for (const auto& c : cases) {
        const ftp::Command cmd = ftp::ParseCommand(c.line);
        EXPECT_EQ(cmd.verb, c.verb) << c.line;
        EXPECT_EQ(cmd.arg, c.arg) << c.line;
        EXPECT_EQ(cmd.hasArg, c.hasArg) << c.line;
    }
}

TEST(FtpRules, HostPort) {
    // The first four numbers are the address, highest byte first, and the last two are the port: 4
    // * 256 + 1 = 1025.
    struct Case {
        const char* text;
        bool ok;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"127,0,0,1,4,1", true, 0x7F000001, 1025},
        {"1,2,3,4,0,0", false, 0, 0},                // port 0
        {"0,0,0,0,4,1", false, 0, 0},                // address 0
        {"127,0,0,1,256,1", false, 0, 0},            // above 255
        {"127,0,0,1,4", false, 0, 0},                // five numbers
        {"127,0,0,1,4,1,9", true, 0x7F000001, 1025}, // as the classic parser, extra ignored
        {"a,b,c,d,e,f", false, 0, 0},
    };
    for (const auto& c : cases) {
        SocketAddress a;
        EXPECT_EQ(ftp::ParseHostPort(c.text, a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, (SocketAddress{c.ip, c.port})) << c.text;
        }
    }
}

TEST(FtpRules, NamesStayInsideTheRoot) {
    // ".." above the root is refused, not clamped to it: from "/sub", "../../x" reaches "/" with
    // the first step and fails on the second. A backslash separates like a slash, so it cannot
    // carry ".." past the check, and a control byte refuses the name.
    struct Case {
        const char* cwd;
        const char* name;
        const char* out; // null: refused
    } cases[] = {
        {"/", "a.txt", "/a.txt"},
        {"/sub", "a.txt", "/sub/a.txt"},
        {"/sub", "..", "/"},
        {"/", "..", nullptr},
        {"/", "../etc/passwd", nullptr},
        {"/sub", "../../x", nullptr},
        {"/sub", "/etc/passwd", "/etc/passwd"}, // absolute names start at the root
        {"/", "a/./b/../c", "/a/c"},
        {"/", "..\\..\\x", nullptr},
        {"/", "sub\\x", "/sub/x"},
        {"/", "a\x01", nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        const bool ok = ftp::ResolveVirtual(c.cwd, c.name, out);
        EXPECT_EQ(ok, c.out != nullptr) << c.cwd << " " << c.name;
        if (ok && c.out != nullptr) {
            EXPECT_EQ(out, c.out) << c.cwd << " " << c.name;
        }
    }
    // The root has to become "." because an empty relative path would not name a directory.
    EXPECT_EQ(ftp::VirtualToRelative("/"), ".");
    EXPECT_EQ(ftp::VirtualToRelative("/a/b"), "a/b");
}

// ---- a server on loopback -------------------------------------------------------------------

// Users "c0", "c1", "c2" of classes 0 to 2, password "pw"; names listed in refused are
// refused by the server's rule.
class TestServer : public CFtpServer {
public:
    // Port 0 lets the system pick a free port, which the tests then read through GetPort.
    explicit TestServer(const std::string& root) : CFtpServer(0, root) {}
    // Filled before the server thread starts and only read after that, so it needs no lock.
    std::vector<std::string> refused;
    // Counted on the server thread and read by the test, hence atomic.
    std::atomic<int> starts{0}, ends{0};

protected:
    int CheckUser(const char* user, const char* password) override {
        // -1 refuses the login. The length is checked before user[1] is used, and that digit is
        // the class: "c2" gives 2.
        if (std::strcmp(password, "pw") != 0 || std::strlen(user) != 2 || user[0] != 'c') return -1;
        return user[1] - '0';
    }
    int CheckName(const std::string& relative, Access) override {
        // Nonzero refuses the name for every kind of access. The match is on the whole path
        // relative to the root, so "secret" does not cover "sub/secret".
        return std::find(refused.begin(), refused.end(), relative) != refused.end() ? 1 : 0;
    }
    void OnSessionStart() override { ++starts; }
    void OnSessionEnd() override { ++ends; }
};

using Client = FtpTestClient;
constexpr auto ReadAll = FtpReadAll;
constexpr auto FileText = FtpFileText;
constexpr auto WriteFile = FtpWriteFile;

// Each test gets its own directory, server and thread. The server is declared after the directory
// because its constructor takes the path, and it is therefore also destroyed first.
class FtpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.refused = {"secret"};
        // Without this the tests that fail a login on purpose could be held up by the delay.
        server_.SetLoginDelay(0);
        server_.SetStopCheck([this] { return stop_.load(); });
        server_.StartServer();
        // Serve gets short 50 ms slices so that the loop looks at stop_ again soon after it is
        // set.
        thread_ = std::thread([this] {
            while (!stop_)
                server_.Serve(50);
        });
        // A client needs the real port number, and GetPort gives 0 until it is known.
        while (server_.GetPort() == 0)
            std::this_thread::yield();
    }
    void TearDown() override {
        // The flag must be set before the join, or the loop in the thread would never end.
        stop_ = true;
        thread_.join();
    }
    int Port() const { return server_.GetPort(); }

    TempDir dir_;
    TestServer server_{dir_.Path().string()};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(FtpServerTest, LoginSequence) {
    Client c(Port());
    EXPECT_EQ(c.Line(), "220 Simple FTPd welcomes you.");
    // PASS is accepted only directly after USER.
    EXPECT_EQ(c.Ask("PASS pw"), "503 Bad sequence of commands.");
    EXPECT_EQ(c.Ask("SYST"), "215 UNIX Type: L8");
    EXPECT_EQ(c.Ask("USER c2"), "331 User name okay, need password.");
    // SYST was answered before USER, but between USER and PASS it is refused and also forgets the
    // user name. The PASS that follows therefore fails although the password is right.
    EXPECT_EQ(c.Ask("SYST"), "503 Bad sequence of commands."); // and back to state 0
    EXPECT_EQ(c.Ask("PASS pw"), "503 Bad sequence of commands.");
    EXPECT_EQ(c.Ask("PWD"), "503 Bad sequence of commands.");
    EXPECT_EQ(c.Ask("USER c2"), "331 User name okay, need password.");
    EXPECT_EQ(c.Ask("PASS pw"), "230 User logged in, proceed.");
    EXPECT_EQ(c.Ask("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(c.Ask("NOOP"), "500 Syntax error.");
    EXPECT_EQ(c.Ask("RETR"), "500 Syntax error."); // argument missing
    EXPECT_EQ(c.Ask("TYPE A"), "200 Command okay.");
    EXPECT_EQ(c.Ask("TYPE E"), "550 Must use 'binary' mode (TYPE I) or ASCII (TYPE A).");
    EXPECT_EQ(c.Ask("SITE HELP"), "502 Command not implemented.");
    EXPECT_EQ(c.Ask("QUIT"), "221 Goodbye.");
}

TEST_F(FtpServerTest, ThirdFailedLoginClosesTheSession) {
    Client c(Port());
    c.Line();
    // Each attempt needs its own USER, as a failed PASS ends the sequence.
    for (int i = 0; i < 3; ++i) {
        c.Ask("USER c2");
        EXPECT_EQ(c.Ask("PASS wrong"), "530 Login incorrect.");
    }
    // Comes without a command, right after the third 530. The negative Recv then shows that the
    // connection is really closed.
    EXPECT_EQ(c.Line(), "221 Goodbye.");
    char b;
    EXPECT_LT(c.Socket().Recv(&b, 1, 5000), 0);
}

TEST_F(FtpServerTest, OverlongLineIsRefusedWholeAndTheSessionGoesOn) {
    Client c(Port());
    c.Line();
    c.Login("c2");
    // The tail of the long line must not run as a command of its own.
    EXPECT_EQ(c.Ask("RETR " + std::string(300, 'a') + " DELE x"), "500 Syntax error.");
    // Replies arrive in order, so a second answer to the long line would be read here in place of
    // the directory.
    EXPECT_EQ(c.Ask("PWD"), "257 \"/\" is current directory.");
}

TEST_F(FtpServerTest, PortNamesOnlyTheClient) {
    Client c(Port());
    c.Line();
    c.Login("c2");
    // The first address fails to parse because its port is 0. The second is well formed but is not
    // the address the client connected from, so the server must not open a data connection to it.
    EXPECT_EQ(c.Ask("PORT 1,2,3,4,0,0"), "550 Unknown error.");
    EXPECT_EQ(c.Ask("PORT 10,1,2,3,4,1"), "550 Unknown error.");
    EXPECT_EQ(c.Ask("PORT 127,0,0,1,4,1"), "200 Command okay.");
}

TEST_F(FtpServerTest, PassiveRetrStorListAndNlst) {
    // The explicit length of 16 keeps the zero byte and the "bin" after it. The download must
    // return the CR LF and the zero unchanged.
    WriteFile(dir_ / "a.txt", std::string("hello\r\nworld\0bin", 16));
    fs::create_directory(dir_.Path() / "sub");
    Client c(Port());
    c.Line();
    c.Login("c2");
    // The data connection is made before the command, since the transfer starts as soon as the
    // command is accepted.
    auto d = c.Passive();
    ASSERT_TRUE(d);
    EXPECT_EQ(c.Ask("RETR a.txt"), "150 Opening data connection.");
    EXPECT_EQ(ReadAll(*d), std::string("hello\r\nworld\0bin", 16));
    EXPECT_EQ(c.Line(), "226 Transfer complete.");

    d = c.Passive();
    EXPECT_EQ(c.Ask("STOR sub/new.bin"), "150 Opening data connection.");
    d->Send("payload", 7, 1000);
    // Closing the data connection is what marks the end of an upload; the 226 could not arrive
    // while it stays open.
    d.reset();
    EXPECT_EQ(c.Line(), "226 Transfer complete.");
    EXPECT_EQ(FileText(dir_.Path() / "sub" / "new.bin"), "payload");
    EXPECT_EQ((fs::status(dir_.Path() / "sub" / "new.bin").permissions() & fs::perms::all),
              static_cast<fs::perms>(0644));

    d = c.Passive();
    // "-la" must be taken as options and not as a name, or neither entry below would be listed.
    EXPECT_EQ(c.Ask("LIST -la"), "150 Opening data connection.");
    const std::string list = ReadAll(*d);
    EXPECT_EQ(c.Line(), "226 Transfer complete.");
    EXPECT_NE(list.find(" a.txt" + std::string(29, ' ') + "16 Byte\r\n"), std::string::npos)
        << list;
    EXPECT_NE(list.find(" sub             \r\n"), std::string::npos) << list;
    // The totals cover this directory alone: the 7 bytes of sub/new.bin would otherwise make it 23
    // bytes in 2 files.
    EXPECT_NE(list.find("\r\n\r\n16 Byte(s) in 1 file(s) and 1 directorie(s)\r\n"),
              std::string::npos)
        << list;

    d = c.Passive();
    // The pattern ignores case, so *.TXT finds a.txt. The list ends with an empty line.
    EXPECT_EQ(c.Ask("NLST *.TXT"), "150 Opening data connection.");
    EXPECT_EQ(ReadAll(*d), "a.txt\r\n\r\n");
    EXPECT_EQ(c.Line(), "226 Transfer complete.");

    EXPECT_EQ(c.Ask("CWD sub"), "250 Command successful.");
    EXPECT_EQ(c.Ask("PWD"), "257 \"/sub\" is current directory.");
    EXPECT_EQ(c.Ask("CDUP"), "250 Command successful.");
    // The first CDUP went from /sub to the root; going above the root is denied, and the session
    // stays there.
    EXPECT_EQ(c.Ask("CDUP"), "550 Access denied.");
    EXPECT_EQ(c.Ask("CWD a.txt"), "550 Not a directory.");
    EXPECT_EQ(c.Ask("CWD nothing"), "550 No such file or directory.");
    EXPECT_EQ(c.Ask("RETR sub"), "550 Bad file.");
    EXPECT_EQ(c.Ask("RETR nothing"), "550 No such file or directory.");
}

TEST_F(FtpServerTest, ActiveRetrConnectsToTheClient) {
    WriteFile(dir_ / "a.txt", "active data");
    CSocket listener("TCP");
    // Port 0 again: the system picks the port, and GetSockName reads it back for the PORT command.
    ASSERT_EQ(listener.Bind(SocketAddress{0x7F000001, 0}), 0);
    ASSERT_EQ(listener.Listen(1), 0);
    SocketAddress bound;
    listener.GetSockName(&bound);
    Client c(Port());
    c.Line();
    // Class 0 has the fewest rights but may still download.
    c.Login("c0");
    char port[64];
    // Splits the port into high and low byte, the reverse of ParseHostPort: 1025 becomes "4,1".
    std::snprintf(port, sizeof port, "PORT 127,0,0,1,%d,%d", bound.port >> 8, bound.port & 255);
    EXPECT_EQ(c.Ask(port), "200 Command okay.");
    EXPECT_EQ(c.Ask("RETR a.txt"), "150 Opening data connection.");
    SocketAddress from;
    // Accepting only now works because the listening socket already completes the server's
    // connection in its queue.
    std::unique_ptr<CSocket> d(listener.Accept(&from, 5000));
    ASSERT_TRUE(d);
    EXPECT_EQ(ReadAll(*d), "active data");
    EXPECT_EQ(c.Line(), "226 Transfer complete.");
}

// What each class may do to an existing file "f", a new name "n" and a directory "d".
TEST_F(FtpServerTest, RightsPerClass) {
    // Only the start of a reply is compared. The two STOR rows show the difference for class 1: it
    // may create "n" but not overwrite "f".
    struct Case {
        const char* command;
        const char* reply[3]; // by class 0, 1, 2 (prefix)
    } cases[] = {
        {"MKD newdir", {"550 Access denied.", "250", "250"}},
        {"DELE f", {"550 Access denied.", "550 Access denied.", "250"}},
        {"RMD d", {"550 Access denied.", "550 Access denied.", "250"}},
        {"RNFR f", {"550 Access denied.", "550 Access denied.", "350"}},
        {"SITE CHMOD 600 f", {"550 Access denied.", "550 Access denied.", "200"}},
        {"STOR f", {"550 Access denied.", "550 Access denied.", "150"}},
        {"STOR n", {"550 Access denied.", "150", "150"}},
        {"RETR secret", {"550 Access denied.", "550 Access denied.", "550 Access denied."}},
    };
    for (int cls = 0; cls < 3; ++cls) {
        for (const auto& k : cases) {
            // Rebuilt for every case, since an earlier one may have deleted, renamed or
            // overwritten "f" or removed "d".
            fs::remove_all(dir_.Path());
            fs::create_directories(dir_.Path() / "d");
            WriteFile(dir_ / "f", "old");
            WriteFile(dir_ / "secret", "s");
            Client c(Port());
            c.Line();
            std::string user = "c" + std::to_string(cls);
            c.Login(user.c_str());
            std::unique_ptr<CSocket> d;
            // Only STOR gets as far as a transfer, so the other commands need no data connection.
            if (std::strncmp(k.command, "STOR", 4) == 0) d = c.Passive();
            const std::string r = c.Ask(k.command);
            EXPECT_EQ(r.substr(0, std::strlen(k.reply[cls])), k.reply[cls])
                << "class " << cls << ": " << k.command << " -> " << r;
            if (d) {
                // Closing without sending anything is a complete upload of an empty file, so an
                // accepted STOR still ends with 226.
                d.reset();
                if (r.substr(0, 3) == "150") {
                    EXPECT_EQ(c.Line(), "226 Transfer complete.");
                }
            }
            if (r.substr(0, 3) == "550") {
                // A refusal must come before the file is touched: after a denied STOR the old
                // contents are still there.
                EXPECT_EQ(FileText(dir_.Path() / "f"), "old");
            }
            // The server handles one client at a time, so this session has to end before the next
            // case is greeted.
            c.Ask("QUIT");
        }
    }
}

TEST_F(FtpServerTest, ChmodKeepsPermissionBitsOnly) {
    WriteFile(dir_ / "f", "x");
    Client c(Port());
    c.Line();
    c.Login("c2");
    // The leading 4 is the set-user-ID bit. It is dropped without an error, and 0755 remains.
    EXPECT_EQ(c.Ask("SITE CHMOD 4755 f"), "200 Command okay.");
    struct stat st;
    ASSERT_EQ(stat((dir_ / std::string("f")).c_str(), &st), 0);
    // The mask 07777 includes the special bits, so one that slipped through would show up here.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // 9 is not an octal digit, which makes this a syntax error and not a mode.
    EXPECT_EQ(c.Ask("SITE CHMOD 9 f"), "500 Syntax error.");
    EXPECT_EQ(c.Ask("SITE CHMOD 644 missing"), "550 No such file or directory.");
}

TEST_F(FtpServerTest, RenameAndAppend) {
    WriteFile(dir_ / "f", "one");
    Client c(Port());
    c.Line();
    c.Login("c2");
    // RNTO is valid only after an RNFR that succeeded.
    EXPECT_EQ(c.Ask("RNTO g"), "503 Bad sequence of commands.");
    EXPECT_EQ(c.Ask("RNFR f"), "350 File exists, ready for destination name.");
    EXPECT_EQ(c.Ask("RNTO g"), "250 Command successful.");
    EXPECT_EQ(FileText(dir_.Path() / "g"), "one");
    EXPECT_FALSE(fs::exists(dir_.Path() / "f"));
    EXPECT_EQ(c.Ask("RNFR nothing"), "550 No such file or directory.");
    auto d = c.Passive();
    // Unlike STOR, APPE keeps what is there: "one" plus "two" gives "onetwo".
    EXPECT_EQ(c.Ask("APPE g"), "150 Opening data connection.");
    d->Send("two", 3, 1000);
    d.reset();
    EXPECT_EQ(c.Line(), "226 Transfer complete.");
    EXPECT_EQ(FileText(dir_.Path() / "g"), "onetwo");
}

TEST_F(FtpServerTest, UploadCutShortKeepsTheOldFile) {
    WriteFile(dir_ / "f", "the old contents");
    Client c(Port());
    c.Line();
    c.Login("c2");
    auto d = c.Passive();
    EXPECT_EQ(c.Ask("STOR f"), "150 Opening data connection.");
    const std::string half(100000, 'n');
    d->Send(half.data(), static_cast<int>(half.size()), 5000);
    // A reset, as a client that dies or aborts leaves behind.
    ASSERT_EQ(d->SetLinger(0), 0);
    // An ordinary close would look like the end of the file and earn a 226. Only the reset lets
    // the server tell a broken upload from a finished one.
    d.reset();
    EXPECT_EQ(c.Line(), "426 Connection closed; transfer aborted.");
    EXPECT_EQ(FileText(dir_.Path() / "f"), "the old contents");
    // The unfinished data must not stay behind under the side name either.
    EXPECT_FALSE(fs::exists(dir_.Path() / "f.~ftp"));
}

// ABOR (RFC 959): the transfer in progress ends with its own 426, then 226 answers ABOR; with
// no transfer, 225. An upload aborted keeps the old file; a download is aborted even while the
// client reads nothing (ABOR sent urgent, after the Telnet interrupt and mark, as clients
// do); a command sent during a transfer is answered after it.
TEST_F(FtpServerTest, AbortEndsTheTransferInProgress) {
    WriteFile(dir_ / "f", "the old contents");
    // 16 MiB is meant to exceed what the socket buffers hold, so the server is still sending when
    // ABOR arrives.
    WriteFile(dir_ / "big", std::string(16 << 20, 'b'));
    Client c(Port());
    c.Line();
    c.Login("c2");
    EXPECT_EQ(c.Ask("ABOR"), "225 No transfer to abort.");

    auto up = c.Passive();
    EXPECT_EQ(c.Ask("STOR f"), "150 Opening data connection.");
    up->Send("new", 3, 1000);
    c.Send("ABOR\r\n");
    // The data connection is still open here, so it is the command that ends the upload, not a
    // close by the client. The two replies must come in this order.
    EXPECT_EQ(c.Line(), "426 Connection closed; transfer aborted.");
    EXPECT_EQ(c.Line(), "226 Abort successful.");
    up.reset();
    EXPECT_EQ(FileText(dir_.Path() / "f"), "the old contents");
    EXPECT_FALSE(fs::exists(dir_.Path() / "f.~ftp"));

    auto down = c.Passive();
    EXPECT_EQ(c.Ask("RETR big"), "150 Opening data connection.");
    const std::string abort = "\xff\xf4\xff\xf2"
                              "ABOR\r\n";
    // MSG_OOB marks only the last byte as urgent, here the line feed. The server has to take in
    // that byte too, or the ABOR line would have no end.
    ASSERT_EQ(::send(c.Socket().GetHandle(), abort.data(), abort.size(), MSG_OOB),
              static_cast<ssize_t>(abort.size()));
    EXPECT_EQ(c.Line(), "426 Connection closed; transfer aborted.");
    EXPECT_EQ(c.Line(), "226 Abort successful.");
    down.reset();

    auto again = c.Passive();
    EXPECT_EQ(c.Ask("STOR g"), "150 Opening data connection.");
    again->Send("whole", 5, 1000);
    // PWD arrives while the upload is open. It must neither abort the transfer nor be lost: its
    // reply comes after the 226.
    c.Send("PWD\r\n");
    again.reset();
    EXPECT_EQ(c.Line(), "226 Transfer complete.");
    EXPECT_EQ(c.Line(), "257 \"/\" is current directory.");
    EXPECT_EQ(FileText(dir_.Path() / "g"), "whole");
}

TEST_F(FtpServerTest, SilentClientTimesOut) {
    server_.SetSessionTimeout(1);
    Client c(Port());
    c.Line();
    // The wait of 5 seconds is well above the session limit of 1, so an empty line here means the
    // time-out did not work.
    EXPECT_EQ(c.Line(5000), "221 Goodbye.");
}

TEST_F(FtpServerTest, OneClientAtATimeAndTheGate) {
    Client a(Port());
    EXPECT_EQ(a.Line().substr(0, 3), "220");
    Client b(Port());
    // The connection itself succeeds because the system queues it; only the greeting is missing.
    // Line returns an empty string when its 300 ms run out.
    EXPECT_EQ(b.Line(300), ""); // waits while a is served
    a.Ask("QUIT");
    EXPECT_EQ(b.Line().substr(0, 3), "220");
    b.Ask("QUIT");

    // Two starts leave one open gate: a single stop closes it.
    server_.StartServer();
    // SetUp already started the server once, so this stop follows two starts. If starts were
    // counted, the gate would still be open for the next client.
    EXPECT_TRUE(server_.StopServer());
    Client late(Port());
    // A closed gate leaves the client waiting without a greeting. The same connection is served
    // once the gate opens again.
    EXPECT_EQ(late.Line(300), "");
    server_.StartServer();
    EXPECT_EQ(late.Line().substr(0, 3), "220");
    late.Ask("QUIT");
    // OnSessionEnd runs on the server thread and may come after the QUIT reply, so the test waits
    // for all three sessions to end before it compares the counts.
    while (server_.ends.load() < 3)
        std::this_thread::yield();
    EXPECT_EQ(server_.starts.load(), 3);
    EXPECT_EQ(server_.SessionCount(), 0);
}

} // namespace
