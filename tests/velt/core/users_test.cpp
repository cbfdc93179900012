/*
 * Checks the terminal's user list and its logins: built-in names, the admin code that changes each
 * minute, the import of text lines, and what reaches the file and the log. The fixture builds a
 * CUsers on a configuration in a temporary directory, and the tests change settings, the clock or
 * the list and then judge by what Login returns. Login gives the user's level, or -1 when it
 * refuses, so 0 is a successful login. SetString reports success with a nonzero value, unlike
 * Import, which returns the number of lines applied.
 */
#include "core/users.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cfgterm.h"
#include "logcapture.h"
#include "tempdir.h"
#include "vireo/core/datetime.h"

namespace {

// A local wall time to the second.
BrokenTime At(int day, int month, int year, int hour, int minute, int second) {
    BrokenTime tm;
    tm.tm_mday = day;
    // The fields follow struct tm, with months from 0 and years from 1900: December 2026 becomes
    // 11 and 126.
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return tm;
}

class Users : public ::testing::Test {
protected:
    void SetUp() override {
        LoadClockOffset(nullptr); // the clock moves in memory only
        config_ = std::make_unique<CConfigFileTerm>((dir_ / "config.ini").c_str());
        users_ = std::make_unique<CUsers>(*config_, dir_.Path().string());
        users_->Load();
    }
    void TearDown() override {
        // Goes before the configuration, which it still reads at each login.
        users_.reset();
        LoadClockOffset(nullptr); // back to the machine's clock
    }
    // Moves the terminal's clock to a local time.
    static void ClockAt(const BrokenTime& tm) { ASSERT_EQ(SetLocalTime(tm), 0); }

    int Import(const std::string& text) {
        const std::string path = dir_ / std::string("user.imp");
        // The stream is a temporary and is closed at the end of the statement, so the text is
        // complete on disk before the import opens it.
        std::ofstream(path) << text;
        return users_->Import(path.c_str());
    }

