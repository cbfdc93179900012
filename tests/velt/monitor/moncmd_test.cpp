/*
 * Types command lines into the monitor console at a chosen level and checks both the answer and
 * what the configuration file holds afterwards. The fixture gives each test an empty temporary
 * directory, a store whose file lies in it and a console with the settings commands; a test that
 * needs the terminal commands builds a TermContext and adds them to the same console. Run sends a
 * line with its level, and Stored reads the result back from the file, so a refusal has to leave
 * the file as it was. The login test works differently: it opens numbered sessions on a
 * CThreadMonitor, which take their level from the login.
 */
#include "monitor/moncmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "core/termio.h"
#include "fakeports.h"
#include "tempdir.h"
#include "monitor/thmon.h"
#include "core/users.h"
#include "vireo/net/monitor.h"

namespace {

// An empty part is found in every text. RefusedValuesSayWhy uses this for rows whose answer is not
// checked, and a check that something is absent needs a part that is not empty.
bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The settings commands through the tunnel console, on a store of its own.
class MonitorSettings : public ::testing::Test {
protected:
    // The path comes from dir_, so dir_ has to be built before config_. Members are built in the
    // order of their declaration, whatever order is written here.
    MonitorSettings() : config_((dir_ / "config.ini").c_str()) {
        AddConfigCommands(console_, config_);
    }
    // The level goes with each line, so one test can try the same command at several levels
    // without a login.
    std::string Run(const std::string& line, int level) { return console_.RunLine(line, level); }
    // Reads the file and not the values in memory, so a change that never reached the disk is
    // noticed. With the empty default a key the file lacks reads as empty text: TERM ID gives ""
    // here until something stores it, though its value in use is already 1.
    std::string Stored(const char* section, const char* key) {
        char value[128];
        config_.GetStringFromFile(section, key, "", value, sizeof value);
        return value;
    }

