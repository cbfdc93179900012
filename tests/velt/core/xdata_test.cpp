#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/xdata.h"
#include "logcapture.h"
#include "tempdir.h"
#include "vireo/platform/plfile.h"

namespace fs = std::filesystem;
using vireo::platform::SetWriteFaults;

namespace {

std::string Padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class XData : public ::testing::Test {
protected:
    // The value of key in table n as a fresh store reads it from the files.
    std::string Reloaded(int n, const std::string& key) {
        CXDataArray fresh(dir.Path().string());
        fresh.LoadAll();
        std::string value;
        return fresh.Get(n, key, value) ? value : "<none>";
    }

    LogCapture cap{kLevelVerbose};
    TempDir dir;
    CXDataArray x{dir.Path().string()};
};

} // namespace

TEST_F(XData, InsertTwiceFailsInsertUpdateReplaces) {
    EXPECT_EQ(x.Insert(7, "AB", "first"), 0);
    EXPECT_EQ(x.Insert(7, "AB", "second"), 1);
    std::string value;
    ASSERT_TRUE(x.Get(7, "AB", value));
    EXPECT_EQ(value, Padded("first", 128));
    EXPECT_EQ(x.InsertUpdate(7, "AB ", "second"), 0); // "AB" and "AB " are one key
    ASSERT_TRUE(x.Get(7, "AB", value));
    EXPECT_EQ(value, Padded("second", 128));
    EXPECT_TRUE(fs::exists(dir / "xdt00007.dat"));
    EXPECT_EQ(fs::file_size(dir / "xdt00007.dat") % 163, 0u);
    EXPECT_EQ(Reloaded(7, "AB"), Padded("second", 128));
    // Keys are exact and case-sensitive; texts are cut to their fields.
    EXPECT_FALSE(x.Get(7, "ab", value));
    EXPECT_EQ(x.InsertUpdate(7, std::string(40, 'k'), std::string(200, 'v')), 0);
    ASSERT_TRUE(x.Get(7, std::string(32, 'k'), value));
    EXPECT_EQ(value, std::string(128, 'v'));
}

TEST_F(XData, ReadsCreateNoTable) {
    std::string value;
    EXPECT_FALSE(x.Get(3, "k", value));
    EXPECT_EQ(x.Delete(3, "k"), 1);
    EXPECT_EQ(x.Clear(3), 0);
    EXPECT_EQ(x.TableCount(), 0);
    EXPECT_FALSE(fs::exists(dir / "xdt00003.dat"));
    // Numbers outside 0..65535 are no table at all.
    EXPECT_EQ(x.Insert(65536, "k", "v"), 1);
    EXPECT_EQ(x.InsertUpdate(-1, "k", "v"), 1);
    EXPECT_EQ(x.Insert(65535, "k", "v"), 0);
    EXPECT_TRUE(fs::exists(dir / "xdt65535.dat"));
}

TEST_F(XData, DeleteClearAndExport) {
    x.Insert(1, "b", "two");
    x.Insert(1, "a", "one");
    EXPECT_EQ(x.Delete(1, "a"), 0);
    EXPECT_EQ(x.Delete(1, "a"), 1);
    x.Insert(1, "a", "uno");
    EXPECT_EQ(x.Export(1, (dir / "out.txt").c_str()), 2);
    EXPECT_EQ(ReadAll(dir / "out.txt"), "    1 " + Padded("a", 32) + " " + Padded("uno", 128) +
                                            "\n    1 " + Padded("b", 32) + " " +
                                            Padded("two", 128) + "\n");
    EXPECT_EQ(x.Clear(1), 2);
    EXPECT_FALSE(fs::exists(dir / "xdt00001.dat"));
    cap.Take();
    EXPECT_EQ(x.Export(1, (dir / "out.txt").c_str()), 0);
    EXPECT_EQ(ReadAll(dir / "out.txt"), "");
    bool logged = false;
    for (const std::string& line : cap.Messages())
        logged = logged || line.find("Exported 0") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(x.Export(1, (dir / "missing" / "out.txt").c_str()), -1);
}

