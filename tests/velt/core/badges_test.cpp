/*
 * Checks how badge texts are decoded into records, how the settings for that are read and cut to
 * size, and how the badge list keeps its records in a file. Decoding tests build settings directly
 * and compare the record and the logged message; the list tests work in a temporary directory and
 * often close one list and open a second on the same file, so that what was written is what gets
 * read. A further test applies the same changes to the packed list and to a plain object list and
 * requires equal results, order, slots and file bytes. The last tests turn import lines into
 * records.
 */
#include "core/badges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "tempdir.h"
#include "vireo/core/config.h"

namespace fs = std::filesystem;

namespace {

// listLen is set equal to len because a different positive LISTLEN makes the list log a warning,
// which would disturb tests that count messages.
BadgeSettings Fixed(int start, int len, int istart = 0, int ilen = 0, int versione = -1) {
    BadgeSettings s;
    s.start = start;
    s.len = len;
    s.istart = istart;
    s.ilen = ilen;
    s.versione = versione;
    s.listLen = len;
    return s;
}

// ApplyBadgeFormat has to run before listLen is copied, since it derives len from the format: NNP
// gives a len of 2, its two N.
BadgeSettings Format(const char* format) {
    BadgeSettings s;
    s.format = format;
    ApplyBadgeFormat(s);
    s.listLen = s.len;
    return s;
}

BadgeSettings EntryIs(BadgeSettings s, char entry) {
    s.entry = entry;
    s.exit = entry == '>' ? '<' : '>';
    return s;
}

// True when one of the lines is the badge list's message text.
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    // Only the end of the line is compared, so whatever the log puts in front of the message does
    // not matter, while extra text after it makes the match fail.
    const std::string tail = "CBadges: " + text;
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    });
}

int Count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

