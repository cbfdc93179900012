/*
 * Exercises a sorted list of fixed-size records that lives in memory and in a file of slots, each
 * slot a status byte followed by the record. PairList supplies the callbacks for a 16-byte record,
 * and its wrappers settle who frees an object after a call. Tests change a list, then compare it
 * with the raw file or with a second list loaded from that file. The fault tests repeat whole runs
 * with a write fault at each position in turn and check the outcome against a model of the changes
 * that reported success.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "tempdir.h"
#include "vireo/core/filedata.h"

namespace fs = std::filesystem;
using vireo::platform::SetWriteFaults;
using vireo::platform::WriteFaults;

namespace {

// A record of the smallest list that shows the faults: an 8-byte key and an 8-byte value.
struct Pair {
    char key[8];
    char value[8];
};
constexpr int kSize = sizeof(Pair);
// One status byte and the 16 bytes of the record make a slot of 17 bytes, so slot n starts at
// offset 17 * n.
constexpr int kSlot = kSize + 1;

Pair* MakePair(const std::string& key, const std::string& value) {
    Pair* p = new Pair;
    // Keys are compared over all 8 bytes, so the unused ones must have a fixed value. Text longer
    // than a field is cut to 8 characters.
    std::memset(p, ' ', sizeof *p);
    std::memcpy(p->key, key.data(), std::min(key.size(), sizeof p->key));
    std::memcpy(p->value, value.data(), std::min(value.size(), sizeof p->value));
    return p;
}

std::string Trimmed(const char* text, size_t size) {
    std::string s(text, size);
    // For a field of spaces the search gives npos, and npos + 1 wraps to 0, so the whole string is
    // erased.
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// Whether the lists of the running test keep packed keys or objects: every test of the list
// runs with both indexes.
bool gPacked = false;

class PairList : public CFileDataArray {
public:
    // The default argument is evaluated at each call, so a list takes the index kind that SetUp
    // chose for the running test.
    explicit PairList(const fs::path& file, bool packed = gPacked)
        : CFileDataArray(file.c_str(), kSize) {
        // The 8 is the key width and has to agree with the number of bytes DiskKey writes.
        if (packed) PackIndex(8);
    }
    // The release has to happen here: once the base destructor runs, virtual calls no longer reach
    // this class's FreeObject.
    ~PairList() override { ReleaseAll(); }

    int Compare(const void* a, const void* b) const override {
        // The value takes no part in the order, so a record holding just a key is enough to find
        // or delete one.
        return std::memcmp(static_cast<const Pair*>(a)->key, static_cast<const Pair*>(b)->key, 8);
    }
    void FreeObject(void* obj) override { delete static_cast<Pair*>(obj); }
    void* NewObject() override { return MakePair("", ""); }
    void DiskToMem(const void* disk, void* obj) override { std::memcpy(obj, disk, kSize); }
    void MemToDisk(const void* obj, void* disk) override { std::memcpy(disk, obj, kSize); }
    // A key is required; the value is optional.
    int TokenToMem(const CTokenString& tokens, void* obj) override {
        // Token 0 is the command and token 1 the key, so a bare "A" or "D" has one token and is
        // refused.
        if (tokens.GetNumToken() < 2) return 1;
        Pair* p = static_cast<Pair*>(obj);
        const std::string key = tokens.Get(1);
        const std::string value = tokens.GetNumToken() > 2 ? tokens.Get(2) : "";
        // Nothing is padded here: the object must arrive filled with spaces, as NewObject makes
        // it, or old characters would stay behind a short key.
        std::memcpy(p->key, key.data(), std::min<size_t>(key.size(), 8));
        std::memcpy(p->value, value.data(), std::min<size_t>(value.size(), 8));
        return 0;
    }
    // A non-zero result ends the load. With stopAt at 2 the load ends with two records; a negative
    // stopAt never stops it.
    int OnLoad(int n) override { return stopAt >= 0 && n >= stopAt ? 1 : 0; }
    void DiskKey(const void* disk, unsigned char* key) const override {
        // The bytes are copied unchanged, so comparing packed keys bytewise gives the same order
        // as Compare.
        std::memcpy(key, disk, 8);
    }

    // key -> value of every indexed record.
    std::map<std::string, std::string> Contents() {
        // The lock spans the count and all the At calls, so that a change by another thread cannot
        // shift positions or free a record during the walk.
        CLock lock(GetLock());
        std::map<std::string, std::string> out;
        for (int i = 0; i < GetCount(); ++i) {
            const Pair* p = static_cast<const Pair*>(At(i));
            out[Trimmed(p->key, 8)] = Trimmed(p->value, 8);
        }
        return out;
    }
    int Add(const std::string& key, const std::string& value) {
        Pair* p = MakePair(key, value);
        const int rc = CFileDataArray::Add(p, 1);
        // The list owns the object after a result of 0. After any other result it is still the
        // caller's and is freed here; Update and Put follow the same rule.
        if (rc != 0) delete p;
        return rc;
    }
    int Update(const std::string& key, const std::string& value) {
        Pair* p = MakePair(key, value);
        const int rc = CFileDataArray::Update(p);
        if (rc != 0) delete p;
        return rc;
    }
    int Put(const std::string& key, const std::string& value) {
        Pair* p = MakePair(key, value);
        const int rc = CFileDataArray::Put(p, 1);
        if (rc != 0) delete p;
        return rc;
    }
    int Delete(const std::string& key) {
        // The record serves just as a search key and stays with the caller whatever the result,
        // hence the unique_ptr.
        const std::unique_ptr<Pair> p(MakePair(key, ""));
        return CFileDataArray::Delete(p.get());
    }
    // Translates a key to its slot number in the file, which differs from its position in the
    // sorted index. Gives -1 when the key is not indexed. It takes no lock, so no other thread may
    // be changing the list.
    int RecordOf(const std::string& key) {
        for (int i = 0; i < GetCount(); ++i)
            if (Trimmed(static_cast<const Pair*>(At(i))->key, 8) == key) return RecordAt(i);
        return -1;
    }
    using CFileDataArray::Add;

    int stopAt = -1;
};

using Contents = std::map<std::string, std::string>;

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::string& data, bool append = false) {
    std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << data;
}

// Builds the expected bytes of one slot by hand: the status at byte 0, the key padded to end at
// byte 9, the value padded to end at byte 17. The tests can thus check the file layout without
// relying on the code under test.
std::string Slot(char status, const std::string& key, const std::string& value) {
    std::string s(1, status);
    s += key;
    s.resize(9, ' ');
    s += value;
    s.resize(kSlot, ' ');
    return s;
}

// A second list that knows nothing but the file shows what really reached the disk, apart from
// what the first list holds in memory.
Contents Reloaded(const fs::path& file) {
    PairList list(file);
    list.Load();
    return list.Contents();
}

// The map hands out its keys in order, so in a new file the records get slots 0, 1, 2 and so on by
// key. A failed assertion here leaves Fill but not the test that called it.
void Fill(PairList& list, const Contents& contents) {
    for (const auto& [key, value] : contents)
        ASSERT_EQ(list.Add(key, value), 0) << key;
}

class FileData : public ::testing::TestWithParam<bool> {
protected:
    // Must be set before the test body builds its first PairList, whose constructor reads it.
    void SetUp() override { gPacked = GetParam(); }
    void TearDown() override { gPacked = false; }
};

INSTANTIATE_TEST_SUITE_P(Index, FileData, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Packed" : "Objects";
                         });

// Filled into a new list, these take slots 0 to 4, so "d" is in slot 3.
const Contents kFive = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};

TEST_P(FileData, NewFileGetsSlotZeroAtOffsetZero) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    ASSERT_EQ(list.Add("k", "v"), 0);
    EXPECT_EQ(ReadAll(dir / "pairs.dat"), Slot(' ', "k", "v"));
    // Slot 0 is in use here and the number is still 0, so the value alone does not tell that a
    // slot is free.
    EXPECT_EQ(list.GetFirstFree(), 0);
}

TEST_P(FileData, ImportScripts) {
    // The first 256 characters end just before "D a". A reader that cut the line there would run
    // the rest as a command and delete "a", which is why the case using this line starts with that
    // record and expects it to stay.
    const std::string longLine = "A b " + std::string(252, 'x') + "D a"; // 259 characters
    struct Case {
        const char* name;
        Contents before;
        std::string script;
        int count;
        Contents after;
    };
    // The count is of adds and deletes that succeeded; a purge adds nothing to it, so "p, A x, D
    // x, A y" gives 3. A refused command is passed over and the import goes on, while an empty
    // line or an unknown command ends it and keeps what was done before. The length limit is 255
    // characters without the CR: "A k " and 251 more just fit, and the value is then cut to its
    // 8-byte field.
    const Case cases[] = {
        {"adds", {}, "A a 1\nA b 2\n", 2, {{"a", "1"}, {"b", "2"}}},
        {"deletes", {{"a", "1"}, {"b", "2"}}, "D a\n", 1, {{"b", "2"}}},
        {"purges", {{"a", "1"}}, "P\n", 0, {}},
        {"purge then add", kFive, "P\nA x 9\nA y 8\n", 2, {{"x", "9"}, {"y", "8"}}},
        {"purge in the middle", {}, "A a 1\nP\nA b 2\n", 2, {{"b", "2"}}},
        {"delete then add in a rebuild", kFive, "p\nA x 9\nD x\nA y 8\n", 3, {{"y", "8"}}},
        {"lower case, CR LF, no last line feed", {}, "a a 1\r\nA b 2", 2, {{"a", "1"}, {"b", "2"}}},
        {"empty third line stops", {}, "A a 1\nA b 2\n\nA c 3\n", 2, {{"a", "1"}, {"b", "2"}}},
        {"blank line stops", {}, "A a 1\n  \r\nA c 3\n", 1, {{"a", "1"}}},
        {"bad command stops", {}, "A a 1\nX z\nA c 3\n", 1, {{"a", "1"}}},
        {"duplicate add refused", {}, "A a 1\nA a 2\n", 1, {{"a", "1"}}},
        {"missing delete refused", {{"a", "1"}}, "D q\nA b 2\n", 1, {{"a", "1"}, {"b", "2"}}},
        {"conversion error skipped", {}, "A\nD\nA b 2\n", 1, {{"b", "2"}}},
        {"255 characters and CR LF",
         {},
         "A k " + std::string(251, 'v') + "\r\nA w 1\n",
         2,
         {{"k", "vvvvvvvv"}, {"w", "1"}}},
        {"256 characters refused",
         {},
         "A k " + std::string(252, 'v') + "\r\nA w 1\n",
         1,
         {{"w", "1"}}},
        {"over-long line refused whole",
         {{"a", "1"}},
         "A z 0\n" + longLine + "\nA c 3\n",
         2,
         {{"a", "1"}, {"c", "3"}, {"z", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        PairList list(dir / "pairs.dat");
        Fill(list, c.before);
        WriteAll(dir / "script.txt", c.script);
        LogCapture cap(kLevelWarning);
        EXPECT_EQ(list.Import((dir / "script.txt").c_str()), c.count);
        EXPECT_EQ(list.Contents(), c.after);
        // The reload catches a change that was made in memory but not in the file, or the reverse.
        EXPECT_EQ(Reloaded(dir / "pairs.dat"), c.after);
        EXPECT_FALSE(fs::exists(dir / "pairs.dat.new"));
    }
}

TEST_P(FileData, PurgeImportLeavesOnlyTheNewRecordsInTheFile) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    Fill(list, kFive);
    WriteAll(dir / "script.txt", "P\nA x 9\nA y 8\n");
    ASSERT_EQ(list.Import((dir / "script.txt").c_str()), 2);
    // Comparing the raw bytes also shows that no freed slots of the five old records remain: the
    // file is exactly 34 bytes long.
    EXPECT_EQ(ReadAll(dir / "pairs.dat"), Slot(' ', "x", "9") + Slot(' ', "y", "8"));
    // The list goes on in the renamed file.
    ASSERT_EQ(list.Add("z", "7"), 0);
    // Had the list kept writing to the replaced file, "z" would be in memory but absent after a
    // reload.
    EXPECT_EQ(Reloaded(dir / "pairs.dat"), (Contents{{"x", "9"}, {"y", "8"}, {"z", "7"}}));
}

TEST_P(FileData, DeletingThreeOfFiveThenAddingReusesSlotThree) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    Fill(list, kFive);
    ASSERT_EQ(list.RecordOf("d"), 3);
    ASSERT_EQ(list.Delete("d"), 0);
    EXPECT_EQ(list.GetFirstFree(), 3);
    ASSERT_EQ(list.Add("z", "9"), 0);
    EXPECT_EQ(list.RecordOf("z"), 3);
    // The size stays at 85 bytes: the add filled the freed slot and appended nothing.
    EXPECT_EQ(fs::file_size(dir / "pairs.dat"), 5u * kSlot);
    EXPECT_EQ(ReadAll(dir / "pairs.dat").substr(3 * kSlot, kSlot), Slot(' ', "z", "9"));
}

TEST_P(FileData, ImportFileThatCannotBeOpened) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    LogCapture cap(kLevelWarning);
    // A result of 0 would look like a script that changed no record, such as a lone purge, so
    // failure to open has its own value.
    EXPECT_EQ(list.Import((dir / "missing.txt").c_str()), -1);
    EXPECT_FALSE(cap.Messages().empty());
}

TEST_P(FileData, TornLastSlotIsCutBeforeTheNextAppend) {
    // The tail has to be cut by Load in one round and by the append itself in the other, where no
    // load came first.
    for (const bool loadFirst : {true, false}) {
        SCOPED_TRACE(loadFirst ? "loaded" : "not loaded");
        TempDir dir;
        const fs::path file = dir / "pairs.dat";
        WriteAll(file, Slot(' ', "a", "1") + Slot('*', "b", "2") + Slot(' ', "c", "3"));
        // Nine bytes are the status and the key without the value. The status says in use, so only
        // the length tells that this slot is torn.
        WriteAll(file, Slot(' ', "t", "torn").substr(0, 9), true);
        LogCapture cap(kLevelWarning);
        {
            PairList list(file);
            if (loadFirst) {
                EXPECT_EQ(list.Load(), 2);
                EXPECT_EQ(fs::file_size(file), 3u * kSlot);
                EXPECT_EQ(list.GetFirstFree(), 1);
            }
            ASSERT_EQ(list.Add("x", "8"), 0); // slot 1, the free one
            ASSERT_EQ(list.Add("y", "9"), 0); // a new slot 3 over the torn one
        }
        // The three whole slots and the new one make 68 bytes. An append placed after the torn
        // bytes would have begun at 60, off the 17-byte grid, and the reload would misread it.
        EXPECT_EQ(fs::file_size(file), 4u * kSlot);
        EXPECT_EQ(Reloaded(file), (Contents{{"a", "1"}, {"c", "3"}, {"x", "8"}, {"y", "9"}}));
    }
}

TEST_P(FileData, FirstSlotWinsAmongEqualKeys) {
    TempDir dir;
    const fs::path file = dir / "pairs.dat";
    // Slots 0 and 2 share the key "b" and slots 1 and 4 the key "a"; slot 3 has a status that is
    // neither in use nor free.
    WriteAll(file, Slot(' ', "b", "1") + Slot(' ', "a", "x") + Slot(' ', "b", "2") +
                       Slot('?', "z", "0") + Slot(' ', "a", "y"));
    LogCapture cap(kLevelInfo);
    PairList list(file);
    EXPECT_EQ(list.Load(), 2);
    EXPECT_EQ(list.Contents(), (Contents{{"a", "x"}, {"b", "1"}}));
    const std::vector<std::string> messages = cap.Messages();
    // The message gives the slot that is dropped, then the slot that keeps the key: 2/0 for "b"
    // and 4/1 for "a".
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "TEST :CFileDataArray: Record duplicato 2/0"),
        messages.end());
    EXPECT_NE(
        std::find(messages.begin(), messages.end(), "TEST :CFileDataArray: Record duplicato 4/1"),
        messages.end());
    // Any status but the two is neither loaded nor reused.
    ASSERT_EQ(list.Add("c", "3"), 0);
    // The dropped duplicates still count as in use in the file, so the new record goes behind all
    // five slots, into slot 5.
    EXPECT_EQ(list.RecordOf("c"), 5);
}

TEST_P(FileData, LargeLoadSortsAcrossBlocksAndKeepsTheFirstSlotOfEachKey) {
    TempDir dir;
    const fs::path file = dir / "pairs.dat";
    // 10000 slots holding 3001 keys in a scrambled order, each key several times: the load
    // sorts in blocks and merges them, and the first slot of each key must still win.
    std::string data;
    Contents expected;
    for (int i = 0; i < 10000; ++i) {
        // 3001 is prime and does not divide 7919, so the first 3001 slots hold each key once and
        // the order then repeats: slots i, i + 3001 and i + 6002 share a key. The value is the
        // slot number, so a wrong winner shows up as a value of 3001 or more.
        const std::string key = std::to_string((i * 7919) % 3001);
        data += Slot(' ', key, std::to_string(i));
        expected.emplace(key, std::to_string(i)); // keeps the first
    }
    WriteAll(file, data);
    LogCapture cap(kLevelWarning);
    PairList list(file);
    EXPECT_EQ(list.Load(), 3001);
    EXPECT_EQ(list.Contents(), expected);
    // Contents goes through a map, which would hide a wrong order or a key indexed twice. Strictly
    // rising neighbours rule out both. The order is that of text, so "10" comes before "2".
    for (int i = 1; i < list.GetCount(); ++i)
        ASSERT_LT(list.Compare(list.At(i - 1), list.At(i)), 0) << i;
}

TEST_P(FileData, LoadKeepsWhatIsIndexedAndStopsWhenOnLoadSaysSo) {
    TempDir dir;
    const fs::path file = dir / "pairs.dat";
    WriteAll(file, Slot(' ', "c", "3") + Slot(' ', "a", "1") + Slot(' ', "b", "2"));
    PairList list(file);
    list.stopAt = 2;
    EXPECT_EQ(list.Load(), 2);
    // Slots are read in file order, so the stop after two keeps "c" and "a" and leaves out "b",
    // although "b" sorts before "c".
    EXPECT_EQ(list.Contents(), (Contents{{"a", "1"}, {"c", "3"}}));
    list.stopAt = -1;
    // The result is the size of the whole index, not the number of records this pass added, which
    // is one.
    EXPECT_EQ(list.Load(), 3); // the two already indexed are duplicates of themselves
    EXPECT_EQ(list.Contents(), (Contents{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_P(FileData, UpdatePutDeleteAndFind) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    Fill(list, {{"a", "1"}, {"b", "2"}});
    // A result of 1 is a refusal: Add wants a new key, Update and Delete an existing one. Put
    // accepts both, as the calls for "b" and "c" show.
    EXPECT_EQ(list.Add("a", "9"), 1);
    EXPECT_EQ(list.Update("q", "9"), 1);
    EXPECT_EQ(list.Update("a", "7"), 0);
    EXPECT_EQ(list.Put("b", "8"), 0);
    EXPECT_EQ(list.Put("c", "3"), 0);
    EXPECT_EQ(list.Delete("q"), 1);
    EXPECT_EQ(list.Delete("c"), 0);
    const std::unique_ptr<Pair> key(MakePair("a", ""));
    const Pair* found = static_cast<const Pair*>(list.Find(key.get()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Trimmed(found->value, 8), "7");
    EXPECT_EQ(list.Contents(), (Contents{{"a", "7"}, {"b", "8"}}));
    EXPECT_EQ(Reloaded(dir / "pairs.dat"), list.Contents());
    // Updates move records between slots; the file never holds more than one spare slot.
    EXPECT_LE(fs::file_size(dir / "pairs.dat"), 4u * kSlot);
}

TEST_P(FileData, ReadersSeeWholeRecordsWhileAnotherThreadChangesTheList) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    Fill(list, {{"k", "0"}});
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each round replaces "k", adds one key and deletes the key of the round before. In the
        // first round there is no "n0", so that delete is refused and its result ignored. Only "k"
        // and "n20" are left at the end.
        for (int i = 1; i <= 20; ++i) {
            list.Put("k", std::to_string(i));
            list.Add("n" + std::to_string(i), "x");
            list.Delete("n" + std::to_string(i - 1));
        }
        done = true;
    });
    const std::unique_ptr<Pair> key(MakePair("k", ""));
    int last = 0;
    while (!done) {
        // Find returns a pointer into the list, and the writer may replace that record, so the
        // lock is held until the value has been read.
        CLock lock(list.GetLock());
        const Pair* p = static_cast<const Pair*>(list.Find(key.get()));
        ASSERT_NE(p, nullptr);
        const int value = std::stoi(Trimmed(p->value, 8));
        // The writer counts upwards, so a smaller value would be an old record coming back. The
        // assertion above likewise shows that "k" is never absent while it is being replaced.
        EXPECT_GE(value, last);
        last = value;
    }
    writer.join();
    EXPECT_EQ(list.Contents(), (Contents{{"k", "20"}, {"n20", "x"}}));
}

TEST_P(FileData, RewriteOnAFreeSlotChangesNothing) {
    TempDir dir;
    const fs::path file = dir / "pairs.dat";
    const std::string before = Slot(' ', "a", "1") + Slot('*', "b", "2");
    WriteAll(file, before);
    CFileData data(file.c_str(), kSize);
    // The status byte is cut off: CFileData takes the 16 bytes of the record and handles the
    // status itself.
    const std::string payload = Slot(' ', "n", "new").substr(1);
    // The result is 0 although nothing is written, so it does not tell a caller whether the slot
    // was in use.
    EXPECT_EQ(data.Rewrite(1, payload.data(), 1), 0);
    EXPECT_EQ(ReadAll(file), before);
    EXPECT_EQ(data.Rewrite(0, payload.data(), 1), 0);
    EXPECT_EQ(ReadAll(file), Slot(' ', "n", "new") + Slot('*', "b", "2"));
}

TEST_P(FileData, ReadNextWalksTheInUseSlots) {
    TempDir dir;
    const fs::path file = dir / "pairs.dat";
    WriteAll(file, Slot('*', "a", "1") + Slot(' ', "b", "2") + Slot(' ', "c", "3") + "  ");
    CFileData data(file.c_str(), kSize);
    char buffer[kSize];
    int cursor = 0;
    // The result is the number of the slot that was read, and the cursor moves one past it: free
    // slot 0 is skipped, slot 1 is returned and the cursor becomes 2.
    EXPECT_EQ(data.ReadNext(buffer, cursor), 1);
    EXPECT_EQ(cursor, 2);
    EXPECT_EQ(std::string(buffer, kSize), Slot(' ', "b", "2").substr(1));
    EXPECT_EQ(data.ReadNext(buffer, cursor), 2);
    LogCapture cap(kLevelWarning);
    EXPECT_EQ(data.ReadNext(buffer, cursor), -1); // the partial slot at the end
}

TEST_P(FileData, PurgeDeletesTheFile) {
    TempDir dir;
    PairList list(dir / "pairs.dat");
    Fill(list, kFive);
    // The result is the number of records removed. The next add has to create the file anew and
    // starts again at slot 0.
    EXPECT_EQ(list.Purge(), 5);
    EXPECT_FALSE(fs::exists(dir / "pairs.dat"));
    EXPECT_EQ(list.GetCount(), 0);
    ASSERT_EQ(list.Add("z", "1"), 0);
    EXPECT_EQ(list.RecordOf("z"), 0);
    EXPECT_EQ(Reloaded(dir / "pairs.dat"), (Contents{{"z", "1"}}));
}

TEST_P(FileData, PrivateListsAreCreatedForTheOwnerOnly) {
    TempDir dir;
    // The two rounds create the file in different ways: through the first add, and through an
    // import that begins with a purge and builds a new file.
    for (const char* script : {"", "P\nA a 1\n"}) {
        SCOPED_TRACE(script);
        fs::remove(dir / "pairs.dat");
        PairList list(dir / "pairs.dat");
        // Set before anything is written, since the permissions are wanted from the moment the
        // file is created.
        list.SetPrivate(true);
        if (*script == '\0') {
            ASSERT_EQ(list.Add("a", "1"), 0);
        } else {
            WriteAll(dir / "script.txt", script);
            ASSERT_EQ(list.Import((dir / "script.txt").c_str()), 1);
        }
        EXPECT_EQ(fs::status(dir / "pairs.dat").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
}

TEST_P(FileData, AFileThatCannotBeOpenedFailsEveryChange) {
    TempDir dir;
    // The parent directory does not exist, so the file can be neither opened nor created.
    PairList list(dir / "no-such-dir" / "pairs.dat");
    LogCapture cap(kLevelWarning);
    EXPECT_EQ(list.Load(), 0);
    EXPECT_EQ(list.Add("a", "1"), 1);
    // A record whose write failed must not stay in the index, or the list would show something
    // that a reload loses.
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_FALSE(cap.Messages().empty());
}

// Crash safety: every write of a recorded run is failed or torn in turn, alone or with every
// later write failing as well (a machine that stopped there). After each run the file must
// reload to exactly what the list acknowledged, every record whole.
struct Scenario {
    const char* name;
    // An import reports one count for the whole script, while single changes report each result.
    // CheckRun therefore has a different set of checks for each kind.
    std::string script; // an import, when not empty
    // Single changes: the model of acknowledged changes follows each call's result.
    std::function<void(PairList&, Contents&, Contents& unacked)> changes;
};

// Follows one change in the model. A result of 0 applies it to acked, where an empty value stands
// for a delete. Any other result leaves acked alone and notes what was tried in unacked, so a
// failed delete of "c" is kept there as "c" with an empty value.
void ApplyIf(int rc, Contents& acked, Contents& unacked, const std::string& key,
             const std::string& value) {
    if (rc == 0) {
        if (value.empty()) {
            acked.erase(key);
        } else {
            acked[key] = value;
        }
    } else {
        unacked[key] = value;
    }
}

// The second scenario changes the file in place and includes a refused add, as "b" already exists.
// The third starts with a purge, so it goes through a rebuild, and its records end as "y" and "z".
const Scenario kScenarios[] = {
    {"single changes", "",
     [](PairList& l, Contents& acked, Contents& unacked) {
         ApplyIf(l.Add("f", "6"), acked, unacked, "f", "6");
         ApplyIf(l.Update("b", "22"), acked, unacked, "b", "22");
         ApplyIf(l.Delete("c"), acked, unacked, "c", "");
         ApplyIf(l.Add("g", "7"), acked, unacked, "g", "7"); // into c's slot
         ApplyIf(l.Put("a", "11"), acked, unacked, "a", "11");
         ApplyIf(l.Put("h", "8"), acked, unacked, "h", "8");
         ApplyIf(l.Delete("e"), acked, unacked, "e", "");
     }},
    {"import", "A f 6\nD c\nA g 7\nA b 9\nD a\nA h 8\n", nullptr},
    {"rebuilding import", "P\nA x 1\nA y 2\nD x\nA z 3\n", nullptr},
};

struct FaultCase {
    const char* name;
    // This and cutAt are 0 or 1 and are multiplied by the write number: at write 3 a failed write
    // is set as {3, 0} and a torn one as {0, 3}, where 0 means no such fault.
    long failAt;
    long cutAt;
    bool crash;
};

void CheckRun(const Scenario& s, const FaultCase& f, long n) {
    SCOPED_TRACE(std::string(s.name) + ", " + f.name + " at write " + std::to_string(n));
    TempDir dir;
    const fs::path file = dir / "pairs.dat";
    Contents acked = kFive;
    Contents unacked;
    int imported = 0;
    Contents inMemory;
    {
        PairList list(file);
        Fill(list, kFive);
        if (!s.script.empty()) WriteAll(dir / "script.txt", s.script);
        // Set after the list is filled and the script written, so that write n here is the same
        // write as in the counting run.
        SetWriteFaults({f.failAt * n, f.cutAt * n, f.crash});
        if (s.changes) {
            s.changes(list, acked, unacked);
        } else {
            imported = list.Import((dir / "script.txt").c_str());
        }
        // Faults end before the file is read back. The list is also destroyed at the end of this
        // block, so the reload works from the file alone.
        SetWriteFaults({});
        inMemory = list.Contents();
    }
    const Contents reloaded = Reloaded(file);
    if (s.changes) {
        // A failed change must leave memory as it was, with or without a simulated stop.
        EXPECT_EQ(inMemory, acked);
        // A change that failed when the machine stopped may or may not have reached the file,
        // but only whole.
        for (const auto& [key, value] : reloaded) {
            const auto a = acked.find(key);
            const auto u = unacked.find(key);
            // If the update of "b" fails in a run that stops there, the file may hold "2" from
            // acked or "22" from unacked. Without the stop, "2" is the one value allowed.
            const bool asAcked = a != acked.end() && a->second == value;
            const bool asTried = f.crash && u != unacked.end() && u->second == value;
            EXPECT_TRUE(asAcked || asTried) << key << "=" << value;
        }
        // Only a delete that was under way may have taken an acknowledged record away.
        for (const auto& [key, value] : acked) {
            const auto u = unacked.find(key);
            // Presence is enough here, as the loop above has already checked the value of each
            // record found.
            if (!(f.crash && u != unacked.end() && u->second.empty())) {
                EXPECT_EQ(reloaded.count(key), 1u) << key;
            }
        }
    } else {
        // The import gives no result per line, so the list in memory stands in for the model of
        // acknowledged changes.
        EXPECT_EQ(reloaded, inMemory);
        if (s.script[0] == 'P') {
            // A rebuild is all or nothing.
            if (imported < 0) {
                // A negative result means the new file did not replace the old one, so all five
                // records must still be there. Any other result requires the complete outcome of
                // the script.
                EXPECT_EQ(inMemory, kFive);
            } else {
                EXPECT_EQ(inMemory, (Contents{{"y", "2"}, {"z", "3"}}));
            }
        }
    }
    EXPECT_FALSE(fs::exists(dir / "pairs.dat.new"));
}

TEST_P(FileData, EveryAcknowledgedChangeSurvivesAFaultAtAnyWrite) {
    const FaultCase faults[] = {
        {"failed write", 1, 0, false},
        {"torn write", 0, 1, false},
        {"failed write, then stop", 1, 0, true},
        {"torn write, then stop", 0, 1, true},
    };
    LogCapture cap(kLevelAlways);
    for (const Scenario& s : kScenarios) {
        // The number of writes of a run without faults.
        long writes;
        {
            TempDir dir;
            PairList list(dir / "pairs.dat");
            Fill(list, kFive);
            WriteAll(dir / "script.txt", s.script);
            // Starts the count after the fill, so that it covers the writes of the scenario alone.
            SetWriteFaults({});
            Contents acked, unacked;
            if (s.changes) {
                s.changes(list, acked, unacked);
                // Without faults each change must succeed. This also guards the scenario itself: a
                // refused change would weaken the fault runs unnoticed.
                EXPECT_TRUE(unacked.empty()) << s.name;
            } else {
                EXPECT_GT(list.Import((dir / "script.txt").c_str()), 0) << s.name;
            }
            writes = vireo::platform::WriteCount();
        }
        // With a count near 0 the loop below would run hardly any case and still pass.
        ASSERT_GT(writes, 3) << s.name;
        for (const FaultCase& f : faults)
            for (long n = 1; n <= writes; ++n)
                CheckRun(s, f, n);
    }
}

TEST(ImportLine, SplitsTheCommandAndRefusesLongLines) {
    CTokenString tokens;
    char command = 0;
    // The command comes back in upper case, and the quoted text stays one token despite its space,
    // which makes three tokens in all.
    EXPECT_EQ(ParseImportLine("d W \"9 75\"", tokens, command), ImportLine::kCommand);
    EXPECT_EQ(command, 'D');
    ASSERT_EQ(tokens.GetNumToken(), 3);
    EXPECT_STREQ(tokens.Get(2), "9 75");
    EXPECT_EQ(ParseImportLine("", tokens, command), ImportLine::kEnd);
    EXPECT_EQ(ParseImportLine(" \r", tokens, command), ImportLine::kEnd);
    // 255 characters is the longest line accepted, and a CR at its end is not counted.
    EXPECT_EQ(ParseImportLine(std::string(255, 'A'), tokens, command), ImportLine::kCommand);
    EXPECT_EQ(ParseImportLine(std::string(256, 'A'), tokens, command), ImportLine::kTooLong);
    EXPECT_EQ(ParseImportLine(std::string(255, 'A') + "\r", tokens, command), ImportLine::kCommand);
}

TEST(ImportLine, ReaderCutsLinesAcrossReadsAndSkipsLongOnesWhole) {
    const std::string text = "one\n" + std::string(10, 'x') + "\ntwo\n\nthree";
    // One byte per read, so that every line crosses a read boundary.
    size_t pos = 0;
    // The source returns the number of bytes it delivered, and 0 at the end of the text. The limit
    // is 5 characters, so "three" just fits and the ten "x" do not.
    CLineReader reader(
        [&](char* buffer, size_t) -> long {
            if (pos == text.size()) return 0;
            buffer[0] = text[pos++];
            return 1;
        },
        5);
    std::vector<std::pair<int, std::string>> got;
    std::string line;
    for (CLineReader::Result r; (r = reader.Next(line)) != CLineReader::kEnd;)
        got.emplace_back(r, line);
    // The long line gives one result and none of its text, and reading goes on at the next line.
    // An empty line is passed on as a line; taking it as the end of a script is up to
    // ParseImportLine. The last line counts even without a line feed.
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{CLineReader::kLine, "one"},
                                                             {CLineReader::kTooLong, ""},
                                                             {CLineReader::kLine, "two"},
                                                             {CLineReader::kLine, ""},
                                                             {CLineReader::kLine, "three"}}));
}

} // namespace