    // Declared first and so destroyed last: the directory outlives the objects that keep files in
    // it.
    TempDir dir_;
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CUsers> users_;
};

// The digests in an existing list that others could read become the owner's alone at start;
// a list already private is left as it is.
TEST(UserFile, AnExistingListReadableByOthersIsNarrowedAtStart) {
    for (const mode_t before : {mode_t{0644}, mode_t{0666}, mode_t{0600}, mode_t{0400}}) {
        SCOPED_TRACE(before);
        TempDir dir;
        const std::string path = dir / std::string("user.dat");
        std::ofstream(path) << "";
        // Set explicitly, because the mode of a newly created file also depends on the process's
        // umask.
        ASSERT_EQ(chmod(path.c_str(), before), 0);
        CConfigFileTerm config((dir / "config.ini").c_str());
        // The constructor alone must narrow the file; Load is not called.
        CUsers users(config, dir.Path().string());
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Any bit for the group or others leads to 0600: 0644 & 077 is 044. For 0400 the result is
        // 0, and the file must not gain a write bit either.
        EXPECT_EQ(st.st_mode & 0777, (before & 077) != 0 ? 0600u : before);
    }
}

// Letters are folded to upper case before digesting, which is why passwords match in either case.
TEST(UserDigest, CaseAndSizeOfTheOutput) {
    char upper[CUsers::kDigestSize], lower[CUsers::kDigestSize];
    ASSERT_EQ(CUsers::Digest("PLUM", upper, sizeof upper), 0);
    ASSERT_EQ(CUsers::Digest("plum", lower, sizeof lower), 0);
    EXPECT_STREQ(upper, lower);
    // hashlib.md5(b"PLUM\0"): the terminator is part of the digested text.
    EXPECT_STREQ(upper, "D5EF89549A9C011318151F2F3B1C5884");
    // One byte too short. The call must refuse before it writes, and the old text shows whether it
    // did.
    char small[CUsers::kDigestSize - 1] = "unchanged";
    EXPECT_EQ(CUsers::Digest("plum", small, sizeof small), 1);
    EXPECT_STREQ(small, "unchanged");
}

// The level is stored lowest byte first whatever the machine's own order, and a negative value
// must come back with its sign.
TEST(UserRecordLevel, LittleEndianSigned) {
    UserRecord r{};
    r.SetLevel(0x01020304);
    EXPECT_EQ(r.level[0], 0x04);
    EXPECT_EQ(r.level[3], 0x01);
    EXPECT_EQ(r.GetLevel(), 0x01020304);
    r.SetLevel(-2);
    EXPECT_EQ(r.GetLevel(), -2);
}

TEST_F(Users, BuiltInLogins) {
    // Set after the fixture has built and loaded the list, so the levels must be read from the
    // configuration at login.
    config_->SetInt("USER", "USERLEVEL", 5);
    config_->SetInt("USER", "GUESTLEVEL", 2);
    struct Case {
        const char* name;
        const char* password;
        int level;
    } const cases[] = {
        {"system", "pelican", 99}, {"SYSTEM", "PELICAN", 99}, {"system", "plum", -1},
        {"user", "plum", 5},       {"User", "PLUM", 5},       {"user", "", -1},
        {"guest", "ravel", 2},     {"guest", "pelican", -1},  {"nobody", "pelican", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(users_->Login(c.name, c.password), c.level) << c.name << "/" << c.password;
}

TEST_F(Users, ChangedPasswordWorksAtOnce) {
    ASSERT_NE(config_->SetString("USER", "GUESTPASSWORD", "newone"), 0);
    EXPECT_EQ(users_->Login("guest", "ravel"), -1);
    // No GUESTLEVEL is set here, so the level is 0, which still is an accepted login.
    EXPECT_EQ(users_->Login("guest", "NewOne"), 0);
}

TEST_F(Users, AdminCodeFoldsTheMinuteAndTheSecret) {
    // Values from hashlib.md5 over name, ddmmyyyyHHMM and secret: first four bytes, big
    // endian, modulo 100000.
    const BrokenTime t = At(15, 12, 2026, 10, 30, 5);
    // The time goes in as 151220261030. The seconds are not part of it, so the code holds for the
    // whole minute, and the name counts the same in either case.
    EXPECT_EQ(CUsers::AdminCode("admin", t, ""), "91178");
    EXPECT_EQ(CUsers::AdminCode("ADMIN", t, ""), "91178");
    EXPECT_EQ(CUsers::AdminCode("admin", At(15, 12, 2026, 10, 31, 0), ""), "50201");
    EXPECT_EQ(CUsers::AdminCode("admin", t, "s3cret"), "82964");
}

TEST_F(Users, AdminCodeOnlyInItsMinute) {
    // hashlib.md5 as above with the secret "s3cret": 82964 at 10:30, 58741 at 10:31.
    ASSERT_NE(config_->SetString("USER", "ADMINSECRET", "s3cret"), 0);
    ClockAt(At(15, 12, 2026, 10, 30, 5));
    EXPECT_EQ(users_->Login("admin", "82964"), CUsers::kAdminLevel);
    EXPECT_EQ(users_->Login("Admin", "82964"), CUsers::kAdminLevel);
    EXPECT_EQ(users_->Login("admin", "58741"), -1); // the next minute's code
    ClockAt(At(15, 12, 2026, 10, 31, 5));
    // There is no tolerance on either side: the code is refused as soon as its minute has passed,
    // just as the next one was refused before its minute began.
    EXPECT_EQ(users_->Login("admin", "82964"), -1);
    EXPECT_EQ(users_->Login("admin", "58741"), CUsers::kAdminLevel);
}

TEST_F(Users, AdminCodeWithASiteSecret) {
    ClockAt(At(15, 12, 2026, 10, 30, 5));
    ASSERT_NE(config_->SetString("USER", "ADMINSECRET", "s3cret"), 0);
    EXPECT_EQ(users_->Login("admin", "91178"), -1); // the code without the secret
    EXPECT_EQ(users_->Login("admin", "82964"), CUsers::kAdminLevel);
}

// With no secret set, the code could be worked out from the name and the clock alone, so the admin
// login stays off.
TEST_F(Users, AdminLoginRefusedWithoutASecret) {
    ClockAt(At(15, 12, 2026, 10, 30, 5));
    ASSERT_EQ(config_->GetString("USER", "ADMINSECRET"), "");
    // The code an empty secret would give, and the code of a secret not set.
    EXPECT_EQ(users_->Login("admin", "91178"), -1);
    EXPECT_EQ(users_->Login("ADMIN", "91178"), -1);
    EXPECT_EQ(users_->Login("admin", "82964"), -1);
    // Setting a secret turns it on at once; clearing it turns it off again.
    ASSERT_NE(config_->SetString("USER", "ADMINSECRET", "s3cret"), 0);
    EXPECT_EQ(users_->Login("admin", "82964"), CUsers::kAdminLevel);
    config_->SetString("USER", "ADMINSECRET", "");
    // After storing an empty value the test asks LastWriteFailed whether the write went through,
    // and does not rely on what SetString returned.
    ASSERT_FALSE(config_->LastWriteFailed());
    EXPECT_EQ(users_->Login("admin", "82964"), -1);
    EXPECT_EQ(users_->Login("admin", "91178"), -1);
}

TEST_F(Users, AdminLoginEnabledIsLoggedOnceAtConstruction) {
    const auto count = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Admin login enabled") != std::string::npos;
        });
    };
    {
        // The capture has to exist before the object, since the line is logged by the constructor.
        // The block ends this capture before the second one starts.
        LogCapture log(kLevelNotice);
        CUsers off(*config_, dir_.Path().string());
        EXPECT_EQ(count(log.Messages()), 0);
    }
    ASSERT_NE(config_->SetString("USER", "ADMINSECRET", "s3cret"), 0);
    LogCapture log(kLevelNotice);
    CUsers on(*config_, dir_.Path().string());
    ClockAt(At(15, 12, 2026, 10, 30, 5));
    // Made while the log is still captured, so the count of 1 below also shows that a login does
    // not repeat the line.
    EXPECT_EQ(on.Login("admin", "82964"), CUsers::kAdminLevel);
    const auto lines = log.Messages();
    EXPECT_EQ(count(lines), 1);
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(Users, ImportAddsDeletesAndRefuses) {
    LogCapture log(kLevelVerbose);
    // A line holds the action, the name, the password and an optional level. Refused are the two
    // reserved names in any case, a missing password, the levels 100 and -1, a name already listed
    // in another case, and a name of 33 characters.
    const int applied = Import("A bob Secret 10\n"
                               "A ADMIN x 5\n"
                               "a System x 1\n"
                               "A carol pw\n"
                               "A dave\n"
                               "A eve pw 100\n"
                               "A frank pw -1\n"
                               "A Bob other 3\n" // a name that exists in another case
                               "A " +
                               std::string(33, 'n') +
                               " pw 1\n"
                               "D carol\n");
    EXPECT_EQ(applied, 3); // bob, carol, and the delete of carol
    EXPECT_EQ(users_->GetCount(), 1);
    EXPECT_EQ(users_->Login("BOB", "SECRET"), 10);
    // The refused second line for the same name must not have replaced the first password.
    EXPECT_EQ(users_->Login("bob", "other"), -1);
    EXPECT_EQ(users_->Login("carol", "pw"), -1);
    EXPECT_EQ(users_->Login("dave", ""), -1);
    EXPECT_EQ(users_->Login("eve", "pw"), -1);
    const auto lines = log.Messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Tentativo creazione utente ADMIN") != std::string::npos;
    }));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Tentativo creazione utente System") != std::string::npos;
    }));
    // The admin login stays the service code's.
    ClockAt(At(15, 12, 2026, 10, 30, 5));
    EXPECT_EQ(users_->Login("admin", "x"), -1);
}