TEST(BadgeDecode, Table) {
    // One reading and the whole record expected from it. On rc 1 the type is 'X' and the other
    // members show how far decoding got before it stopped.
    struct Case {
        const char* name;
        BadgeSettings settings;
        const char* text;
        bool mapHex; // through the readers' hexadecimal mapping first
        int rc;
        char type;
        const char* code;
        const char* plant;
        char version;
        const char* message; // logged at level, and not below it; "" for none
        int level;
    };
    // START counts from the character after the direction, VERSIONE from the direction itself.
    // With version position 4, ">9757" has its code at text positions 1 to 3 and its version '7'
    // at position 4; with START 2, ">12975" skips "12" and takes "975".
    const BadgeSettings s03 = Fixed(0, 3);
    const BadgeSettings v4 = Fixed(0, 3, 0, 0, 4);
    // The expected remains show the order of the steps with fixed positions: a missing version
    // leaves the plant empty, a short plant leaves the code at "000", and a short code already has
    // its plant. A wrong direction instead keeps the rest of the text as code. In the format
    // messages "pos" counts in the text with its direction character, while the number after
    // "Formato errato" is an index into the format: N-N against ">9/7" fails at 1, the '-'.
    const Case cases[] = {
        {"entry", s03, ">975", false, 0, 'E', "975", "XXXXX", '0', "", 0},
        {"exit", s03, "<975", false, 0, 'U', "975", "XXXXX", '0', "", 0},
        {"bad direction", s03, "?975", false, 1, 'X', "975", "", '0', "Verso errato", 6},
        {"empty text", s03, "", false, 1, 'X', "", "", '0', "Verso errato", 6},
        {"entry character <", EntryIs(s03, '<'), "<975", false, 0, 'E', "975", "XXXXX", '0', "", 0},
        {"exit character >", EntryIs(s03, '<'), ">975", false, 0, 'U', "975", "XXXXX", '0', "", 0},
        {"code short", s03, ">97", false, 1, 'X', "000", "XXXXX", '0', "Badge non presente", 6},
        {"code at START", Fixed(2, 3), ">12975", false, 0, 'E', "975", "XXXXX", '0', "", 0},
        {"version digit", v4, ">9757", false, 0, 'E', "975", "XXXXX", '7', "", 0},
        {"version not a digit", v4, ">975A", false, 0, 'E', "975", "XXXXX", '0',
         "Bad version at position 4 (41)", 5},
        {"version missing", v4, ">975", false, 1, 'X', "000", "", '0', "Versione non presente", 6},
        {"plant", Fixed(2, 3, 0, 2), ">12975", false, 0, 'E', "975", "12", '0', "", 0},
        {"plant short", Fixed(0, 3, 0, 4), ">123", false, 1, 'X', "000", "", '0',
         "Impianto non presente", 6},
        {"format NNP", Format("NNP"), ">975", false, 0, 'E', "97", "", '5', "", 0},
        {"format NNP bad digit", Format("NNP"), ">9A5", false, 1, 'X', "9", "", '0',
         "Bad numeric format '>9A5' pos 2", 6},
        {"format S stops", Format("AANS"), ">AB1XY", false, 0, 'E', "AB1", "", '0', "", 0},
        {"format shorter than text", Format("AAN"), ">AB1XY", false, 1, 'X', "AB1", "", '0',
         "Formato errato AAN 3", 6},
        {"format longer than text", Format("NNN"), ">97", false, 1, 'X', "97", "", '0',
         "Formato errato NNN 2", 6},
        {"format ends on S", Format("NNS"), ">97", false, 0, 'E', "97", "", '0', "", 0},
        {"format literal", Format("N-N"), ">9-7", false, 0, 'E', "97", "", '0', "", 0},
        {"format literal differs", Format("N-N"), ">9/7", false, 1, 'X', "9", "", '0',
         "Formato errato N-N 1", 6},
        {"format plant, skip, any", Format("IIXMM"), "<12x9?", false, 0, 'U', "9?", "12", '0', "",
         0},
        {"format letters A-F only", Format("AA"), ">ab", false, 1, 'X', "", "", '0',
         "Bad alfabetic format '>ab' pos 1", 6},
        {"hex digits unmapped", Format("NAA"), ">9:?", false, 1, 'X', "9", "", '0',
         "Bad alfabetic format '>9:?' pos 2", 6},
        {"hex digits mapped", Format("NAA"), ">9:?", true, 0, 'E', "9AF", "", '0', "", 0},
        {"mapping keeps the direction", s03, "<:;=", true, 0, 'U', "ABD", "XXXXX", '0', "", 0},
        {"mapping leaves digits", Fixed(0, 6), ">0<>19?", true, 0, 'E', "0CE19F", "XXXXX", '0', "",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBadges badges(c.settings);
        std::string text = c.text;
        // The mapping works in place, hence the std::string copy. It turns ':' to '?' into A to F
        // but leaves the first character alone: ">0<>19?" becomes ">0CE19F", where the leading '>'
        // is still the direction and the later one is a digit.
        if (c.mapHex) CBadges::MapHexDigits(text.data());
        BadgeRecord r;
        // Capturing at exactly the message's level proves that it is logged there; rows without a
        // message have level 0 and capture at verbose.
        LogCapture cap(c.level > 0 ? c.level : kLevelVerbose);
        EXPECT_EQ(badges.Decode(text.c_str(), r), c.rc);
        EXPECT_EQ(r.type, c.type);
        EXPECT_STREQ(r.code, c.code);
        EXPECT_STREQ(r.plant, c.plant);
        EXPECT_EQ(r.version, c.version);
        if (c.message[0] == '\0') continue;
        EXPECT_TRUE(Logged(cap.Messages(), c.message));
        // Decoding again one level lower must stay silent, which pins the message to its level and
        // not to a more severe one. The check relies on Messages() not returning the lines already
        // fetched above.
        cap.Log().SetLevel(c.level - 1);
        badges.Decode(text.c_str(), r);
        EXPECT_FALSE(Logged(cap.Messages(), c.message));
    }
}

TEST(BadgeDecode, SettingsOutsideTheRecordAreCut) {
    LogCapture cap(kLevelWarning);
    // Each number lies outside its range: the negative positions become 0, the negative VERSIONE
    // becomes -1 for none, and the two lengths are cut to what the record holds. Fixed copies 60
    // into listLen too, which accounts for the sixth warning.
    BadgeSettings wide = Fixed(-3, 60, -1, 30, -7);
    CBadges badges(wide);
    const BadgeSettings& s = badges.GetSettings();
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.len, 41);
    EXPECT_EQ(s.istart, 0);
    EXPECT_EQ(s.ilen, 16);
    EXPECT_EQ(s.versione, -1);
    EXPECT_EQ(Count(cap.Messages(), "out of range"), 6); // LISTLEN follows LEN

    // 45 digits are more than either limit, so the decoded lengths come from the cut settings and
    // not from the end of the text. With START and ISTART both 0, code and plant are taken from
    // the same digits.
    const std::string text = ">" + std::string(45, '7');
    BadgeRecord r;
    ASSERT_EQ(badges.Decode(text.c_str(), r), 0);
    EXPECT_EQ(std::string(r.code), std::string(41, '7'));
    EXPECT_EQ(std::string(r.plant), std::string(16, '7'));

    // A format with more code letters than the record holds keeps the first 41.
    CBadges many(Format(std::string(50, 'M').c_str()));
    EXPECT_EQ(many.GetSettings().len, 41);
    const std::string fifty = ">" + std::string(50, '5');
    // The format still has 50 letters and must match all 50 characters for rc 0; only the storing
    // of the code ends at 41.
    ASSERT_EQ(many.Decode(fifty.c_str(), r), 0);
    EXPECT_EQ(std::string(r.code), std::string(41, '5'));
}

