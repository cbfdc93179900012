// The terminal's FTP server: logins through the terminal's users and their FTP class, the
// file rule (no way out of the terminal's directory, the state files untouchable, config.ini
// read masked at level 99 only) and FTPSESSION.
#include "services/termftp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/cfgterm.h"
#include "core/users.h"
#include "core/vars.h"
#include "ftpclient.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

// Each threshold belongs to the class it opens. With 5, 10 and 20, level 4 gets -1 (no class), 5
// gets 0, 10 gets 1 and 20 gets 2.
TEST(FtpSettings, LevelsGiveClasses) {
    FtpSettings s; // GUEST 0, USER 1, SUPER 50
    struct Case {
        int guest, user, super, level, cls;
    } cases[] = {
        {0, 1, 50, -1, -1}, {0, 1, 50, 0, 0},   {0, 1, 50, 1, 1},   {0, 1, 50, 49, 1},
        {0, 1, 50, 50, 2},  {0, 1, 50, 99, 2},  {5, 10, 20, 4, -1}, {5, 10, 20, 5, 0},
        {5, 10, 20, 10, 1}, {5, 10, 20, 20, 2},
    };
    for (const auto& c : cases) {
        s.guest = c.guest;
        s.user = c.user;
        s.super = c.super;
        EXPECT_EQ(s.ClassFor(c.level), c.cls) << c.level;
    }
}

class TermFtp : public ::testing::Test {
protected:
    void SetUp() override {
        // gVars is global and shared by the tests in this program, so it is made once and kept;
        // values set in one test are still there in the next.
        if (gVars == nullptr) gVars = new CVars();
        FtpWriteFile(dir_.Path() / "config.ini",
                     "[USER]\nUSERLEVEL=5\n[PROTBYTE]\nCRYPT=topsecret\n[TERM]\nDESC=Ingresso\n");
        config_ = std::make_unique<CConfigFileTerm>((dir_ / "config.ini").c_str());
        users_ = std::make_unique<CUsers>(*config_, dir_.Path().string());
        users_->Load();
        FtpSettings settings = FtpSettings::From(*config_);
        // Port 0 lets the system choose, so the tests don't collide with a server already running.
        // The real number comes from GetPort().
        settings.port = 0;
        server_ = std::make_unique<CTermFtpServer>(settings, *config_, users_.get(),
                                                   "VELT2500 Beta 12.01c", dir_.Path().string());
        // Without this, the wrong password tried below could slow the test down.
        server_->SetLoginDelay(0);
        server_->SetStopCheck([this] { return stop_.load(); });
        server_->StartServer();
        // Serve() has to return regularly for the loop to see stop_; otherwise the join in
        // TearDown() would not end. The stop check reads the same flag from inside the server,
        // which is why it is atomic.
        thread_ = std::thread([this] {
            while (!stop_)
                server_->Serve(50);
        });
        // GetPort() stays 0 until the server listens, and a client made before that would have no
        // port to connect to.
        while (server_->GetPort() == 0)
            std::this_thread::yield();
    }
    void TearDown() override {
        // The flag goes up before the join, and the join comes before the members are destroyed,
        // because the thread still uses server_, the users and the configuration.
        stop_ = true;
        thread_.join();
    }
    // A client logged in as one of the built-in users.
    std::unique_ptr<FtpTestClient> As(const char* user, const char* password) {
        auto c = std::make_unique<FtpTestClient>(server_->GetPort());
        // The greeting has to be read before the login, or each later reply would be matched with
        // the wrong command.
        EXPECT_EQ(c->Line(), "220 VELT2500 Beta 12.01c.");
        c->Login(user, password);
        return c;
    }