TEST_F(Users, PurgeThenAddAndRestart) {
    ASSERT_EQ(Import("A old pw 1\nA kept pw 2\n"), 2);
    // P empties the list and is not counted itself, so only the added user makes up the 1.
    ASSERT_EQ(Import("P\nA zed Zpass 7\n"), 1);
    EXPECT_EQ(users_->Login("old", "pw"), -1);
    EXPECT_EQ(users_->Login("zed", "zpass"), 7);
    // A new process finds the same list.
    users_ = std::make_unique<CUsers>(*config_, dir_.Path().string());
    EXPECT_EQ(users_->Load(), 1);
    EXPECT_EQ(users_->Login("ZED", "ZPASS"), 7);
}

TEST(UserFileName, StaysInTheTerminalsDirectory) {
    TempDir dir;
    std::ofstream(dir / std::string("config.ini")) << "[USER]\nFILE=../outside.dat\n";
    CConfigFileTerm config((dir / std::string("config.ini")).c_str());
    CUsers users(config, dir.Path().string());
    // A configured name that leads out of the directory is ignored in favour of the default
    // user.dat.
    EXPECT_EQ(std::string(users.GetFileName()), dir / std::string("user.dat"));
}

// The monitor's and the FTP server's sessions log in while an import changes the list.
TEST_F(Users, ConcurrencyLoginsWhileImporting) {
    ASSERT_EQ(Import("A bob pw 4\n"), 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 2; ++t) {
        sessions.emplace_back([&] {
            int runs = 0;
            // The check of runs gives each session at least one pass, even if the imports are over
            // before the thread starts.
            while (!stop || runs == 0) {
                EXPECT_EQ(users_->Login("bob", "pw"), 4);
                EXPECT_EQ(users_->Login("system", "pelican"), 99);
                ++runs;
            }
        });
    }
    // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
    // ends the process. Each import adds a user and removes it, so two lines are applied and bob
    // is never touched.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Import("A user" + std::to_string(i) + " pw 1\nD user" + std::to_string(i) + "\n"),
                  2);
    // Must come before the joins, as the sessions loop until they see it.
    stop = true;
    for (std::thread& s : sessions)
        s.join();
}