TEST(BadgeDecode, ListLengthOtherThanCodeLengthIsReported) {
    struct Case {
        int len;
        int listLen;
        int used;
        bool warned;
    };
    // A LISTLEN of 0 or below means "as LEN" and is silent. A positive one is used as given,
    // shorter or longer, and is reported when it differs from LEN.
    for (const Case& c : {Case{5, 0, 5, false}, Case{5, -1, 5, false}, Case{5, 5, 5, false},
                          Case{5, 8, 8, true}, Case{5, 3, 3, true}}) {
        SCOPED_TRACE(c.listLen);
        LogCapture cap(kLevelWarning);
        BadgeSettings s = Fixed(0, c.len);
        s.listLen = c.listLen;
        CBadges badges(s);
        EXPECT_EQ(badges.GetSettings().listLen, c.used);
        EXPECT_EQ(Count(cap.Messages(), "LISTLEN"), c.warned ? 1 : 0);
    }
}

class BadgeConfig : public ::testing::Test {
protected:
    // The keys of section BADGE that the badge rules read, with their usual defaults.
    void Register(CConfigFile& cfg) {
        const std::pair<const char*, int> numbers[] = {
            {"START", 0}, {"LEN", 5}, {"ISTART", 0}, {"ILEN", 0}, {"VERSIONE", -1}, {"LISTLEN", 0}};
        for (const auto& [key, def] : numbers)
            cfg.AddInt("BADGE", key, def);
        cfg.AddString("BADGE", "IMPIANTO", "XXXXX");
        cfg.AddString("BADGE", "FILE", "badge.dat");
        cfg.AddString("BADGE", "ENTRATA", ">");
        cfg.AddString("BADGE", "FORMAT", "");
    }
    BadgeSettings Read(const std::string& ini) {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before CConfigFile opens it.
        std::ofstream(dir_ / "config.ini") << ini;
        CConfigFile cfg((dir_ / "config.ini").c_str());
        Register(cfg);
        return BadgeSettingsFromConfig(cfg);
    }
    TempDir dir_;
};

TEST_F(BadgeConfig, Defaults) {
    const BadgeSettings s = Read("");
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(s.len, 5);
    EXPECT_EQ(s.ilen, 0);
    EXPECT_EQ(s.versione, -1);
    EXPECT_EQ(s.entry, '>');
    EXPECT_EQ(s.exit, '<');
    EXPECT_EQ(s.plantCode, "XXXXX");
    EXPECT_EQ(s.file, "badge.dat");
}

TEST_F(BadgeConfig, FormatReplacesLengthsAndVersion) {
    BadgeSettings s = Read("[BADGE]\nFORMAT=NNP\nLEN=9\nILEN=4\nVERSIONE=-1\nENTRATA=<\n");
    EXPECT_EQ(s.len, 2);
    EXPECT_EQ(s.ilen, 0);
    EXPECT_EQ(s.versione, 2);
    EXPECT_EQ(s.entry, '<');
    EXPECT_EQ(s.exit, '>');
    // Without a P the configured version position stays.
    s = Read("[BADGE]\nFORMAT=IIXAAMN\nVERSIONE=7\n");
    EXPECT_EQ(s.len, 4);
    EXPECT_EQ(s.ilen, 2);
    EXPECT_EQ(s.versione, 7);
    // The last P counts.
    EXPECT_EQ(Read("[BADGE]\nFORMAT=PNPN\n").versione, 2);
}

// ---- the badge list ----