    TempDir dir_;
    TempDir outside_;
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CUsers> users_;
    std::unique_ptr<CTermFtpServer> server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(TermFtp, LoginsThroughTheUsersAndSessionVariable) {
    auto c = std::make_unique<FtpTestClient>(server_->GetPort());
    c->Line();
    EXPECT_EQ(c->Ask("SYST"), "215 ZOZ Uzizevov Avidi.");
    c->Ask("USER system");
    EXPECT_EQ(c->Ask("PASS wrong"), "530 Login incorrect.");
    c->Ask("USER system");
    EXPECT_EQ(c->Ask("PASS pelican"), "230 User logged in, proceed.");
    // FTPSESSION follows the login, not the connection alone, and is for the terminal's scripts to
    // read. The wait below is needed because the session ends on the server's side, some time
    // after the client has gone.
    EXPECT_EQ(gVars->GetInt("FTPSESSION"), 1);
    c->Ask("QUIT");
    c.reset();
    // The session's end sets it back.
    while (gVars->GetInt("FTPSESSION") != 0)
        std::this_thread::yield();
    EXPECT_EQ(server_->SessionCount(), 0);
}

// Names that lead out of the terminal's directory, tried by a class-2 login.
TEST_F(TermFtp, TraversalTable) {
    // The links cover the ways out: "out" is a directory outside, "pw" a file outside, and "alias"
    // leads to a directory inside, to show that links as such are not refused.
    FtpWriteFile(outside_.Path() / "passwd", "outside");
    fs::create_directory(dir_.Path() / "sub");
    FtpWriteFile(dir_.Path() / "sub" / "in.txt", "inside");
    fs::create_directory_symlink(outside_.Path(), dir_.Path() / "out");
    fs::create_symlink(outside_.Path() / "passwd", dir_.Path() / "pw");
    fs::create_directory_symlink(dir_.Path() / "sub", dir_.Path() / "alias");
    // An absolute name starts at the terminal's directory, so /etc/passwd is looked for inside and
    // simply not found. Backslashes count as separators, or the third name would pass as one odd
    // file name.
    struct Case {
        const char* command;
        const char* reply;
    } cases[] = {
        {"RETR ../passwd", "550 Access denied."},
        {"RETR /etc/passwd", "550 No such file or directory."}, // inside: no such file
        {"RETR ..\\..\\etc\\passwd", "550 Access denied."},
        {"CWD ..", "550 Access denied."},
        {"CDUP", "550 Access denied."},
        {"CWD out", "550 Access denied."},
        {"RETR out/passwd", "550 Access denied."},
        {"RETR pw", "550 Access denied."},
        {"DELE pw", "550 Access denied."},
        {"MKD out/new", "550 Access denied."},
        {"SITE CHMOD 777 pw", "550 Access denied."},
        {"RNFR sub/in.txt", "350 File exists, ready for destination name."},
        {"RNTO out/stolen", "550 Access denied."},
        {"CWD alias", "250 Command successful."}, // a link that stays inside is fine
        {"CWD /sub", "250 Command successful."},
    };
    auto c = As("system", "pelican");
    // The cases share one session and depend on their order: RNTO needs the RNFR just before it,
    // and the directory changes come last so that the relative names above still start at the top.
    for (const auto& k : cases)
        EXPECT_EQ(c->Ask(k.command), k.reply) << k.command;
    // The replies alone don't prove that nothing happened, so the outside directory is looked at
    // as well.
    EXPECT_EQ(FtpFileText(outside_.Path() / "passwd"), "outside");
    EXPECT_FALSE(fs::exists(outside_.Path() / "new"));
    EXPECT_FALSE(fs::exists(outside_.Path() / "stolen"));
}

// The terminal's own files are never changed over FTP, whatever the class.
TEST_F(TermFtp, StateFilesAreRefused) {
    for (const char* name : {"user.dat", "eeprom.bin", "clockofs.dat", "timb.dat", "tcadip.dat"})
        FtpWriteFile(dir_.Path() / name, "state");
    // Names ending in .tmp are refused too, since a file put there could end up in a state file's
    // place. The flag marks uploads, which get a data connection first so that its absence can't
    // be the reason for the refusal.
    struct Case {
        const char* command;
        bool data;
    } cases[] = {
        {"DELE config.ini", false},           {"DELE user.dat", false}, {"RNFR eeprom.bin", false},
        {"STOR clockofs.dat", true},          {"APPE timb.dat", true},  {"STOR timb.dat.tmp", true},
        {"SITE CHMOD 777 tcadip.dat", false}, {"RETR user.dat", false}, {"STOR config.ini", true},
        {"STOR inifiles.tmp", true},
    };
    auto c = As("system", "pelican");
    for (const auto& k : cases) {
        std::unique_ptr<CSocket> d;
        if (k.data) d = c->Passive();
        EXPECT_EQ(c->Ask(k.command), "550 Access denied.") << k.command;
    }
    c->Ask("RNFR free.txt");
    FtpWriteFile(dir_.Path() / "free.txt", "f");
    EXPECT_EQ(c->Ask("RNFR free.txt"), "350 File exists, ready for destination name.");
    // Both names of a rename are checked: an allowed source must not be moved onto a state file.
    // Afterwards the source is still in place.
    EXPECT_EQ(c->Ask("RNTO user.dat"), "550 Access denied.");
    for (const char* name : {"user.dat", "eeprom.bin", "clockofs.dat", "timb.dat", "tcadip.dat"})
        EXPECT_EQ(FtpFileText(dir_.Path() / name), "state") << name;
    EXPECT_TRUE(fs::exists(dir_.Path() / "free.txt"));
}

TEST_F(TermFtp, ConfigIsServedMaskedAtLevel99Only) {
    auto c = As("system", "pelican");
    // The data connection has to be opened before RETR, and its content is read to the end before
    // the closing 226 is expected.
    auto d = c->Passive();
    EXPECT_EQ(c->Ask("RETR config.ini"), "150 Opening data connection.");
    const std::string text = FtpReadAll(*d);
    EXPECT_EQ(c->Line(), "226 Transfer complete.");
    // Only the value is replaced, so the key stays readable, and a harmless entry such as DESC
    // comes through unchanged.
    EXPECT_NE(text.find("CRYPT=********"), std::string::npos) << text;
    EXPECT_NE(text.find("DESC=Ingresso"), std::string::npos) << text;
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    // The stored password digests are secret too.
    EXPECT_NE(text.find("PASSWORD=********"), std::string::npos) << text;
    c->Ask("QUIT");

    // USERLEVEL=5 in SetUp() lies between the thresholds 1 and 50, hence class 1. The file
    // "anything" does not exist, yet the reply is a denial: the class is checked before the file
    // is looked for.
    auto u = As("user", "plum"); // level 5: class 1
    EXPECT_EQ(u->Ask("RETR config.ini"), "550 Access denied.");
    EXPECT_EQ(u->Ask("DELE anything"), "550 Access denied.");
}

} // namespace