TEST_F(Users, FileReadableByItsOwnerOnly) {
    ASSERT_EQ(Import("A bob pw 1\n"), 1);
    struct stat st;
    ASSERT_EQ(stat((dir_ / std::string("user.dat")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, CUsers::kRecordSize + 1);
    // A P line builds the list anew in a file of its own.
    ASSERT_EQ(Import("P\nA zed pw 2\n"), 1);
    ASSERT_EQ(stat((dir_ / std::string("user.dat")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Users, NoPasswordOrDigestInTheLog) {
    // Captures at the trace level and from before the first import, so that the most detailed
    // messages are searched too.
    LogCapture log(kLevelTrace);
    ClockAt(At(15, 12, 2026, 10, 30, 5));
    ASSERT_NE(config_->SetString("USER", "ADMINSECRET", "s3cret"), 0);
    const std::vector<std::string> secrets = {"Sesame77", "pelican", "WrongPw1", "82964",
                                              "Hidden42", "s3cret"};
    // Two adds and a delete make three. One password is given in quotes, to cover that way of
    // reading it as well.
    ASSERT_EQ(Import("A bob Sesame77 10\nA ann \"Hidden42\" 1\nD ann\n"), 3);
    EXPECT_EQ(users_->Login("bob", "Sesame77"), 10);
    EXPECT_EQ(users_->Login("bob", "WrongPw1"), -1);
    EXPECT_EQ(users_->Login("system", "pelican"), 99);
    EXPECT_EQ(users_->Login("system", "WrongPw1"), -1);
    EXPECT_EQ(users_->Login("admin", "82964"), 100);
    const auto lines = log.Messages();
    // Without any lines the search below would pass and prove nothing.
    ASSERT_FALSE(lines.empty());
    for (const std::string& s : secrets) {
        // The digest is searched for too, as it would let a reader of the log test guesses at the
        // password.
        const std::string digest = PasswordDigest(s);
        for (const std::string& line : lines) {
            EXPECT_EQ(line.find(s), std::string::npos) << line;
            EXPECT_EQ(line.find(digest), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Login on bob level 10") != std::string::npos;
    }));
}

} // namespace