class BadgeList : public ::testing::Test {
protected:
    // Each list built from these settings within one test opens the same badge.dat, which is why
    // the tests close the first list, by ending its block, before a second one reads the file.
    BadgeSettings Settings(int len) {
        BadgeSettings s = Fixed(0, len);
        s.file = (dir_ / "badge.dat").string();
        return s;
    }
    static int Add(CBadges& list, char type, const char* code, char version = '0',
                   const char* fields = "") {
        auto* r = static_cast<BadgeRecord*>(list.NewObject());
        r->type = type;
        // strncpy stops one byte short of the array, so the last byte, like the plant, stays as
        // NewObject left it.
        std::strncpy(r->code, code, sizeof r->code - 1);
        r->version = version;
        std::strncpy(r->fields, fields, sizeof r->fields - 1);
        const int rc = list.Add(r, 1);
        // Only a refused record is freed here. One that Add accepted belongs to the list, and
        // freeing it as well would release it twice.
        if (rc != 0) list.FreeObject(r);
        return rc;
    }
    std::string Import(CBadges& list, const std::string& script, int& count) {
        std::ofstream(dir_ / "import.txt") << script;
        count = list.Import((dir_ / "import.txt").c_str());
        return (dir_ / "import.txt").string();
    }
    std::string FileBytes() {
        std::ifstream in(dir_ / "badge.dat", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    TempDir dir_;
};

TEST_F(BadgeList, KeyIsTypeAndFirstLenBytesOfCode) {
    // With LEN 3 the code "9751" is stored and searched as "975", so it collides with the first
    // record, and a search for "9752" finds it. The type is part of the key, so W 975 and B 975
    // stand side by side.
    CBadges list(Settings(3));
    EXPECT_EQ(Add(list, 'W', "975"), 0);
    EXPECT_EQ(Add(list, 'B', "975"), 0);
    EXPECT_EQ(Add(list, 'W', "9751"), 1); // same key as W 975
    EXPECT_EQ(Add(list, 'W', "123"), 0);
    EXPECT_EQ(list.GetCount(), 3);

    const BadgeRecord* white = list.FindWhite("9752");
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->type, 'W');
    const BadgeRecord* black = list.FindBlack("975");
    ASSERT_NE(black, nullptr);
    EXPECT_EQ(black->type, 'B');
    EXPECT_EQ(list.FindBlack("123"), nullptr);
    EXPECT_EQ(list.FindWhite("976"), nullptr);
    // A code shorter than LEN is not a prefix search: "97" does not find 975. The 80 digits of the
    // next search exceed the record's code and must simply find nothing.
    EXPECT_EQ(list.FindWhite("97"), nullptr);
    EXPECT_EQ(list.FindWhite(std::string(80, '9').c_str()), nullptr);
}

TEST_F(BadgeList, DiskFormAndReadBack) {
    {
        CBadges list(Settings(5));
        ASSERT_EQ(Add(list, 'W', "97", '3', "DEPT\t12\t"), 0);
    }
    // The disk form is blank wherever nothing is written: the type at 0, the code with its
    // terminator from 1, the version at 60, the fields from 61. With LEN 5 the code fills bytes 1
    // to 6, so 7 to 59 stay blanks. In the file a status byte, ' ' for a slot in use, stands
    // before it.
    std::string payload(CBadges::kRecordSize, ' ');
    payload[0] = 'W';
    // The explicit lengths matter: a string built from the literal alone would end at the first
    // zero byte and lose the padding that is compared here.
    payload.replace(1, 6, std::string("97\0\0\0\0", 6)); // 5 code bytes and the terminator
    payload[60] = '3';
    payload.replace(61, 9, std::string("DEPT\t12\t\0", 9));
    EXPECT_EQ(FileBytes(), " " + payload);

    CBadges list(Settings(5));
    int progress = 0;
    // The callback gets a zero-based number, so adding 1 turns it into a count: the single record
    // reports 0 and leaves progress at 1.
    list.SetLoadProgress([&](int n) { progress = n + 1; });
    ASSERT_EQ(list.Load(), 1);
    EXPECT_EQ(progress, 1);
    const BadgeRecord* r = list.FindWhite("97");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->code, "97");
    EXPECT_STREQ(r->plant, "");
    EXPECT_EQ(r->version, '3');
    EXPECT_STREQ(r->fields, "DEPT\t12\t");
}

TEST_F(BadgeList, ChangedLenReadsRecordsBackWithTheNewLength) {
    {
        CBadges list(Settings(5));
        ASSERT_EQ(Add(list, 'W', "97531"), 0);
        ASSERT_EQ(Add(list, 'W', "97542"), 0);
    }
    // The slots still hold 97531 and 97542, but with LEN 3 both are read as 975. The first slot
    // keeps the key, and the second is reported and left out of the list.
    CBadges list(Settings(3));
    LogCapture cap(kLevelInfo);
    EXPECT_EQ(list.Load(), 1); // the second slot is now a duplicate key
    EXPECT_EQ(Count(cap.Messages(), "Record duplicato 1/0"), 1);
    const BadgeRecord* r = list.FindWhite("975");
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->code, "975");
}

