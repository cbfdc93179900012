/*
 * Checks reading and rewriting of an INI file, then the settings store built on it, which adds
 * registered keys with types and defaults and a cache. Each test works in its own temporary
 * directory and compares the exact bytes of the file after a change. Rewrites go through a
 * temporary file, so the tests make writes fail or tear and demand that the old file is still
 * whole. The store tests set apart what comes from the cache, from a default and from the file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "logcapture.h"
#include "vireo/core/config.h"
#include "vireo/core/inifiles.h"
#include "vireo/platform/plfile.h"

namespace fs = std::filesystem;

namespace {

class IniDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vireo-ini-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an aborted earlier run of the same test may have left, such as a temporary
        // file or a directory in its place.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = (dir_ / "config.ini").string();
    }
    void TearDown() override {
        // The fault settings belong to the process and not to the test, so a test that leaves one
        // set would otherwise break the next.
        vireo::platform::SetWriteFaults({});
        fs::remove_all(dir_);
    }
    void Put(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
    std::string Read() {
        std::ifstream in(file_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string Get(CIniFile& ini, const char* section, const char* key) {
        char out[512];
        // The default marks an absent key, so that it can be told from a key with an empty value.
        ini.GetString(section, key, "<none>", out, sizeof out);
        return out;
    }
    fs::path dir_;
    std::string file_;
};

TEST_F(IniDir, ReadingTable) {
    const std::string longValue(300, 'v');
    Put("; comment=1\r\n"
        "[Main]\r\n"
        "name = value\r\n"
        "q1=\"my place\"\n"
        "q2= \"a\"b\"\n"
        "q3='open\n"
        "q4=  spaced\n"
        "q5=''\n"
        "#hash=2\n"
        "long=" +
        longValue +
        "\n"
        "\n"
        "  [Other] trailing text\n"
        "k=2\n"
        "[main]\n"
        "k=second\n");
    CIniFile ini(file_.c_str());
    // Section and key names ignore case, but blanks around "=" count: "name = value" is the key
    // "name " with the value " value". One outer pair of quotes is removed, and an unmatched quote
    // stays. The key "k" in the second [main] is not found, as only the first section of a name is
    // searched.
    struct {
        const char* section;
        const char* key;
        std::string value;
    } cases[] = {
        {"MAIN", "NAME", "<none>"},  {"main", "name ", " value"}, {"Main", "q1", "my place"},
        {"Main", "q2", "a\"b"},      {"Main", "q3", "'open"},     {"Main", "q4", "  spaced"},
        {"Main", "q5", ""},          {"Main", "#hash", "<none>"}, {"Main", "; comment", "<none>"},
        {"OTHER", "K", "2"},         {"Main", "k", "<none>"},     {"Nope", "k", "<none>"},
        {"Main", "long", longValue},
    };
    for (auto& c : cases)
        EXPECT_EQ(Get(ini, c.section, c.key), c.value) << c.section << ":" << c.key;
    EXPECT_EQ(ini.GetInt("Other", "k", 7), 2);
    EXPECT_EQ(ini.GetInt("Other", "missing", 7), 7);
    // The default 7 is for an absent key; a value that is there but has no digits gives 0.
    EXPECT_EQ(ini.GetInt("Main", "q1", 7), 0); // not a number
    char small[4];
    // The result is the number of characters copied, here the 3 that fit beside the terminating
    // NUL.
    EXPECT_EQ(ini.GetString("Main", "q1", "", small, sizeof small), 3);
    EXPECT_STREQ(small, "my ");
}

TEST(IniText, NumbersAndQuotesRoundTrip) {
    // Leading blanks and trailing text are ignored, and numbers outside the range of int are held
    // at its limits instead of wrapping.
    struct {
        const char* text;
        int value;
    } numbers[] = {{"  42x", 42},
                   {"-7", -7},
                   {"+3", 3},
                   {"abc", 0},
                   {"", 0},
                   {"99999999999", 2147483647},
                   {"-99999999999", -2147483647 - 1}};
    for (auto& n : numbers)
        EXPECT_EQ(ini::TextToInt(n.text), n.value) << n.text;
    // Quote has to add a pair where Unquote would otherwise strip one that belongs to the value,
    // or take away leading blanks before a quoted part.
    for (const char* v : {"\"x\"", "'a", " \"a\"b\"", "'", "plain", "", "  lead"})
        EXPECT_EQ(ini::Unquote(ini::Quote(v)), v) << v;
}

TEST_F(IniDir, SetTwiceLeavesOneLineAtTheEndOfItsSection) {
    Put("[A]\r\nx=1\r\n\r\nk=old\r\n; note\r\nk=dup\r\ny=2\r\n[B]\r\nk=b\r\n");
    CIniFile ini(file_.c_str());
    // The result is the length of the value, 3 for "new" and 5 for "newer", not a line number.
    EXPECT_EQ(ini.WriteString("a", "K", "new"), 3);
    EXPECT_EQ(ini.WriteString("A", "k", "newer"), 5);
    // Both old lines for the key and the blank line are gone, CR LF has become LF, and the key has
    // the spelling of the last call. The "k" in [B] is untouched.
    EXPECT_EQ(Read(), "[A]\nx=1\n; note\ny=2\nk=newer\n[B]\nk=b\n");
    EXPECT_FALSE(fs::exists(dir_ / "inifiles.tmp"));
}

TEST_F(IniDir, MissingSectionAndMissingFile) {
    CIniFile ini(file_.c_str());
    EXPECT_EQ(Get(ini, "S", "k"), "<none>");
    EXPECT_EQ(ini.WriteInt("S", "k", -5), 2);
    EXPECT_EQ(ini.WriteString("T", "v", "'quoted'"), 8);
    // The value's own quotes get a second pair around them, which reading takes off again.
    EXPECT_EQ(Read(), "[S]\nk=-5\n[T]\nv=''quoted''\n");
    EXPECT_EQ(Get(ini, "T", "v"), "'quoted'");
    EXPECT_EQ(ini.GetInt("S", "k", 0), -5);
}

TEST_F(IniDir, OnlyTheFirstOfTwoSameSectionsIsRewritten) {
    Put("[A]\nk=1\n[A]\nk=2\n");
    CIniFile ini(file_.c_str());
    ini.WriteString("A", "k", "3");
    // Reading uses the first section too, so the new value is the one a later read finds.
    EXPECT_EQ(Read(), "[A]\nk=3\n[A]\nk=2\n");
}

TEST_F(IniDir, LongLinesAreCopiedThroughWhole) {
    // If the long line were handled in pieces, its tail could pass for a setting of "k" and be
    // read or removed.
    const std::string comment = "; " + std::string(600, 'c') + " k=evil";
    Put("[A]\n" + comment + "\nk=1\n");
    CIniFile ini(file_.c_str());
    EXPECT_EQ(Get(ini, "A", "k"), "1");
    ini.WriteString("A", "j", "2");
    EXPECT_EQ(Read(), "[A]\n" + comment + "\nk=1\nj=2\n");
}

TEST_F(IniDir, LineBreaksAndReservedNamesAreRefused) {
    Put("[A]\nk=1\n");
    CIniFile ini(file_.c_str());
    LogCapture cap(kLevelWarning);
    // Each entry would read back as something else: a line break would start a new line "k2=2",
    // the key "k=x" would become "k" with the value "x=1", and ";k" would turn into a comment.
    struct {
        const char* section;
        const char* key;
        const char* value;
    } bad[] = {{"A", "k", "1\nk2=2"}, {"A", "k", "x\r"}, {"A]\n[B", "k", "1"}, {"A", "k=x", "1"},
               {"A", "[B]", "1"},     {"", "k", "1"},    {"A", "", "1"},       {"A", ";k", "1"}};
    for (auto& b : bad)
        EXPECT_EQ(ini.WriteString(b.section, b.key, b.value), 0) << b.key;
    // The explicit length keeps the NUL in the string. Write reports failure as 1, whereas
    // WriteString reports it as 0.
    EXPECT_EQ(ini.Write({{"A", "k", std::string("a\0b", 3)}}), 1); // NUL inside a value
    EXPECT_EQ(Read(), "[A]\nk=1\n");
    EXPECT_EQ(cap.Messages().size(), std::size(bad) + 1);
}

TEST_F(IniDir, ACrashAtAnyWriteLeavesTheOldOrTheNewFileWhole) {
    const std::string old = "; settings\n[TIME]\nTZ=ECT-1ECD\n[LOG]\nLEVEL=5\nFILE=log.log\n";
    Put(old);
    CIniFile ini(file_.c_str());
    vireo::platform::SetWriteFaults({});
    ASSERT_EQ(ini.WriteString("LOG", "LEVEL", "7"), 1);
    const long writes = vireo::platform::WriteCount();
    const std::string fresh = Read();
    // The file has six lines, so fewer writes would mean that the loop below does not reach them
    // all.
    ASSERT_GE(writes, 6);
    for (long n = 1; n <= writes; ++n) {
        for (bool cut : {false, true}) {
            Put(old);
            vireo::platform::SetWriteFaults(cut ? vireo::platform::WriteFaults{0, n}
                                                : vireo::platform::WriteFaults{n, 0});
            // The value has one character, so success would give 1; the 0 shows that the caller
            // learns of the failure.
            EXPECT_EQ(ini.WriteString("LOG", "LEVEL", "7"), 0) << n << cut;
            EXPECT_EQ(Read(), old) << n << cut;
        }
    }
    // A crash leaves a torn temporary file behind: the next rewrite is not disturbed by it.
    vireo::platform::SetWriteFaults({});
    Put(old);
    std::ofstream(dir_ / "inifiles.tmp") << "[GARBAGE\nhalf a li";
    EXPECT_EQ(ini.WriteString("LOG", "LEVEL", "7"), 1);
    EXPECT_EQ(Read(), fresh);
    // The rewritten key moves to the end of its section, so LEVEL now follows FILE.
    EXPECT_EQ(fresh, "; settings\n[TIME]\nTZ=ECT-1ECD\n[LOG]\nFILE=log.log\nLEVEL=7\n");
}

TEST_F(IniDir, AFailedRewriteIsReportedAndChangesNothing) {
    Put("[A]\nk=1\n");
    fs::create_directories(dir_ / "inifiles.tmp"); // the temporary file cannot be created
    CIniFile ini(file_.c_str());
    LogCapture cap(kLevelWarning);
    EXPECT_EQ(ini.WriteString("A", "k", "2"), 0);
    EXPECT_EQ(Read(), "[A]\nk=1\n");
    auto lines = cap.Messages();
    ASSERT_FALSE(lines.empty());
    // The last message has to name the temporary file, since that is where the rewrite failed.
    EXPECT_NE(lines.back().find("inifiles.tmp"), std::string::npos) << lines.back();
}

TEST_F(IniDir, ALinkUnderTheTemporaryNameIsNotFollowed) {
    Put("[A]\nk=1\n");
    const fs::path victim = dir_ / "victim.txt";
    std::ofstream(victim) << "keep me\n";
    fs::create_symlink(victim, dir_ / "inifiles.tmp");
    CIniFile ini(file_.c_str());
    EXPECT_EQ(ini.WriteString("A", "k", "2"), 1);
    EXPECT_EQ(Read(), "[A]\nk=2\n");
    std::ifstream in(victim);
    // Writing through the link would have replaced this text with the settings.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me\n");
    // The rewritten file must not be readable by other users.
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::others_read, fs::perms::none);
}

// ---- the settings store ----

class Store : public IniDir {};

TEST_F(Store, DefaultsCacheAndTheFileItself) {
    Put("[TIME]\ntz=UTC0\n");
    CConfigFile cfg(file_.c_str());
    cfg.AddString("TIME", "TZ", "ECT-1ECD");
    cfg.AddString("TIME", "SDST", "00350200");
    cfg.AddInt("LOG", "LEVEL", 5);
    // The file's value wins over the default, and names match whatever their case.
    EXPECT_EQ(cfg.GetString("time", "Tz"), "UTC0");
    EXPECT_EQ(cfg.GetString("TIME", "SDST"), "00350200");
    EXPECT_EQ(cfg.GetInt("LOG", "LEVEL"), 5);
    EXPECT_EQ(cfg.GetInt("LOG", "UNKNOWN"), 0);
    EXPECT_EQ(cfg.GetString("LOG", "UNKNOWN"), "");
    EXPECT_EQ(Read(), "[TIME]\ntz=UTC0\n"); // reading writes nothing

    Put("[TIME]\ntz=EST5EDT\n[LOG]\nLEVEL=8\n"); // edited by hand
    // Values already read come from the cache, so an edit by hand is not seen here. GetAsText and
    // GetIntFromFile below go to the file and do see it.
    EXPECT_EQ(cfg.GetString("TIME", "TZ"), "UTC0");
    EXPECT_EQ(cfg.GetInt("LOG", "LEVEL"), 5);
    char text[32];
    EXPECT_EQ(cfg.GetAsText("LOG", "LEVEL", text, sizeof text), 0);
    EXPECT_STREQ(text, "8");
    EXPECT_EQ(cfg.GetAsText("TIME", "TZ", text, sizeof text), 0);
    EXPECT_STREQ(text, "EST5EDT");
    EXPECT_EQ(cfg.GetAsText("TIME", "NOPE", text, sizeof text), 1);
    EXPECT_EQ(cfg.GetIntFromFile("LOG", "LEVEL", 0), 8);
}

TEST_F(Store, SetsUseTheRegisteredSpellingAndRefuseTheOtherType) {
    CConfigFile cfg(file_.c_str());
    cfg.AddString("TIME", "TZ", "ECT-1ECD");
    cfg.AddInt("LOG", "LEVEL", 5);
    cfg.AddInt("LOG", "level", 99); // second registration: never found
    // The caller wrote "tz", but the file gets "TZ" as registered, so differing spellings do not
    // lead to differing lines.
    EXPECT_EQ(cfg.SetString("time", "tz", "UTC0"), 4);
    EXPECT_EQ(cfg.SetInt("Log", "Level", 7), 1);
    EXPECT_EQ(Read(), "[TIME]\nTZ=UTC0\n[LOG]\nLEVEL=7\n");
    // Setting a value leaves the default as it was, and the second registration with 99 did not
    // replace it.
    EXPECT_EQ(cfg.FindKey("log", "LEVEL")->intDefault, 5);
    LogCapture cap(kLevelError);
    // A set of the wrong type gives 0, logs an error and changes neither the cached value nor the
    // file.
    EXPECT_EQ(cfg.SetString("LOG", "LEVEL", "x"), 0);
    EXPECT_EQ(cfg.SetInt("TIME", "TZ", 3), 0);
    EXPECT_EQ(cap.Messages().size(), 2u);
    EXPECT_EQ(cfg.GetInt("LOG", "LEVEL"), 7);
    EXPECT_EQ(Read(), "[TIME]\nTZ=UTC0\n[LOG]\nLEVEL=7\n");
}

TEST_F(Store, SetFromTextReportsEveryOutcome) {
    CConfigFile cfg(file_.c_str());
    cfg.AddInt("TERM", "ID", 1);
    cfg.AddString("TERM", "DESC", "LUOGO");
    EXPECT_EQ(cfg.SetFromText("TERM", "ID", "12abc"), 0);
    // An empty value has length 0, which from a plain set would look like a failure. SetFromText
    // must still report success.
    EXPECT_EQ(cfg.SetFromText("TERM", "DESC", ""), 0);
    EXPECT_EQ(cfg.SetFromText("TERM", "NOPE", "1"), 1);
    EXPECT_EQ(cfg.GetInt("TERM", "ID"), 12);
    EXPECT_EQ(Read(), "[TERM]\nID=12\nDESC=\n");
    // The very first write of the next rewrite fails, which has to come out as -1, apart from the
    // 1 for an unregistered key.
    vireo::platform::SetWriteFaults({1, 0});
    LogCapture cap(kLevelWarning);
    EXPECT_EQ(cfg.SetFromText("TERM", "DESC", "x"), -1); // a failed rewrite is a failure
    EXPECT_TRUE(cfg.LastWriteFailed());
    EXPECT_EQ(Read(), "[TERM]\nID=12\nDESC=\n");
}

// A store that encodes one key on its way to the file, as the terminal's store does.
class EncodingStore : public CConfigFile {
public:
    using CConfigFile::CConfigFile;
    int SetString(const char* section, const char* key, const char* value) override {
        if (std::string(key) == "SECRET") return CConfigFile::SetString(section, key, "enc");
        return CConfigFile::SetString(section, key, value);
    }
};

TEST_F(Store, WriteDefaultsInOneRewriteKeepsPreservedKeys) {
    Put("[NET]\nIP=10.0.0.9\n[A]\nN=4\nT=changed\nSECRET=plain\nother=kept\n");
    EncodingStore cfg(file_.c_str());
    cfg.AddString("NET", "IP", "192.168.0.1", CConfigFile::kPreserve);
    cfg.AddInt("A", "N", 1);
    cfg.AddString("A", "T", "def");
    cfg.AddString("A", "SECRET", "pw", CConfigFile::kSecret);
    cfg.SetVersion(8);
    vireo::platform::SetWriteFaults({});
    EXPECT_EQ(cfg.WriteDefaults(), 0);
    const long writes = vireo::platform::WriteCount();
    // IP keeps its value because of kPreserve, and "other" stays because it is not registered. The
    // remaining keys go to the end of [A] in the order of registration. SECRET appears encoded, so
    // the defaults must pass through the overridden SetString.
    EXPECT_EQ(Read(), "[NET]\nIP=10.0.0.9\n[A]\nother=kept\nN=1\nT=def\nSECRET=enc\n"
                      "[CONFIG]\nVERSION=8\n");
    EXPECT_EQ(writes, 9); // one write per line: a single rewrite
    EXPECT_EQ(cfg.GetString("NET", "IP"), "10.0.0.9");
    EXPECT_EQ(cfg.GetInt("A", "N"), 1);
    EXPECT_EQ(cfg.IsEnabled("A"), 0);
    EXPECT_TRUE(cfg.FindKey("A", "SECRET")->flags & CConfigFile::kSecret);
}

TEST_F(Store, ThreadsSettingAtOnceLoseNothing) {
    CConfigFile cfg(file_.c_str());
    for (int i = 0; i < 8; ++i)
        cfg.AddInt("T", ("K" + std::to_string(i)).c_str(), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&cfg, i] {
            // Each thread sets its own key, yet each set rewrites the whole file. Two overlapping
            // rewrites from the same old text would lose one key's value. The last round leaves 50
            // + i.
            for (int v = 1; v <= 5; ++v)
                cfg.SetInt("T", ("K" + std::to_string(i)).c_str(), v * 10 + i);
        });
    for (auto& t : threads)
        t.join();
    // A separate reader checks the file itself, since the store could answer from its cache.
    CIniFile ini(file_.c_str());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(ini.GetInt("T", ("K" + std::to_string(i)).c_str(), -1), 50 + i);
}

} // namespace