TEST_F(XData, LoadAllFindsTablesLeftByAnEarlierRun) {
    {
        CXDataArray earlier(dir.Path().string());
        earlier.Insert(42, "key", "value");
        earlier.Insert(42, "key2", "value2");
        earlier.Insert(0, "zero", "0");
    }
    // Not tables: the wrong length, letters in the number, a number past 65535.
    for (const char* name : {"xdt0042.dat", "xdt0004x.dat", "xdt99999.dat", "xdt00042.dat.tmp"})
        std::ofstream(dir / name) << "junk";
    int progress = 0;
    x.SetLoadProgress([&](int) { ++progress; });
    EXPECT_EQ(x.LoadAll(), 3);
    EXPECT_EQ(progress, 3);
    EXPECT_EQ(x.TableCount(), 2);
    std::string value;
    ASSERT_TRUE(x.Get(42, "key2", value));
    EXPECT_EQ(value, Padded("value2", 128));
    const struct {
        const char* name;
        int table;
    } names[] = {{"xdt00042.dat", 42}, {"xdt65535.dat", 65535}, {"xdt65536.dat", -1},
                 {"xdt-0001.dat", -1}, {"xdt00042.da", -1},     {"XDT00042.dat", -1}};
    for (const auto& n : names)
        EXPECT_EQ(CXDataArray::TableOf(n.name), n.table) << n.name;
}

// InsertUpdate of a key that is there, with a fault at every write it makes: the key keeps
// its old value or takes the new one, in memory and on disk, and is never lost.
TEST_F(XData, ReplacedValueSurvivesAFaultAtAnyWrite) {
    long writes = 0;
    {
        TempDir probe;
        CXDataArray p(probe.Path().string());
        p.Insert(5, "k", "old");
        SetWriteFaults({});
        EXPECT_EQ(p.InsertUpdate(5, "k", "new"), 0);
        writes = vireo::platform::WriteCount();
    }
    ASSERT_GT(writes, 0);
    for (bool crash : {false, true}) {
        for (long n = 1; n <= writes; ++n) {
            SCOPED_TRACE("fault at write " + std::to_string(n) + (crash ? ", then stop" : ""));
            TempDir d;
            std::string memory;
            {
                CXDataArray a(d.Path().string());
                a.Insert(5, "k", "old");
                SetWriteFaults({n, 0, crash});
                const int result = a.InsertUpdate(5, "k", "new");
                SetWriteFaults({});
                ASSERT_TRUE(a.Get(5, "k", memory));
                EXPECT_EQ(memory, Padded(result == 0 ? "new" : "old", 128));
            }
            CXDataArray fresh(d.Path().string());
            fresh.LoadAll();
            std::string disk;
            ASSERT_TRUE(fresh.Get(5, "k", disk));
            EXPECT_TRUE(disk == Padded("old", 128) || disk == Padded("new", 128));
            if (!crash) {
                EXPECT_EQ(disk, memory);
            }
        }
    }
}

// The protocol thread and scripts use the tables at once: the map of tables and each table's
// index stay whole, and every value read is one that was written.
TEST_F(XData, ConcurrencyOfWritersAndReaders) {
    constexpr int kRounds = 40;
    auto writer = [this](int table) {
        for (int i = 0; i < kRounds; ++i)
            EXPECT_EQ(x.InsertUpdate(table + i % 3, "shared", "v" + std::to_string(i)), 0);
    };
    std::thread a(writer, 10), b(writer, 11);
    for (int i = 0; i < kRounds; ++i) {
        std::string value;
        if (x.Get(11, "shared", value)) {
            EXPECT_EQ(value[0], 'v');
        }
    }
    a.join();
    b.join();
    EXPECT_EQ(x.TableCount(), 4);
    // Tables 10 and 13 have one writer each: its last value.
    std::string value;
    ASSERT_TRUE(x.Get(10, "shared", value));
    EXPECT_EQ(value, Padded("v39", 128));
    ASSERT_TRUE(x.Get(13, "shared", value));
    EXPECT_EQ(value, Padded("v38", 128));
}