TEST_F(BadgeList, ImportThenReloadAndFields) {
    {
        CBadges list(Settings(5));
        int count = 0;
        // The count covers each line carried out, the deletion included: three additions and one
        // deletion give 4 and leave two records. The type may be written in lower case, and quotes
        // keep "no entry" together as one value.
        Import(list,
               "A W 975 3 DEPT 12\n"
               "A b 123 0 NOTE \"no entry\" Room 4\n"
               "A W 500\n"
               "D W 500\n",
               count);
        EXPECT_EQ(count, 4);
        EXPECT_EQ(list.GetCount(), 2);
    }
    CBadges list(Settings(5));
    ASSERT_EQ(list.Load(), 2);
    const BadgeRecord* white = list.FindWhite("975");
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->version, '3');
    EXPECT_EQ(list.FindWhite("500"), nullptr);

    std::string value;
    // Both the type and the label are matched without regard to case: 'w' finds the W record and
    // "dept" its DEPT field.
    EXPECT_EQ(list.GetField('w', "975", "dept", value), 0);
    EXPECT_EQ(value, "12");
    EXPECT_EQ(list.GetField('B', "123", "NOTE", value), 0);
    EXPECT_EQ(value, "no entry");
    EXPECT_EQ(list.GetField('B', "123", "room", value), 0);
    EXPECT_EQ(value, "4");

    LogCapture cap(kLevelWarning);
    value = "untouched";
    EXPECT_EQ(list.GetField('W', "975", "NOPE", value), 1);
    EXPECT_TRUE(Logged(cap.Messages(), "Campo NOPE non trovato in W975"));
    // A missing field is reported at warning level, but a missing badge only shows at info, so the
    // level is raised before the next search. Neither failure may write to value.
    cap.Log().SetLevel(kLevelInfo);
    EXPECT_EQ(list.GetField('W', "999", "DEPT", value), 1);
    EXPECT_TRUE(Logged(cap.Messages(), "Badge W999 Non trovato"));
    EXPECT_EQ(value, "untouched");
}

TEST_F(BadgeList, FieldPairsMustBeWhole) {
    // Fields are label and value in turn, each closed by a TAB. In record 1 the value "2" has no
    // closing TAB, and in record 2 the label B has no value; both count as absent, while the whole
    // pair before them can still be read.
    CBadges list(Settings(5));
    ASSERT_EQ(Add(list, 'W', "1", '0', "A\t1\tB\t2"), 0); // the last value has no TAB
    ASSERT_EQ(Add(list, 'W', "2", '0', "A\t1\tB"), 0);
    std::string value;
    EXPECT_EQ(list.GetField('W', "1", "a", value), 0);
    EXPECT_EQ(value, "1");
    EXPECT_EQ(list.GetField('W', "1", "B", value), 1);
    EXPECT_EQ(list.GetField('W', "2", "B", value), 1);
    // A label is a whole label: "A" is not found under the name "" nor a prefix of it.
    EXPECT_EQ(list.GetField('W', "1", "", value), 1);
}

// ---- the packed list against the object list it replaced ----

// The list as it was before its index was packed: one object per record in a sorted index,
// with the badge list's own key order and conversions.
class BadgeObjects : public CFileDataArray {
public:
    // The base works on the file given here, while rules_ only lends its conversions and key
    // order. Both lists therefore share those rules, and a difference between them comes from how
    // they keep their index.
    BadgeObjects(const BadgeSettings& settings, const fs::path& file)
        : CFileDataArray(file.c_str(), CBadges::kRecordSize), rules_(settings) {}
    // The objects must be released here. In the base destructor FreeObject would no longer reach
    // this class's override, and rules_ would already be destroyed.
    ~BadgeObjects() override { ReleaseAll(); }

    int Compare(const void* a, const void* b) const override { return rules_.Compare(a, b); }
    void FreeObject(void* obj) override { rules_.FreeObject(obj); }
    void* NewObject() override { return rules_.NewObject(); }
    void DiskToMem(const void* disk, void* obj) override { rules_.DiskToMem(disk, obj); }
    void MemToDisk(const void* obj, void* disk) override { rules_.MemToDisk(obj, disk); }
    int TokenToMem(const CTokenString& tokens, void* obj) override {
        return rules_.TokenToMem(tokens, obj);
    }

private:
    CBadges rules_; // its file is never opened
};

