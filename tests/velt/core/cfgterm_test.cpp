/*
 * Tests the terminal's configuration store by opening CConfigFileTerm on a config.ini in a
 * temporary directory and comparing what it registers, returns and writes back. ExpectedKeys
 * expands two text tables into a flat key list, which the registration test and the
 * fresh-directory test both use as their reference. Other tests first write the ini text with Put
 * or change keys through the setters, then read the result from the same store, from a second one,
 * or from the raw file. The constructor does real work: it encodes clear passwords, derives cached
 * settings and passes values to process-wide time and script state, so any file text must be in
 * place before it runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/cfgterm.h"
#include "tempdir.h"
#include "core/vars.h"
#include "vireo/core/datetime.h"

namespace {

// The expected key table, in registration order: section|key|type|default|marks (P preserved,
// S secret, F file name, A privileged). Numbered runs are added by ExpectedKeys.
const char* const kTable = R"(
TCPIP|IPADDRESS|t|127.0.0.1|P
TCPIP|IPMASK|t|255.255.255.0|P
TCPIP|IPDNS|t|0.0.0.0|P
TCPIP|IPROUTER|t|0.0.0.0|P
TERM|ENABLE|n|1|
TERM|MODE|t||
TERM|ID|n|1|
TERM|UPDTIME|n|0|
TERM|DESC|t|LUOGO|
TERM|KBDENABLE|n|1|
TERM|ISTANZE|n|1|
CONFIG|PASSWORD|t|pelican|S
CONFIG|PASSVNC|t|pelican|S
CONFIG|BOOT|n|1|
CONFIG|FSCK|n|1|
CONFIG|NAME|t|VELT|
CONFIG|APP|t|KZAPPCOD.EXE|F
CONFIG|REVERSE|n|0|P
CONFIG|SCALE|n|0|
CONFIG|KEYBOARD|n|-1|P
CONFIG|ADDRESS|t|1048576|P
CONFIG|TFTP|n|1|P
CONFIG|TARNAME|t|APP.TAR|F
CONFIG|COUNTRY|t|039|
CONFIG|PWDSETUP|t|5906|S
CONFIG|MENUSETUP|n|64|
BADGE|START|n|0|
BADGE|LEN|n|5|
BADGE|ISTART|n|0|
BADGE|ILEN|n|0|
BADGE|IMPIANTO|t|XXXXX|
BADGE|FILE|t|badge.dat|F
BADGE|ENTRATA|t|>|
BADGE|TIMKEY|n|500|
BADGE|VERSIONE|n|-1|
BADGE|LISTLEN|n|0|
BADGE|FORMAT|t||
BADGE|MINTIME|n|1000|
SOFTWARE|VERSION|n|0|
EVENT|BADGENOTVALID|t|notvalid.scr|F
EVENT|BADGEVALID|t|valid.scr|F
EVENT|BADGEERROR|t|badbadge.scr|F
EVENT|TERMMAIN|t|termmain.scr|F
EVENT|TERMUPD|t|termupd.scr|F
EVENT|AUTOEXEC|t|autoexec.scr|F
EVENT|SHUTDOWN|t|shutdown.scr|F
EVENT|PAUSE|t|pause.scr|F
EVENT|RELOAD|t|reload.scr|F
EVENT|RESTART|t|restart.scr|F
EVENT|CONFIG|t|config.scr|F
EVENT|KEYPRESSED|t||F
EVENT|SETUP|t|setup.scr|F
EVENT|TIMB|t|timb.scr|F
USER|FILE|t|user.dat|F
USER|USERPASSWORD|t|plum|S
USER|USERLEVEL|n|0|A
USER|GUESTPASSWORD|t|ravel|S
USER|GUESTLEVEL|n|0|A
USER|ADMINSECRET|t||SP
FTP|ENABLE|n|1|
FTP|TIMEOUT|n|120|
FTP|GUEST|n|0|A
FTP|USER|n|1|A
FTP|SUPER|n|50|A
FTP|PORT|n|21|
FTP|SYNC|n|0|
TFTP|SERVER|n|0|A
TFTP|PORT|n|69|
TELNET|ENABLE|n|1|
TELNET|PORT|n|23|
TELNET|IDLE|n|300|
TELNET|RELAYPORT|n|23|
TIME|TZ|t|ECT-1ECD|
TIME|SDST|t|00350200|
TIME|EDST|t|01050300|
TIME|TZPROT|n|0|
TIME|SERVTZ|t|ECT-1ECD|
TIME|SERVSDST|t|00350200|
TIME|SERVEDST|t|01050300|
TIME|REALCLOCK|n|0|A
RDATE|SERVER|t||
RDATE|INTERVAL|n|1000|
RDATE|ENABLE|n|0|
RDATE|WAIT|n|0|
RDATE|MODE|n|0|
LOG|LEVEL|n|5|
LOG|FILE|t|log.log|F
LOG|FILEOLD|t|log.old|F
LOG|LIMIT|n|102400|
LOG|SCRIPT|t|log.scr|F
LOG|ENABLE|n|1|
LOG|SYSLOG|n|0|
LOG|SERVER|t||
LOG|FACILITY|t|user|
LOG|SYSLOGPORT|n|514|
SMTP|SERVER|t||
SMTP|HOST|t||
SMTP|FROM|t||
CRON|ENABLE|n|1|
CRON|FILE|t|crontab|F
CRON|SCRIPT|t|cron.scr|F
CRON|SYNCCMOS|n|1|
TIMB|FILE|t|timb.dat|F
TIMB|SIZE|n|10000|
TIMB|FORMAT|t|%I %M %V %B %D|
TIMB|EXPORT|t|timb.out|F
TIMB|LIMIT|n|1000|
TIMB|FILTER|t||
TIMB|VERSOE|t|E|
TIMB|VERSOU|t|U|
TIMB|TIMBTYPE|n|1|
JVM|ENABLE|n|0|
JVM|MAIN|t|Test.class|F
JVM|CLASSPATH|t|RUNTIME.TAR/;CLASSES.TAR/|
BATTERY|CHARGE|n|100|
BATTERY|DISCHARGE|n|650|
BATTERY|CAPACITY|n|2000|
BATTERY|LEVEL|n|200|
BATTERY|TIME|n|100|
BATTERY|MODE|n|1|
BATTERY|ENABLE|n|1|
LAMP|MODE|n|2|
LAMP|ENABLE|n|1|
LAMP|TIMEBAT|n|3000|
LAMP|TIMEALIM|n|60000|
LAMP|INTERVAL|n|300|
LAMP|ENABLE|n|1|
VUDI|USER#20|t|*|P
VOV|PORT|n|3169|
VOV|SERVER|t||
VOV|MODE|n|0|
PROTKZ|ENABLE|n|0|
PROTBYTE|ENABLE|n|1|
PROTBYTE|VERSION|n|1|
PROTBYTE|PORT|n|16|
PROTBYTE|SERVER|t|0.0.0.0|A
PROTBYTE|SERVERPORT|n|0|
PROTBYTE|TIMERONLINE|n|5000|
PROTBYTE|DELAYNOTIMB|n|100|
PROTBYTE|SERIAL|n|-1|
PROTBYTE|COMPORT|n|2|
PROTBYTE|BAUD|n|9600|
PROTBYTE|PARITY|t|N|
PROTBYTE|DATA|n|8|
PROTBYTE|STOP|n|1|
PROTBYTE|MODEM|t|ATZ\rATE0\rATS0=1\r|
PROTBYTE|FLOW|n|2|
PROTBYTE|CRYPT|t|TWERL|S
PROTBYTE|REMOTEADMIN|n|0|A
RS485|ENABLE|n|0|
RS485|PORT|n|1|
RS485|ID|n|0|
RS485|BAUD|n|38400|
RS485|KEYTIMEOUT|n|5000|
RS485|LOGSERVER|t||
RS485|LOGPORT|n|514|
REMCTRL|ENABLE|n|1|
REMCTRL|READ|n|1|
REMCTRL|WRITE|n|50|
REMCTRL|PORT|n|5900|
READER|NREADER|n|1|
READERS
SMS|ENABLE|n|0|
SMS|PORT|n|2|
SMS|FLOW|n|0|
SMS|BAUD|n|115200|
SMS|INTERVAL|n|5000|
SMS|QUIET|n|1000|
SLAN|PORT|n|3001|
SLAN|ADDRESS|t||A
SLAN|IDLE|n|300|
INPUT|ENABLE|n|0|
INPUT|CLOCK|n|100|
INPUT|EVENT|t|input.scr|F
INPUT|COUNT#16|n|0|
INPUT|TIMER#16|n|0|
PINGER|ENABLE|n|0|
PINGER|SERVER|t||
SCHEDULER|ENABLE|n|0|
SCHEDULER|OUT#8|t||
SCHEDULER|DAY#7|t||
TELCLNT|ENABLE|n|0|
TELCLNT|SERVER|t||
TELCLNT|PORT|n|23|
TELCLNT|TERM|n|1|
TELCLNT|FONT|t|0|
TELCLNT|RAW|n|0|
TELCLNT|CAPTURE|n|0|
DAZ485|ENABLE|n|0|
DAZ485|LINE0|n|1|
DAZ485|LINE1|n|-1|
VSERIAL|ENABLE|n|0|
VSERIAL|CONFIG|t|0A|
IOROUTER|ENABLE|n|0|
IOROUTER|IN0|t|0000|
IOROUTER|OUT0|t|0000|
IOROUTER|IN1|t|1001|
IOROUTER|OUT1|t|0000|
IOROUTER|IN2|t|1002|
IOROUTER|OUT2|t|1001|
IOROUTER|IN3|t|0000|
IOROUTER|OUT3|t|1002|
IOROUTER|IN4|t|0000|
IOROUTER|OUT4|t|0000|
IOROUTER|IN5|t|0000|
IOROUTER|OUT5|t|0000|
IOROUTER|IN6|t|0000|
IOROUTER|OUT6|t|1101|
IOROUTER|IN7|t|0000|
IOROUTER|OUT7|t|1102|
IOROUTER|IN8|t|1101|
IOROUTER|OUT8|t|1201|
IOROUTER|IN9|t|1102|
IOROUTER|OUT9|t|1202|
IOROUTER|INA|t|1201|
IOROUTER|OUTA|t|1301|
IOROUTER|INB|t|1202|
IOROUTER|OUTB|t|1302|
IOROUTER|INC|t|1301|
IOROUTER|OUTC|t|1401|
IOROUTER|IND|t|1302|
IOROUTER|OUTD|t|1402|
IOROUTER|INE|t|1401|
IOROUTER|OUTE|t|1501|
IOROUTER|INF|t|1402|
IOROUTER|OUTF|t|1502|
LPR|ENABLE|n|0|
LPR|SERVER|t||
LPR|PRINTER|t|HP|
LPR|OPTIONS|t|addcr|
LPR|PORT|n|515|
)";

// Rows for one reader, as key|type|default|marks: unlike kTable they carry no section, so their
// fields sit one index lower. The READERS line in kTable marks the place where ten numbered copies
// go in, between READER:NREADER and SMS:ENABLE.
const char* const kReaderTable = R"(PORT|n|0|
BAUD|n|9600|
PARITY|t|N|
DATA|n|8|
STOP|n|1|
TYPE|n|0|
ISTANZA|n|0|
VERSO|n|0|
CODE|n|0|
PA|t||S
PB|t||S
PC|t||
PD|t||
DISPLAY|n|0|
ENABLE|n|0|
)";

// One registered key after expansion. The default is kept as text even for numeric keys, so a
// single field serves both types and the tests convert the store's integer before comparing.
struct Expected {
    std::string section, key;
    bool numeric;
    std::string def;
    std::string marks;
};

std::vector<std::string> Split(const std::string& line, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(line);
    std::string part;
    while (std::getline(in, part, sep))
        parts.push_back(part);
    // getline yields no last field when the text ends in a separator, so the empty one is added
    // here. Without it TERM|ENABLE|n|1| would give four parts, and reading the marks at f[4] in
    // ExpectedKeys would run past the end of the vector.
    if (!line.empty() && line.back() == sep) parts.emplace_back();
    return parts;
}

// Builds the reference list in registration order. A plain row gives one key, a row with # gives a
// numbered run starting at 0, and READERS gives 15 keys for each of 10 readers, 150 in all. The
// blank line that opens the raw string is skipped.
std::vector<Expected> ExpectedKeys() {
    std::vector<Expected> keys;
    std::stringstream in(kTable);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (line == "READERS") {
            for (int n = 0; n < 10; ++n) {
                std::stringstream rin(kReaderTable);
                std::string r;
                while (std::getline(rin, r)) {
                    // Fields here are key, type, default and marks. The reader number is appended
                    // to the key, so the copies run PORT0, BAUD0 and on to ENABLE0 before PORT1
                    // begins; swapping the two loops would break the positional comparison.
                    auto f = Split(r, '|');
                    // Only reader 0 is enabled by default, so the ENABLE default in the table row
                    // is replaced for every n.
                    std::string def = f[0] == "ENABLE" ? (n == 0 ? "1" : "0") : f[2];
                    keys.push_back({"READER", f[0] + std::to_string(n), f[1] == "n", def, f[3]});
                }
            }
            continue;
        }
        auto f = Split(line, '|');
        const auto hash = f[1].find('#');
        if (hash == std::string::npos) {
            keys.push_back({f[0], f[1], f[2] == "n", f[3], f[4]});
            continue;
        }
        // For USER#20 the # is at index 4, so the count is read from index 5 as 20 and the keys
        // become USER0 to USER19.
        const int count = std::stoi(f[1].substr(hash + 1));
        for (int i = 0; i < count; ++i)
            keys.push_back(
                {f[0], f[1].substr(0, hash) + std::to_string(i), f[2] == "n", f[3], f[4]});
    }
    return keys;
}

// Names the four keys whose stored value is an encoded form and therefore differs from the table's
// clear default. The S mark can't be used for this: CONFIG:PWDSETUP and PROTBYTE:CRYPT carry it
// too, yet they read back as their plain defaults.
bool IsPassword(const Expected& e) {
    return (e.section == "CONFIG" && (e.key == "PASSWORD" || e.key == "PASSVNC")) ||
           (e.section == "USER" && (e.key == "USERPASSWORD" || e.key == "GUESTPASSWORD"));
}

// Binary mode keeps line endings as they are on disk, and a file that can't be opened gives an
// empty string rather than an error.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An independent RFB answer for "pelican" to the challenge 0..15 (Python's cryptography
// package, standard DES on the key bytes with their bits reversed).
constexpr const char* kPelicanForm = "FC072CDAF7B8FDBA7431F56382AAE8DA";
// hashlib.md5(b"PELICAN\0"), (b"PLUM\0"), (b"RAVEL\0").
constexpr const char* kPelicanDigest = "1E5AA4EAE6DEC9E1897680A9AC20035F";
constexpr const char* kPlumDigest = "D5EF89549A9C011318151F2F3B1C5884";
constexpr const char* kRavelDigest = "60CDD3242DA216316FE7D22870B4EEB7";

// Gives each test its own directory, since the framework builds a new fixture object for every
// test. Several stores may be opened on the same File() within a test, which is how the tests tell
// saved values from values held in memory.
class ConfigTerm : public ::testing::Test {
protected:
    std::string File() const { return (dir_ / "config.ini").string(); }
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before a store constructed on the next line reads it.
    void Put(const std::string& text) { std::ofstream(File(), std::ios::binary) << text; }
    std::string Contents() const { return ReadFile(dir_ / "config.ini"); }
    // The file's key lines, without the section headers.
    std::vector<std::string> KeyLines() const {
        std::vector<std::string> lines;
        for (const auto& l : Split(Contents(), '\n'))
            if (!l.empty() && l[0] != '[') lines.push_back(l);
        return lines;
    }
    TempDir dir_;
};

// Compares by position, so inserting, removing or moving a registration needs the same change at
// the same place in the table. LAMP:ENABLE has two rows there, and the store must report it twice
// as well. The sizes are asserted first because the loop indexes both lists.
TEST_F(ConfigTerm, EveryKeyIsRegisteredInOrderWithTypeDefaultAndMarks) {
    CConfigFileTerm cfg(File().c_str());
    const auto expected = ExpectedKeys();
    std::vector<CConfigFile::KeyInfo> got;
    cfg.ForEachKey([&](const CConfigFile::KeyInfo& k) { got.push_back(k); });
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const CConfigFile::KeyInfo& k = got[i];
        SCOPED_TRACE(e.section + ":" + e.key);
        EXPECT_EQ(k.section, e.section);
        EXPECT_EQ(k.key, e.key);
        EXPECT_EQ(k.numeric, e.numeric);
        // Numeric keys are checked through intDefault and text keys through textDefault. A key
        // such as CONFIG:ADDRESS, whose default looks like a number, is still a text key.
        EXPECT_EQ(k.numeric ? std::to_string(k.intDefault) : k.textDefault, e.def);
        // Each flag is compared as a yes or no with its letter in the marks, so an extra flag
        // fails just as a lost one does.
        EXPECT_EQ((k.flags & CConfigFile::kPreserve) != 0, e.marks.find('P') != std::string::npos);
        EXPECT_EQ((k.flags & CConfigFile::kSecret) != 0, e.marks.find('S') != std::string::npos);
        EXPECT_EQ((k.flags & CConfigFile::kPath) != 0, e.marks.find('F') != std::string::npos);
        EXPECT_EQ((k.flags & CConfigFile::kPrivileged) != 0,
                  e.marks.find('A') != std::string::npos);
    }
    EXPECT_EQ(cfg.GetVersion(), 8);
}

// A key that names a file may name any file but the terminal's own state files, except the
// keys of the stores themselves: the log or an export written over the punch ring would
// damage it.
TEST_F(ConfigTerm, FileKeysNeverNameAnotherStoresFile) {
    CConfigFileTerm cfg(File().c_str());
    struct Case {
        const char* section;
        const char* key;
        const char* value;
        bool stored;
    } cases[] = {
        {"LOG", "FILE", "timb.dat", false},     {"LOG", "FILE", "config.ini", false},
        {"TIMB", "EXPORT", "user.dat", false},  {"TIMB", "EXPORT", "eeprom.bin", false},
        {"EVENT", "CONFIG", "timb.dat", false}, {"CRON", "FILE", "tcadip.dat", false},
        {"LOG", "FILE", "other.log", true},     {"TIMB", "EXPORT", "timb.csv", true},
        {"TIMB", "FILE", "punch.dat", true},    {"USER", "FILE", "users.dat", true},
        {"LOG", "FILE", "punch.dat", false}, // the ring's new name is a state file now
    };
    // The cases share one store and their order matters. Once TIMB:FILE has been set to punch.dat,
    // that name belongs to the punch ring, and the last case expects LOG:FILE to refuse it; run
    // earlier, the same value would not yet be a state file.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + ":" + c.key + "=" + c.value);
        const std::string before = cfg.GetString(c.section, c.key);
        // SetString returns 0 for a refused value and a positive number for a stored one.
        // SetFromText works the other way round, with 0 for success. A refusal must also leave the
        // previous value in place, hence the copy taken before the call.
        EXPECT_EQ(cfg.SetString(c.section, c.key, c.value) != 0, c.stored);
        EXPECT_EQ(cfg.GetString(c.section, c.key), c.stored ? c.value : before);
    }
}

// Opening a store where there is no file must write just the four password keys; any other default
// written out would add a line and fail the comparison. Both lists are sorted, so the order of
// lines in the file is not checked.
TEST_F(ConfigTerm, FreshDirectoryHoldsOnlyEncodedPasswordsAndReadsDefaults) {
    CConfigFileTerm cfg(File().c_str());
    std::vector<std::string> want = {
        std::string("PASSVNC=") + kPelicanForm, std::string("PASSWORD=") + kPelicanDigest,
        std::string("USERPASSWORD=") + kPlumDigest, std::string("GUESTPASSWORD=") + kRavelDigest};
    auto lines = KeyLines();
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << Contents();

    // A second store on the same file reads every other key as its default, from the file.
    CConfigFileTerm again(File().c_str());
    EXPECT_EQ(ReadFile(dir_ / "config.ini"), Contents());
    for (const Expected& e : ExpectedKeys()) {
        SCOPED_TRACE(e.section + ":" + e.key);
        // The table holds these defaults as clear text while the store returns the encoded form,
        // so they are compared separately after the loop.
        if (IsPassword(e)) continue;
        if (e.numeric)
            EXPECT_EQ(std::to_string(again.GetInt(e.section.c_str(), e.key.c_str())), e.def);
        else
            EXPECT_EQ(again.GetString(e.section.c_str(), e.key.c_str()), e.def);
    }
    EXPECT_EQ(again.GetString("CONFIG", "PASSWORD"), kPelicanDigest);
    EXPECT_EQ(again.GetString("CONFIG", "PASSVNC"), kPelicanForm);
}

TEST_F(ConfigTerm, CachedSettingsFollowTheKeys) {
    struct Case {
        const char* name;
        const char* ini;
        int codeLen, plantLen, versionPos, listLen;
        char entry, exit;
    } cases[] = {
        {"defaults", "", 5, 0, -1, 5, '>', '<'},
        {"format overrides lengths and version", "[BADGE]\nFORMAT=NNP\nLEN=9\nILEN=4\nVERSIONE=7\n",
         2, 0, 2, 2, '>', '<'},
        {"format counts A M N and I, last P wins", "[BADGE]\nFORMAT=AMN-IIPxP\nLEN=9\n", 3, 2, 8, 3,
         '>', '<'},
        {"format without P keeps VERSIONE", "[BADGE]\nFORMAT=NN\nVERSIONE=4\n", 2, 0, 4, 2, '>',
         '<'},
        {"entry <", "[BADGE]\nENTRATA=<\n", 5, 0, -1, 5, '<', '>'},
        {"list length", "[BADGE]\nLISTLEN=3\n", 5, 0, -1, 3, '>', '<'},
        {"lengths cut to the record", "[BADGE]\nLEN=500\nILEN=-3\n", 41, 0, -1, 41, '>', '<'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The text must be written before the store is built, because the getters below return
        // settings worked out from the file at construction. The empty text of the first case
        // leaves every key at its default.
        Put(c.ini);
        CConfigFileTerm cfg(File().c_str());
        EXPECT_EQ(cfg.GetCodeLen(), c.codeLen);
        EXPECT_EQ(cfg.GetPlantLen(), c.plantLen);
        EXPECT_EQ(cfg.GetVersionPos(), c.versionPos);
        EXPECT_EQ(cfg.GetListLen(), c.listLen);
        EXPECT_EQ(cfg.GetEntryChar(), c.entry);
        // The exit character is not a key of its own here: it is whichever of < and > the entry
        // character is not.
        EXPECT_EQ(cfg.GetExitChar(), c.exit);
    }
    Put("[TERM]\nID=42\nMODE=AW\n[CONFIG]\nNAME=A name longer than sixteen\n[TIMB]\nVERSOE=\n"
        "VERSOU=Out\nTIMBTYPE=3\n[BADGE]\nIMPIANTO=PL1\nSTART=2\nISTART=7\n");
    CConfigFileTerm cfg(File().c_str());
    EXPECT_EQ(cfg.GetTermId(), 42);
    EXPECT_EQ(cfg.GetTermMode(), "AW");
    // The name is cut to its first 15 characters, so the 26 given in the file end at the t of
    // than.
    EXPECT_EQ(cfg.GetTermName(), "A name longer t");
    // An empty VERSOE falls back to E, and a longer VERSOU counts by its first character only, so
    // Out gives O.
    EXPECT_EQ(cfg.GetPunchEntryChar(), 'E');
    EXPECT_EQ(cfg.GetPunchExitChar(), 'O');
    EXPECT_EQ(cfg.GetPunchType(), 3);
    EXPECT_EQ(cfg.GetPlantCode(), "PL1");
    EXPECT_EQ(cfg.GetCodeStart(), 2);
    EXPECT_EQ(cfg.GetPlantStart(), 7);
}

// Section and key names match in any letter case, and each spelling must reach the same encoding
// step; a lookup that missed one would leave clear text in the file. Setting CONFIG:PASSWORD also
// sets PASSVNC from the same clear text. The digest ignores case, so Secret99 is stored as the
// digest of secret99, while the remote control form is compared with the exact spelling given.
TEST_F(ConfigTerm, PasswordsAreStoredEncodedWhateverTheSpelling) {
    CConfigFileTerm cfg(File().c_str());
    struct Case {
        const char *section, *key;
    } spellings[] = {{"CONFIG", "PASSWORD"}, {"config", "password"}, {"Config", "PassWord"}};
    for (const auto& s : spellings) {
        SCOPED_TRACE(std::string(s.section) + ":" + s.key);
        ASSERT_GT(cfg.SetString(s.section, s.key, "Secret99"), 0);
        EXPECT_EQ(cfg.GetString("CONFIG", "PASSWORD"), PasswordDigest("secret99"));
        EXPECT_EQ(cfg.GetString("CONFIG", "PASSVNC"), RemoteControlForm("Secret99"));
        EXPECT_EQ(Contents().find("Secret99"), std::string::npos);
        EXPECT_EQ(Contents().find("password"), std::string::npos); // written as registered
    }
    ASSERT_EQ(cfg.SetFromText("user", "UserPassword", "Mango"), 0);
    ASSERT_EQ(cfg.SetFromText("USER", "guestpassword", "kiwi"), 0);
    // PASSVNC can also be set by itself afterwards, which replaces the form derived from
    // CONFIG:PASSWORD.
    ASSERT_GT(cfg.SetString("config", "passvnc", "viewer1"), 0);
    EXPECT_EQ(cfg.GetString("USER", "USERPASSWORD"), PasswordDigest("MANGO"));
    EXPECT_EQ(cfg.GetString("USER", "GUESTPASSWORD"), PasswordDigest("kiwi"));
    EXPECT_EQ(cfg.GetString("CONFIG", "PASSVNC"), RemoteControlForm("viewer1"));
    for (const char* clear : {"Mango", "kiwi", "viewer1"})
        EXPECT_EQ(Contents().find(clear), std::string::npos) << clear;
}

// Clear text found in the file is encoded when the store opens. PASSVNC already holds 32 hex
// digits here, yet it is replaced, because encoding the clear PASSWORD derives both values from
// Hand1. GUESTPASSWORD is not in the file and gets the encoded default.
TEST_F(ConfigTerm, HandWrittenClearPasswordsAreEncodedAtStart) {
    Put("[CONFIG]\nPASSWORD=Hand1\nPASSVNC=abcdef0123456789ABCDEF0123456789\n[USER]\n"
        "USERPASSWORD=pear\n");
    CConfigFileTerm cfg(File().c_str());
    EXPECT_EQ(cfg.GetString("CONFIG", "PASSWORD"), PasswordDigest("HAND1"));
    // Setting the password sets the viewer's form with it.
    EXPECT_EQ(cfg.GetString("CONFIG", "PASSVNC"), RemoteControlForm("Hand1"));
    EXPECT_EQ(cfg.GetString("USER", "USERPASSWORD"), PasswordDigest("pear"));
    EXPECT_EQ(cfg.GetString("USER", "GUESTPASSWORD"), kRavelDigest);
    EXPECT_EQ(Contents().find("Hand1"), std::string::npos);
    EXPECT_EQ(Contents().find("pear"), std::string::npos);
    // Already-encoded values stay as they are.
    const std::string before = Contents();
    // Opening must be repeatable: if a stored digest were taken for clear text, it would be
    // digested again and the password would change at every start.
    CConfigFileTerm again(File().c_str());
    EXPECT_EQ(Contents(), before);
}

// Every key marked P that is set here gets a value other than its default, so a reset would show:
// KEYBOARD goes from -1 to 3 and TFTP from 1 to 0. TERM:ID, BADGE:FORMAT and CONFIG:PASSWORD have
// no such mark and must fall back.
TEST_F(ConfigTerm, WriteDefaultsKeepsPreservedKeysAndEncodesPasswords) {
    CConfigFileTerm cfg(File().c_str());
    ASSERT_GT(cfg.SetString("TCPIP", "IPADDRESS", "10.1.2.3"), 0);
    ASSERT_GT(cfg.SetInt("CONFIG", "REVERSE", 1), 0);
    ASSERT_GT(cfg.SetInt("CONFIG", "KEYBOARD", 3), 0);
    ASSERT_GT(cfg.SetString("CONFIG", "ADDRESS", "77"), 0);
    ASSERT_GT(cfg.SetInt("CONFIG", "TFTP", 0), 0);
    for (int i = 0; i < 20; ++i) {
        const std::string key = "USER" + std::to_string(i);
        ASSERT_GT(cfg.SetString("VUDI", key.c_str(), ("v" + key).c_str()), 0);
    }
    ASSERT_GT(cfg.SetInt("TERM", "ID", 9), 0);
    ASSERT_GT(cfg.SetString("CONFIG", "PASSWORD", "other"), 0);
    ASSERT_GT(cfg.SetString("BADGE", "FORMAT", "NNN"), 0);

    ASSERT_EQ(cfg.WriteDefaults(), 0);
    // A new store is opened so that the checks see what WriteDefaults saved, not what the first
    // object still holds in memory.
    CConfigFileTerm after(File().c_str());
    EXPECT_EQ(after.GetString("TCPIP", "IPADDRESS"), "10.1.2.3");
    EXPECT_EQ(after.GetInt("CONFIG", "REVERSE"), 1);
    EXPECT_EQ(after.GetInt("CONFIG", "KEYBOARD"), 3);
    EXPECT_EQ(after.GetString("CONFIG", "ADDRESS"), "77");
    EXPECT_EQ(after.GetInt("CONFIG", "TFTP"), 0);
    for (int i = 0; i < 20; ++i) {
        const std::string key = "USER" + std::to_string(i);
        EXPECT_EQ(after.GetString("VUDI", key.c_str()), "v" + key);
    }
    EXPECT_EQ(after.GetInt("TERM", "ID"), 1);
    EXPECT_EQ(after.GetString("BADGE", "FORMAT"), "");
    // CONFIG:VERSION has no row in the key table, but it must read as 8 after the reset, the same
    // number that GetVersion returns.
    EXPECT_EQ(after.GetInt("CONFIG", "VERSION"), 8);
    EXPECT_EQ(after.GetString("CONFIG", "PASSWORD"), kPelicanDigest);
    EXPECT_EQ(after.GetString("CONFIG", "PASSVNC"), kPelicanForm);
    EXPECT_EQ(after.GetString("USER", "USERPASSWORD"), kPlumDigest);
    // The leading = ties the search to the start of a value, so the word appearing elsewhere in
    // the file would not count.
    for (const char* clear : {"pelican", "plum", "ravel", "other"})
        EXPECT_EQ(Contents().find(std::string("=") + clear), std::string::npos) << clear;
}

// The rule goes by spelling alone: a leading slash or backslash, a drive letter, or a .. component
// with either separator is refused. That includes a\..\x, which would end up inside the directory.
// Subfolders and the empty name are accepted.
TEST_F(ConfigTerm, FileNameKeysRefuseNamesOutsideTheDirectory) {
    CConfigFileTerm cfg(File().c_str());
    struct Case {
        const char* value;
        bool accepted;
    } cases[] = {{"other.dat", true},    {"sub/list.dat", true}, {"", true},
                 {"/etc/passwd", false}, {"\\x.dat", false},     {"C:x.dat", false},
                 {"../x.dat", false},    {"a/../../x", false},   {"a\\..\\x", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const int rc = cfg.SetFromText("badge", "file", c.value);
        EXPECT_EQ(rc == 0, c.accepted);
        if (c.accepted)
            EXPECT_EQ(cfg.GetString("BADGE", "FILE"), c.value);
        else
            EXPECT_NE(cfg.GetString("BADGE", "FILE"), c.value);
    }
    // Keys that name no file take any text.
    EXPECT_EQ(cfg.SetFromText("TERM", "DESC", "../up"), 0);
}

// The clock functions take no store argument, so the constructor has to push these settings into
// process-wide state. TZ=ABC-2DEF gives -2 * 3600 = -7200 seconds. COUNTRY is read as decimal
// despite its leading zero: 044 must give 44, where an octal reading would give 36.
TEST_F(ConfigTerm, TimeSettingsReachTheClock) {
    Put("[TIME]\nTZ=ABC-2DEF\nREALCLOCK=0\n[CONFIG]\nCOUNTRY=044\n");
    CConfigFileTerm cfg(File().c_str());
    EXPECT_EQ(TermZone().GetOffset(), -7200);
    EXPECT_FALSE(GetRealClock());
    EXPECT_EQ(GetCountry(), 44);
    Put("");
    // The second store is built while the first still exists, and its defaults must replace the
    // country set before: the store opened last decides.
    CConfigFileTerm defaults(File().c_str());
    EXPECT_EQ(GetCountry(), 39);
    EXPECT_FALSE(GetRealClock()); // off unless asked for
}

TEST_F(ConfigTerm, ScriptVariablesGetTheKeyCodes) {
    CVars vars;
    CVars* saved = gVars;
    // The constructor fills whatever gVars points to, so the local object is put in place just for
    // that call. The old pointer is restored straight after, before vars goes out of scope and
    // would leave the global dangling.
    gVars = &vars;
    CConfigFileTerm cfg(File().c_str());
    gVars = saved;
    EXPECT_EQ(vars.GetInt("UP"), 18432);
    EXPECT_EQ(vars.GetInt("DOWN"), 20480);
    EXPECT_EQ(vars.GetInt("LEFT"), 19200);
    EXPECT_EQ(vars.GetInt("RIGHT"), 19712);
    // The arrow and function key codes are multiples of 256: F1 is 59 * 256 and F9 is 67 * 256,
    // eight steps on. They can't clash with ENTER, ESC and MENU, whose codes are below 256.
    EXPECT_EQ(vars.GetInt("F1"), 15104);
    EXPECT_EQ(vars.GetInt("F9"), 17152);
    EXPECT_EQ(vars.GetInt("ENTER"), 13);
    EXPECT_EQ(vars.GetInt("ESC"), 27);
    EXPECT_EQ(vars.GetInt("MENU"), 9);
}

} // namespace