    // Keep this order: config_ needs the directory when it is built, and the console is destroyed
    // first, before the store its commands were given.
    TempDir dir_;
    CConfigFileTerm config_;
    CMonitorConsole console_;
};

TEST_F(MonitorSettings, SecretsAreMaskedAtEveryLevel) {
    for (int level : {0, 5, 99}) {
        EXPECT_EQ(Run("show config CONFIG PASSWORD", level),
                  "Config CONFIG:PASSWORD ==> ********\n");
        // A listing of a whole section is a second way to a secret, so it is checked apart from
        // the single key. The mask has a fixed text and shows nothing of the value's length.
        const std::string section = Run("show section USER", level);
        EXPECT_TRUE(Has(section, "USERPASSWORD     = ********")) << section;
        // The stored text must not show up either, in case the mask were only added beside it.
        // This needs a value in the file, because Has finds empty text anywhere.
        EXPECT_FALSE(Has(section, Stored("USER", "USERPASSWORD"))) << section;
    }
}

TEST_F(MonitorSettings, SecretsChangeOnlyAtTheHighestLevel) {
    const std::string before = Stored("CONFIG", "PASSWORD");
    // The third line repeats the first in small letters: the check of the level must match section
    // and key without regard to case, or another spelling would get past it.
    for (const char* line : {"set config CONFIG PASSWORD x", "clear config CONFIG PASSWORD",
                             "set config config password x"}) {
        // 98 is the last level below the limit, so a comparison that is off by one shows here.
        EXPECT_TRUE(Has(Run(line, 98), "riservato al livello 99")) << line;
        EXPECT_EQ(Stored("CONFIG", "PASSWORD"), before);
    }
    // The answer to a set gives the new value and then the old one in brackets. Both places need
    // the mask.
    EXPECT_EQ(Run("set config CONFIG PASSWORD other", 99),
              "Config CONFIG:PASSWORD ==> ******** (********)\n");
    // The file gets the digest of the password and not the text that was typed.
    EXPECT_EQ(Stored("CONFIG", "PASSWORD"), PasswordDigest("other"));
    CUsers users(config_, dir_.Path().string());
    // Login returns the user's level, or -1 when it refuses. The password was set in small letters
    // and is accepted in capitals, so its case does not count.
    EXPECT_EQ(users.Login("system", "OTHER"), 99);
    EXPECT_EQ(users.Login("system", "pelican"), -1);
}

TEST_F(MonitorSettings, PlainKeysShowSetAndClear) {
    // The new value comes first and the replaced one in brackets: 7 takes the place of the default
    // 1.
    EXPECT_EQ(Run("set config TERM ID 7", 5), "Config TERM:ID ==> 7 (1)\n");
    // Section and key are found in any case, and the answer repeats them as they were typed.
    EXPECT_EQ(Run("show config term id", 0), "Config term:id ==> 7\n");
    EXPECT_EQ(Run("clear config TERM DESC", 5), "Azzerato config TERM:DESC\n");
    EXPECT_EQ(Run("show config TERM DESC", 0), "Config TERM:DESC ==> \n");
    EXPECT_EQ(Run("show config TERM NOPE", 0), "Parametro NOPE non trovato nella sezione TERM\n");
    // A file name outside the terminal's directory is refused by the store.
    EXPECT_TRUE(Has(Run("set config CONFIG APP /etc/passwd", 5), "Valore non memorizzato"));
    // Below its level the command is not there at all.
    EXPECT_TRUE(Has(Run("set config TERM ID 8", 4), "Comando sconosciuto"));
}

// Who may set and clear which key: open keys from level 5, secret and privileged keys only
// at 99; below 5 neither command is there at all.
TEST_F(MonitorSettings, SetAndClearByLevelAndKey) {
    constexpr const char* kUnknown = "Comando sconosciuto";
    constexpr const char* kReserved = "riservato al livello 99";
    // The rows share one store and run from top to bottom, so each expected value builds on the
    // rows before it. USERLEVEL becomes 50 at level 99, is still 50 after the refused clear at 98,
    // and ends as "0", since clearing this number writes a zero and not an empty text. Moving a
    // row can change what the later ones must expect.
    struct Case {
        int level;
        const char* command;
        const char* section;
        const char* key;
        const char* refusal; // null: done
        std::string stored;  // the file's value afterwards
    } cases[] = {
        {0, "clear config TERM DESC", "TERM", "DESC", kUnknown, ""},
        {4, "clear config TERM DESC", "TERM", "DESC", kUnknown, ""},
        {4, "set config TERM DESC SALA", "TERM", "DESC", kUnknown, ""},
        {5, "set config TERM DESC SALA", "TERM", "DESC", nullptr, "SALA"},
        {5, "clear config TERM DESC", "TERM", "DESC", nullptr, ""},
        {5, "set config USER USERLEVEL 50", "USER", "USERLEVEL", kReserved, ""},
        {98, "set config USER USERLEVEL 50", "USER", "USERLEVEL", kReserved, ""},
        {99, "set config USER USERLEVEL 50", "USER", "USERLEVEL", nullptr, "50"},
        {98, "clear config USER USERLEVEL", "USER", "USERLEVEL", kReserved, "50"},
        {99, "clear config USER USERLEVEL", "USER", "USERLEVEL", nullptr, "0"},
        {98, "set config USER GUESTLEVEL 9", "USER", "GUESTLEVEL", kReserved, ""},
        {98, "set config TIME REALCLOCK 1", "TIME", "REALCLOCK", kReserved, ""},
        {98, "set config PROTBYTE SERVER 10.0.0.9", "PROTBYTE", "SERVER", kReserved, ""},
        {99, "set config PROTBYTE SERVER 10.0.0.9", "PROTBYTE", "SERVER", nullptr, "10.0.0.9"},
        {98, "clear config PROTBYTE SERVER", "PROTBYTE", "SERVER", kReserved, "10.0.0.9"},
        {5, "clear config PROTBYTE SERVER", "PROTBYTE", "SERVER", kReserved, "10.0.0.9"},
        {98, "set config PROTBYTE REMOTEADMIN 1", "PROTBYTE", "REMOTEADMIN", kReserved, ""},
        {99, "set config PROTBYTE REMOTEADMIN 1", "PROTBYTE", "REMOTEADMIN", nullptr, "1"},
        {98, "clear config PROTBYTE REMOTEADMIN", "PROTBYTE", "REMOTEADMIN", kReserved, "1"},
        {98, "set config USER ADMINSECRET x", "USER", "ADMINSECRET", kReserved, ""},
        {99, "set config USER ADMINSECRET x", "USER", "ADMINSECRET", nullptr, "x"},
        {99, "set config PROTBYTE CRYPT NEWKEY", "PROTBYTE", "CRYPT", nullptr, "NEWKEY"},
        {98, "clear config PROTBYTE CRYPT", "PROTBYTE", "CRYPT", kReserved, "NEWKEY"},
        {99, "clear config PROTBYTE CRYPT", "PROTBYTE", "CRYPT", nullptr, ""},
    };
    for (const Case& c : cases) {
        // Several rows repeat a command at another level, so the trace needs both to tell them
        // apart.
        SCOPED_TRACE(std::to_string(c.level) + " " + c.command);
        const std::string out = Run(c.command, c.level);
        // A command that was done is recognised by the absence of the three refusal texts, because
        // the wording of success differs between set and clear.
        if (c.refusal != nullptr)
            EXPECT_TRUE(Has(out, c.refusal)) << out;
        else
            EXPECT_FALSE(Has(out, kUnknown) || Has(out, kReserved) ||
                         Has(out, "non memorizzato"))
                << out;
        // Checked after a refusal too: the answer alone would not show that the file was left
        // untouched.
        EXPECT_EQ(Stored(c.section, c.key), c.stored);
    }
}

// A value the key cannot take is refused with the reason, and the file keeps the old value;
// "idconfig" follows the same rule as "set config TERM ID".
TEST_F(MonitorSettings, RefusedValuesSayWhy) {
    // "idconfig" is one of the terminal commands, which the fixture does not add. The context
    // lives only as long as this test body, so the commands added with it are run only here.
    TermContext context(config_);
    AddTerminalCommands(console_, context);
    constexpr const char* kStored = "Config ";
    // The whole text has to be a number, so "12abc" fails, and so does a number too large to be
    // held, such as 99999999999. A value that can be read is then held against the key's range:
    // 100 is outside 0..99. What is stored is the number and not its spelling, so "+7" becomes
    // "7". Clearing COMPORT is refused by the same check, as its range starts at 1.
    struct Case {
        const char* command;
        const char* said; // what the answer must hold; kStored or "" when the value is taken
        const char* section;
        const char* key;
        std::string stored;
    } cases[] = {
        {"set config TERM ID abc",
         "Valore 'abc' rifiutato per TERM:ID: non e' un numero\n"
         "Valore non memorizzato\n",
         "TERM", "ID", ""},
        {"set config TERM ID 12abc", "non e' un numero", "TERM", "ID", ""},
        {"set config TERM ID 99999999999", "non e' un numero", "TERM", "ID", ""},
        {"set config TERM ID 100", "fuori dall'intervallo 0..99", "TERM", "ID", ""},
        {"set config TERM ID 99", kStored, "TERM", "ID", "99"},
        {"idconfig abc", "non e' un numero", "TERM", "ID", "99"},
        {"idconfig -3", "Valore '-3' rifiutato per TERM:ID: fuori dall'intervallo 0..99", "TERM",
         "ID", "99"},
        {"idconfig 0", "", "TERM", "ID", "0"},
        {"idconfig +7", "", "TERM", "ID", "7"},
        {"set config PROTBYTE PORT 70000", "fuori dall'intervallo 0..65535", "PROTBYTE", "PORT",
         ""},
        {"set config PROTBYTE COMPORT 0", "fuori dall'intervallo 1..", "PROTBYTE", "COMPORT", ""},
        {"clear config PROTBYTE COMPORT", "fuori dall'intervallo 1..", "PROTBYTE", "COMPORT", ""},
        {"set config PROTBYTE SERIAL -2", "fuori dall'intervallo -1..2", "PROTBYTE", "SERIAL", ""},
        {"set config PROTBYTE SERIAL -1", kStored, "PROTBYTE", "SERIAL", "-1"},
        {"set config CONFIG APP /etc/passwd", "nome di file fuori dalla cartella", "CONFIG", "APP",
         ""},
        {"set config TERM DESC abc", kStored, "TERM", "DESC", "abc"},
        {"set config LOG LIMIT -5", kStored, "LOG", "LIMIT", "-5"}, // no range: any number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Level 99 keeps the level rules out of the way, so a refusal can only come from the
        // value.
        const std::string out = Run(c.command, 99);
        EXPECT_TRUE(Has(out, c.said)) << out;
        // The first comparison is between pointers, not texts. A row for a stored value therefore
        // has to name kStored itself; the same words written out again could have another address
        // and count as a refusal.
        const bool refused = c.said != kStored && *c.said != '\0';
        EXPECT_EQ(Has(out, "Valore non memorizzato"), refused) << out;
        EXPECT_EQ(Stored(c.section, c.key), c.stored);
    }
    // The value in use follows the file: the last accepted identifier was "+7", and the refused
    // ones left no trace in memory.
    EXPECT_EQ(config_.GetTermId(), 7);
}

TEST_F(MonitorSettings, ImportIntoTheBadgeList) {
    // The list and the badge file are named without a directory, so the test works inside the
    // temporary one. The old directory is put back at the end, which is why the checks in between
    // are EXPECT and not ASSERT: a failed ASSERT would return early and leave later tests in the
    // wrong place.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir_.Path());
    {
        BadgeSettings settings = BadgeSettingsFromConfig(config_);
        settings.file = "badge.dat";
        CBadges badges(settings);
        TermContext context(config_);
        // The import command reaches the list through this pointer. Only badges are given to the
        // context here, so "import user" at level 99 finds its command but no user list.
        context.badges = &badges;
        AddTerminalCommands(console_, context);
        // The stream is a temporary and closes at the end of this statement, so both records are
        // on disk before the import opens the file.
        std::ofstream("list.txt") << "A W 12345 0\nA W 67890 1\n";
        EXPECT_TRUE(Has(Run("import badge list.txt", 5), "Importated 2 badge from list.txt"));
        EXPECT_EQ(badges.GetCount(), 2);
        EXPECT_TRUE(Has(Run("import badge missing.txt", 5), "Errore import badge"));
        // A path that leaves the directory is refused by its name, before it matters whether the
        // file exists. The next line shows that the configuration file is refused as well, even at
        // the top level.
        EXPECT_TRUE(Has(Run("import badge ../list.txt", 5), "Nome file non ammesso"));
        EXPECT_TRUE(Has(Run("import badge config.ini", 99), "Nome file non ammesso"));
        EXPECT_TRUE(Has(Run("import user list.txt", 99), "Lista user non disponibile"));
        EXPECT_TRUE(Has(Run("import user list.txt", 98), "Comando sconosciuto"));
    }
    // Done after the inner block, so the badge list is destroyed while its relative file name
    // still points into the temporary directory.
    std::filesystem::current_path(previous);
}

// "wd" switches the watchdog device itself, and its kicks with it; level 10 is needed.
TEST_F(MonitorSettings, WatchdogIsSwitchedOffAndOn) {
    FakePorts ports;
    // Declared after ports, so it is destroyed first and never outlives the ports it refers to.
    CTermIo io(ports);
    TermContext context(config_);
    context.outputs = &io;
    AddTerminalCommands(console_, context);
    EXPECT_TRUE(Has(Run("wd 0", 9), "Comando sconosciuto"));
    // The refused command wrote nothing to the ports, and neither did setting up the CTermIo.
    EXPECT_TRUE(ports.Take().empty());
    EXPECT_EQ(Run("wd 0", 10), "WdOff\n");
    EXPECT_EQ(ports.Take(), std::vector<std::string>{"E0"});
    EXPECT_FALSE(io.WatchdogOn());
    EXPECT_EQ(Run("wd 1", 10), "WdOn\n");
    // Switching on makes two writes in this order, the enable and then a first kick; switching off
    // made just one.
    EXPECT_EQ(ports.Take(), (std::vector<std::string>{"E1", "K"}));
    EXPECT_TRUE(io.WatchdogOn());
}

TEST_F(MonitorSettings, DefaultsBelowTheTopLevelKeepSecrets) {
    Run("set config USER GUESTPASSWORD kept", 99);
    Run("set config TERM ID 9", 5);
    // Taken from the file and not written out, so the test does not depend on how the secret is
    // stored.
    const std::string guest = Stored("USER", "GUESTPASSWORD");
    EXPECT_EQ(Run("config default", 5), "Impostazione parametri di default\n");
    EXPECT_EQ(Stored("USER", "GUESTPASSWORD"), guest);
    // The copy in memory must survive as well; a later save could otherwise write the default over
    // the kept secret.
    EXPECT_EQ(config_.GetString("USER", "GUESTPASSWORD"), guest);
    EXPECT_EQ(Stored("TERM", "ID"), "1");
    // At the top level every key goes back, secrets included.
    Run("config default", 99);
    EXPECT_EQ(Stored("USER", "GUESTPASSWORD"), PasswordDigest("ravel"));
}

TEST_F(MonitorSettings, SectionsAreListedOnce) {
    const std::string out = Run("show sections", 0);
    EXPECT_TRUE(Has(out, "Sezioni di configurazione\n\tTCPIP\n\tTERM\n\tCONFIG\n")) << out;
    // The first and the last place found are the same when the name is listed no more than once.
    // The tabs and line end keep longer names from matching.
    EXPECT_EQ(out.find("\tREADER\n"), out.rfind("\tREADER\n"));
}

// Each session asks for its own login, once; a login never serves another session.
TEST_F(MonitorSettings, TunnelSessionsLogInEachTime) {
    CUsers users(config_, dir_.Path().string());
    TermContext context(config_);
    // The monitor does not know the user list; it gets a function that returns a level or -1. The
    // function refers to users, which is therefore declared first and lives longer.
    CThreadMonitor monitor(context,
                           [&](const char* n, const char* p) { return users.Login(n, p); });
    // The rows form one conversation. After the opening, the first line is taken as the name, the
    // second as the password, and later lines as commands at the level of that login. A refused
    // password or "quit" ends the session, and from then on it answers with empty text.
    struct Step {
        uint64_t session; // 0: open the next session
        const char* line;
        const char* expected; // the whole output, or (with has) a part of it
        // Silence needs the exact comparison: a search for empty text would succeed on any output.
        bool has;
    } steps[] = {
        {0, nullptr, "Login :", true},
        {1, "guest", "\nPassword :", false},
        {1, "ravel", "\nLogin guest livello 0\n", false},
        {1, "show config TERM ID", "Config TERM:ID ==> 1\n", false},
        {1, "set config TERM ID 3", "Comando sconosciuto", true},
        {1, "quit", "", false},
        {1, "show config TERM ID", "", false}, // the session ended with quit
        {0, nullptr, "Login :", true},
        {1, "show config TERM ID", "", false}, // a line of the old session
        {2, "SYSTEM", "\nPassword :", false},
        {2, "PELICAN", "\nLogin SYSTEM livello 99\n", false},
        {2, "help", "shutdown", true},
        {0, nullptr, "Login :", true},      // reopened: level 99 is gone
        {3, "help", "\nPassword :", false}, // the line is taken as the name
        {3, "wrong", "\nAccess denied\n", false},
        {3, "SYSTEM", "", false}, // one attempt per session
        {3, "show config TERM ID", "", false},
    };
    // Sessions are numbered 1, 2, 3 in the order of the rows with session 0, and the other rows
    // use these numbers. Once session 2 is open, a line for session 1 gets no answer.
    uint64_t opened = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line != nullptr ? step.line : "open");
        const std::string out = step.session == 0 ? monitor.TunnelOpen(++opened)
                                                  : monitor.TunnelLine(step.session, step.line);
        if (step.has)
            EXPECT_TRUE(Has(out, step.expected)) << out;
        else
            EXPECT_EQ(out, step.expected);
    }
}

} // namespace