// One slot of a badge file in the list's disk form; status '*' frees it, any other than ' '
// damages it.
std::string BadgeSlot(char status, char type, const char* code, char version = '0',
                      const char* fields = "") {
    BadgeRecord r{};
    r.type = type;
    std::strncpy(r.code, code, sizeof r.code - 1);
    r.version = version;
    std::strncpy(r.fields, fields, sizeof r.fields - 1);
    // The slot is written with the longest code length, so the whole code is on disk whatever LEN
    // the reading list uses. That is how the LEN 3 case gets slots holding "00011" and "00012".
    CBadges rules(Fixed(0, BadgeRecord::kCodeMax));
    // One status byte and then the record, hence kRecordSize + 1 and the offset of 1 when the
    // record is written.
    std::string slot(CBadges::kRecordSize + 1, ' ');
    slot[0] = status;
    rules.MemToDisk(&r, slot.data() + 1);
    return slot;
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

BadgeRecord MakeBadge(char type, const char* code, char version = '0', const char* fields = "") {
    BadgeRecord r{};
    r.type = type;
    std::strncpy(r.code, code, sizeof r.code - 1);
    r.version = version;
    std::strncpy(r.fields, fields, sizeof r.fields - 1);
    return r;
}

// Both lists hold the same keys in the same order at the same slots, and read the same
// records for them and for keys that are missing.
void ExpectSameList(CFileDataArray& packed, CFileDataArray& objects) {
    ASSERT_EQ(packed.GetCount(), objects.GetCount());
    // Keys are taken from the object list and looked up in both, so an entry present in only one
    // of them fails. Equal slot numbers also show that the two lists reuse and fill the file
    // alike.
    for (int i = 0; i < packed.GetCount(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(packed.RecordAt(i), objects.RecordAt(i));
        const void* key = objects.At(i);
        ASSERT_NE(packed.At(i), nullptr);
        EXPECT_EQ(packed.Compare(packed.At(i), key), 0);
        BadgeRecord a, b;
        ASSERT_EQ(packed.ReadRecord(key, &a), 0);
        ASSERT_EQ(objects.ReadRecord(key, &b), 0);
        // memcmp compares the bytes behind the string terminators as well, so both ReadRecord
        // calls must fill the whole record identically, not just the visible text.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
    for (const char* code : {"00009", "99999", ""}) {
        const BadgeRecord key = MakeBadge('W', code);
        BadgeRecord out;
        // Only found or not found is compared, as each list returns a pointer to its own record.
        EXPECT_EQ(packed.Find(&key) == nullptr, objects.Find(&key) == nullptr) << code;
        EXPECT_EQ(packed.ReadRecord(&key, &out), objects.ReadRecord(&key, &out)) << code;
    }
}

// The same change on both lists: the same result.
template <class Change> void ExpectSameChange(const char* what, Change change, CBadges& packed,
                                              BadgeObjects& objects) {
    SCOPED_TRACE(what);
    // The change runs once on each list and only its return value is compared here. What it did to
    // the contents is checked later by ExpectSameList and the file comparison.
    EXPECT_EQ(change(packed), change(objects));
}

int AddBadge(CFileDataArray& list, BadgeRecord r) {
    auto* obj = static_cast<BadgeRecord*>(list.NewObject());
    *obj = r;
    const int rc = list.Add(obj, 1);
    if (rc != 0) list.FreeObject(obj);
    return rc;
}

int PutBadge(CFileDataArray& list, BadgeRecord r) {
    auto* obj = static_cast<BadgeRecord*>(list.NewObject());
    *obj = r;
    // Unlike Add, Put accepts a key that is already in the list and replaces its record. Ownership
    // is the same: the list takes the object on 0, otherwise it is freed here.
    const int rc = list.Put(obj, 1);
    if (rc != 0) list.FreeObject(obj);
    return rc;
}

TEST_F(BadgeList, PackedIndexBehavesAsTheObjectIndexItReplaced) {
    // The first 100 bytes of a slot, so that the file ends in the middle of a record.
    const std::string torn = BadgeSlot(' ', 'W', "00004").substr(0, 100);
    struct Case {
        const char* name;
        int len;
        std::vector<std::string> slots;
        std::string tail; // bytes after the last whole slot
    };
    // Two cases depend on how keys compare. As a signed character '\xC8' is -56 and sorts before
    // '\x01', where an unsigned comparison would put it last. With LEN 3 the codes 00011 and 00012
    // both become 000 and the second is a duplicate, while 001 stays apart.
    const Case cases[] = {
        {"empty file", 5, {}, ""},
        {"distinct keys",
         5,
         {BadgeSlot(' ', 'W', "00003"), BadgeSlot(' ', 'W', "00001", '1', "A\t1\t"),
          BadgeSlot(' ', 'B', "00001"), BadgeSlot(' ', 'W', "00002")},
         ""},
        {"duplicates: the first slot wins",
         5,
         {BadgeSlot(' ', 'W', "00001", '1'), BadgeSlot(' ', 'W', "00002"),
          BadgeSlot(' ', 'W', "00001", '2'), BadgeSlot(' ', 'B', "00001"),
          BadgeSlot(' ', 'W', "00001", '3')},
         ""},
        {"free slots are reused",
         5,
         {BadgeSlot(' ', 'W', "00001"), BadgeSlot('*', 'W', "00005"), BadgeSlot(' ', 'W', "00002"),
          BadgeSlot('*', 'W', "00006"), BadgeSlot(' ', 'W', "00003")},
         ""},
        {"damaged status byte",
         5,
         {BadgeSlot(' ', 'W', "00001"), BadgeSlot('X', 'W', "00002"), BadgeSlot(' ', 'W', "00003")},
         ""},
        {"torn last slot", 5, {BadgeSlot(' ', 'W', "00001"), BadgeSlot(' ', 'W', "00002")}, torn},
        {"types order as signed characters",
         5,
         {BadgeSlot(' ', '\xC8', "00001"), BadgeSlot(' ', 'W', "00001"),
          BadgeSlot(' ', 'A', "00001"), BadgeSlot(' ', '\x01', "00001")},
         ""},
        {"codes compare on LEN characters",
         3,
         {BadgeSlot(' ', 'W', "00011"), BadgeSlot(' ', 'W', "00012"), BadgeSlot(' ', 'W', "001")},
         ""},
    };
    // Mixes additions and deletions of keys that are present with some that are not, such as W
    // 00009, so refused lines must also count alike in both lists.
    const std::string import = "A W 00007 1 X 1\nD W 00002\nA B 00001 2\nA W 00001 4\nD W 00009\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string bytes;
        for (const std::string& slot : c.slots)
            bytes += slot;
        bytes += c.tail;
        const fs::path packedFile = dir / "packed.dat";
        const fs::path objectFile = dir / "objects.dat";
        std::ofstream(packedFile, std::ios::binary) << bytes;
        std::ofstream(objectFile, std::ios::binary) << bytes;
        std::ofstream(dir / "import.txt") << import;
        std::ofstream(dir / "rebuild.txt") << "P\nA W 00008 1\nA W 00008 2\nA W 00002\n";
        BadgeSettings settings = Fixed(0, c.len);
        settings.file = packedFile.string();
        {
            // Each list gets its own copy of the same bytes. The unique_ptrs close both files at
            // the end of the block, before the second block opens them again.
            auto packed = std::make_unique<CBadges>(settings);
            auto objects = std::make_unique<BadgeObjects>(settings, objectFile);
            EXPECT_EQ(packed->Load(), objects->Load());
            ExpectSameList(*packed, *objects);

            const auto add = [](char type, const char* code, char version) {
                return [=](CFileDataArray& l) { return AddBadge(l, MakeBadge(type, code, version)); };
            };
            const auto put = [](char type, const char* code, char version, const char* fields) {
                return [=](CFileDataArray& l) {
                    return PutBadge(l, MakeBadge(type, code, version, fields));
                };
            };
            const auto del = [](char type, const char* code) {
                return [=](CFileDataArray& l) {
                    const BadgeRecord key = MakeBadge(type, code);
                    return l.Delete(&key);
                };
            };
            // The steps build on each other, and their names fit the five-digit cases. In the
            // empty file W 00001 is itself new at the second step, and with LEN 3 W 00010 and W
            // 00001 are both the key W 000. That does no harm, because only equal results are
            // asked for, not a particular one.
            ExpectSameChange("add a new key", add('W', "00010", '1'), *packed, *objects);
            ExpectSameChange("add a known key", add('W', "00001", '5'), *packed, *objects);
            ExpectSameChange("put a new key", put('B', "00011", '1', "N\tx\t"), *packed, *objects);
            ExpectSameChange("put a known key", put('W', "00001", '6', "N\ty\t"), *packed, *objects);
            ExpectSameChange("delete", del('W', "00003"), *packed, *objects);
            ExpectSameChange("delete a missing key", del('W', "00099"), *packed, *objects);
            // Must follow the deletions: in "distinct keys" W 00003 leaves slot 0 free, and this
            // record has to land in the same place in both files.
            ExpectSameChange("add into a freed slot", add('W', "00012", '1'), *packed, *objects);
            ExpectSameChange(
                "import",
                [&](CFileDataArray& l) { return l.Import((dir / "import.txt").c_str()); }, *packed,
                *objects);
            ExpectSameList(*packed, *objects);
            // The lists are still open here, so their changes must have reached the files by the
            // end of each call, not only on closing.
            EXPECT_EQ(ReadBytes(packedFile), ReadBytes(objectFile));
        }
        {
            // A fresh load builds both indexes from the changed files, which shows that the index
            // kept up to date during the changes matches one built from disk.
            CBadges packed(settings);
            BadgeObjects objects(settings, objectFile);
            EXPECT_EQ(packed.Load(), objects.Load());
            ExpectSameList(packed, objects);
            EXPECT_EQ(packed.Import((dir / "rebuild.txt").c_str()),
                      objects.Import((dir / "rebuild.txt").c_str()));
            ExpectSameList(packed, objects);
            EXPECT_EQ(ReadBytes(packedFile), ReadBytes(objectFile));
            EXPECT_EQ(packed.Purge(), objects.Purge());
            EXPECT_EQ(packed.GetCount(), 0);
        }
    }
}

TEST_F(BadgeList, FoundRecordStaysUntilItsKeyChangesAndCopiesReadTheFile) {
    CBadges list(Settings(5));
    ASSERT_EQ(Add(list, 'W', "00001", '1', "A\t1\t"), 0);
    const BadgeRecord* found = list.FindWhite("00001");
    ASSERT_NE(found, nullptr);
    // Comparing the pointers, not the contents, shows that a second search hands out the same
    // record object instead of reading a new one.
    EXPECT_EQ(list.FindWhite("00001"), found); // read once, then kept
    EXPECT_EQ(found->version, '1');

    auto* changed = static_cast<BadgeRecord*>(list.NewObject());
    *changed = MakeBadge('W', "00001", '2', "A\t2\t");
    ASSERT_EQ(list.Put(changed, 1), 0);
    BadgeRecord copy;
    // CopyRecord fills a record owned by the caller, so copy stays usable through later changes to
    // the list. The pointer found before the Put is not used again but fetched anew below.
    ASSERT_EQ(list.CopyRecord('W', "00001", copy), 0);
    EXPECT_EQ(copy.version, '2');
    EXPECT_STREQ(copy.fields, "A\t2\t");
    found = list.FindWhite("00001");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->version, '2');
    EXPECT_EQ(list.CopyRecord('B', "00001", copy), 1);
}

TEST(BadgeTokens, Conversion) {
    struct Case {
        const char* name;
        const char* line;
        char type;
        const char* code;
        char version;
        const char* fields;
    };
    // The table stores bare pointers into these strings, so they have to be named and outlive the
    // loop; c_str() of a temporary would dangle.
    const std::string code45(45, '8');
    const std::string code41(41, '8');
    const std::string longLine = "A W " + code45 + " 1";
    const Case cases[] = {
        {"all tokens", "A w 975 3 DEPT 12", 'W', "975", '3', "DEPT\t12\t"},
        {"command only", "A", 'X', "", '0', ""},
        {"no code", "D b", 'B', "", '0', ""},
        {"no version", "A W 975", 'W', "975", '0', ""},
        {"long code cut", longLine.c_str(), 'W', code41.c_str(), '1', ""},
        {"quoted field", "A W 1 0 NAME \"Rossi Mario\"", 'W', "1", '0', "NAME\tRossi Mario\t"},
        {"TAB inside a token", "A W 1 0 NA\tME x", 'W', "1", '0', "NA ME\tx\t"},
    };
    // LEN is 5, yet the long code is expected with 41 characters: the conversion cuts at what the
    // record holds and leaves the shortening to LEN to the key and the disk form.
    CBadges list(Fixed(0, 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTokenString tokens{std::string_view(c.line)};
        BadgeRecord r;
        // Filling the record with 'z' makes a member that TokenToMem forgets to set visible.
        // Missing tokens must yield their defaults: 'X' for the type, '0' for the version and
        // empty strings, the plant among them.
        std::memset(&r, 'z', sizeof r);
        EXPECT_EQ(list.TokenToMem(tokens, &r), 0);
        EXPECT_EQ(r.type, c.type);
        EXPECT_STREQ(r.code, c.code);
        EXPECT_EQ(r.version, c.version);
        EXPECT_STREQ(r.fields, c.fields);
        EXPECT_STREQ(r.plant, "");
    }
}

TEST(BadgeTokens, FieldsThatWouldPassTheLimitAreDroppedOnce) {
    CBadges list(Fixed(0, 5));
    // Five tokens take 5 * 51 = 255 characters, which with the terminator makes the 256 of the
    // message; a sixth would need 306. The last three tokens are dropped, the conversion still
    // returns 0, and the message comes once, not once per token.
    const std::string token(50, 'f'); // 51 characters with its TAB: five fit in 255
    std::string line = "A W 975 1";
    for (int i = 0; i < 8; ++i)
        line += " " + token;
    // The braces are needed: with parentheses this line would declare a function named tokens that
    // takes a string_view called line.
    CTokenString tokens{std::string_view(line)};
    BadgeRecord r;
    LogCapture cap(kLevelError);
    EXPECT_EQ(list.TokenToMem(tokens, &r), 0);
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += token + "\t";
    EXPECT_EQ(std::string(r.fields), expected);
    const auto lines = cap.Messages();
    EXPECT_EQ(Count(lines, "troppo lunghi"), 1);
    EXPECT_TRUE(Logged(lines, "Campi badge 975 troppo lunghi max 256"));
}

} // namespace
