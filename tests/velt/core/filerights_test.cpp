/*
 * Tests the rules that decide which files a caller may touch. CLocalDir turns a name into a real
 * path inside the terminal directory or refuses it; CFileRights adds the caller's level, the
 * operation and the set of state files the terminal keeps for itself. The first fixture lays out
 * files and links on disk, and the second extends it with a configuration store and a CFileRights
 * built on it, so that key changes and secret marks can be tested too.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/cfgterm.h"
#include "core/filerights.h"
#include "tempdir.h"

namespace fs = std::filesystem;

namespace {

void Touch(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

// A terminal directory with a file, a folder, and links in and out of it; "outside" is a
// sibling directory with a file of its own.
class FileRuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_);
        fs::create_directories(outside_);
        fs::create_directories(root_ / "sub");
        Touch(root_ / "notes.txt");
        Touch(root_ / "sub" / "inner.txt");
        Touch(outside_ / "secret.txt");
        fs::create_symlink(outside_ / "secret.txt", root_ / "out.lnk");
        fs::create_symlink(root_ / "notes.txt", root_ / "in.lnk");
        fs::create_symlink(outside_, root_ / "outdir");
        fs::create_symlink(root_ / "sub", root_ / "indir");
        // The target does not exist, so there is no file to inspect, yet writing through the link
        // would create one outside the directory. The rule has to follow the link itself to refuse
        // it.
        fs::create_symlink(outside_ / "missing.txt", root_ / "dangling");
    }
    TempDir temp_;
    // Both paths are initialised from temp_, and members are initialised in declaration order, so
    // temp_ has to stay above them.
    fs::path root_ = temp_.Path() / "term";
    fs::path outside_ = temp_.Path() / "elsewhere";
};

TEST_F(FileRuleTest, NamesResolveInsideTheDirectoryOnly) {
    struct Case {
        const char* name;
        FileVerdict::Refusal refusal;
        const char* real; // relative to the real root, for allowed names
    };
    // The refusals separate three stages. kBadName goes by spelling, so sub/../notes.txt is
    // refused although it leads back inside. kOutside needs the links followed, as with
    // outdir/new.txt. kNoFolder means that the parent folder does not exist, while a new file name
    // in an existing folder is allowed.
    const Case cases[] = {
        {"notes.txt", FileVerdict::kAllowed, "notes.txt"},
        {"new.txt", FileVerdict::kAllowed, "new.txt"},
        {"sub/inner.txt", FileVerdict::kAllowed, "sub/inner.txt"},
        {"sub\\inner.txt", FileVerdict::kAllowed, "sub/inner.txt"},
        {"sub/new.txt", FileVerdict::kAllowed, "sub/new.txt"},
        {"in.lnk", FileVerdict::kAllowed, "notes.txt"},
        {"indir/new.txt", FileVerdict::kAllowed, "sub/new.txt"},
        {"", FileVerdict::kBadName, nullptr},
        {"../elsewhere/secret.txt", FileVerdict::kBadName, nullptr},
        {"sub/../notes.txt", FileVerdict::kBadName, nullptr},
        {"/etc/passwd", FileVerdict::kBadName, nullptr},
        {"\\etc\\passwd", FileVerdict::kBadName, nullptr},
        {"c:autoexec.bat", FileVerdict::kBadName, nullptr},
        {"out.lnk", FileVerdict::kOutside, nullptr},
        {"outdir/secret.txt", FileVerdict::kOutside, nullptr},
        {"outdir/new.txt", FileVerdict::kOutside, nullptr},
        {"dangling", FileVerdict::kOutside, nullptr},
        {"missing/new.txt", FileVerdict::kNoFolder, nullptr},
    };
    const CLocalDir dir(root_.c_str());
    // The temporary directory may itself be reached through a link, so expected paths are built on
    // the canonical root, as Resolve returns real paths.
    const std::string realRoot = fs::canonical(root_).string();
    EXPECT_EQ(dir.Root(), realRoot);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileVerdict v = dir.Resolve(c.name);
        EXPECT_EQ(v.refusal, c.refusal) << v.Reason();
        if (c.real != nullptr) {
            EXPECT_EQ(v.real, realRoot + "/" + c.real);
        }
        EXPECT_EQ(v.Allowed(), v.Reason()[0] == 0);
    }
}

class StateFileTest : public FileRuleTest {
protected:
    void SetUp() override {
        // The base class creates root_, which the files and links below need. The store comes next
        // because CFileRights takes a reference to it; declaring config_ before rights_ also means
        // that it is destroyed after it.
        FileRuleTest::SetUp();
        Touch(root_ / "timb.dat");
        fs::create_symlink(root_ / "timb.dat", root_ / "punches.lnk");
        // A state file that is a link makes its target one of the terminal's files too.
        Touch(root_ / "shown.txt");
        fs::create_symlink(root_ / "shown.txt", root_ / "tcavis.dat");
        config_ = std::make_unique<CConfigFileTerm>((root_ / "config.ini").c_str());
        rights_ = std::make_unique<CFileRights>(root_.c_str(), *config_, "config.ini");
    }
    std::unique_ptr<CConfigFileTerm> config_;
    std::unique_ptr<CFileRights> rights_;
};

TEST_F(StateFileTest, StateFilesAreRefusedWhateverTheSpellingButConfigReadsMaskedAtTheTop) {
    constexpr int kScript = FileCaller::kTerminal;
    struct Case {
        int level;
        FileOp op;
        const char* name;
        FileVerdict::Refusal refusal;
        bool masked;
    };
    // The top level does not lift the protection: at 99 config.ini may only be read, and then
    // masked, while writing or renaming it is refused. State names are refused even where no such
    // file exists, as are side files such as timb.dat.bad. Links count in both directions:
    // punches.lnk leads to timb.dat, and shown.txt is the target of tcavis.dat. Listing is allowed
    // at level 0 and needs no mask.
    const Case cases[] = {
        {99, FileOp::kRead, "config.ini", FileVerdict::kAllowed, true},
        {99, FileOp::kRead, "./config.ini", FileVerdict::kAllowed, true},
        {5, FileOp::kRead, "config.ini", FileVerdict::kStateFile, false},
        {kScript, FileOp::kRead, "config.ini", FileVerdict::kStateFile, false},
        {99, FileOp::kWrite, "config.ini", FileVerdict::kStateFile, false},
        {99, FileOp::kRename, "config.ini", FileVerdict::kStateFile, false},
        {99, FileOp::kCreate, "inifiles.tmp", FileVerdict::kStateFile, false},
        {99, FileOp::kDelete, "timb.dat", FileVerdict::kStateFile, false},
        {99, FileOp::kRead, "punches.lnk", FileVerdict::kStateFile, false},
        {99, FileOp::kDelete, "punches.lnk", FileVerdict::kStateFile, false},
        {99, FileOp::kCreate, "timb.dat.bad", FileVerdict::kStateFile, false},
        {kScript, FileOp::kRead, "user.dat", FileVerdict::kStateFile, false},
        {99, FileOp::kWrite, "eeprom.bin", FileVerdict::kStateFile, false},
        {99, FileOp::kWrite, "clockofs.dat", FileVerdict::kStateFile, false},
        {99, FileOp::kRename, "tcadip.dat", FileVerdict::kStateFile, false},
        {99, FileOp::kWrite, "shown.txt", FileVerdict::kStateFile, false},
        {99, FileOp::kWrite, "sub/../shown.txt", FileVerdict::kBadName, false},
        {99, FileOp::kCreate, "tcaterm.dat", FileVerdict::kStateFile, false},
        {5, FileOp::kRead, "notes.txt", FileVerdict::kAllowed, false},
        {kScript, FileOp::kWrite, "badge.txt", FileVerdict::kAllowed, false},
        {0, FileOp::kList, "config.ini", FileVerdict::kAllowed, false},
        {99, FileOp::kRead, "out.lnk", FileVerdict::kOutside, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at level " + std::to_string(c.level));
        const FileVerdict v = rights_->Check({c.level}, c.op, c.name);
        EXPECT_EQ(v.refusal, c.refusal) << v.Reason();
        EXPECT_EQ(v.masked, c.masked);
    }
}

TEST_F(StateFileTest, APunchRingMovedByItsKeyIsFollowed) {
    // The key changes after rights_ was built, so Check must use the current value of TIMB:FILE
    // and not a list of names fixed at construction. The ring's temporary file moves with it.
    ASSERT_GT(config_->SetString("TIMB", "FILE", "punch.dat"), 0);
    EXPECT_EQ(rights_->Check({99}, FileOp::kWrite, "punch.dat").refusal, FileVerdict::kStateFile);
    EXPECT_EQ(rights_->Check({99}, FileOp::kWrite, "punch.dat.tmp").refusal,
              FileVerdict::kStateFile);
}

// Masking must find keys in any letter case and with blanks around them, so crypt under [protbyte]
// is hidden too. Everything after the = is replaced, including the blank, by eight asterisks
// whatever the value's length, which therefore doesn't show. Other lines, both kinds of line
// ending and a last line without one stay as they were.
TEST_F(StateFileTest, MaskedConfigTextHidesSecretValuesOnly) {
    const std::string raw = "[CONFIG]\r\nPASSWORD=0123456789abcdef0123456789abcdef\r\n"
                            "NAME=VELT\r\n[protbyte]\n crypt = TWERL\nPORT=16\n[USER]\n"
                            "ADMINSECRET=s1\nUSERLEVEL=5";
    const std::string expected = "[CONFIG]\r\nPASSWORD=********\r\nNAME=VELT\r\n[protbyte]\n"
                                 " crypt =********\nPORT=16\n[USER]\nADMINSECRET=********\n"
                                 "USERLEVEL=5";
    EXPECT_EQ(rights_->MaskedText(raw), expected);
}

} // namespace
