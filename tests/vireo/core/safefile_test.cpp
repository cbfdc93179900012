#include "vireo/core/safefile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tempdir.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"

namespace fs = std::filesystem;
namespace pl = vireo::platform;

namespace {

class SafeFile : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetWriteFaults({});
        target_ = dir_ / std::string("data.txt");
    }
    void TearDown() override { pl::SetWriteFaults({}); }

    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Names in the directory other than the target: a temporary left behind shows here.
    std::vector<std::string> Others() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.Path()))
            if (e.path().filename() != "data.txt") names.push_back(e.path().filename().string());
        return names;
    }
    // The new contents in several writes, so a fault can land between two of them.
    static int WritePieces(CSafeFile& f, const std::vector<std::string>& pieces) {
        for (const std::string& p : pieces)
            if (f.Write(p) != 0) return 1;
        return 0;
    }

    TempDir dir_;
    std::string target_;
};

const std::string kOld = "old contents, line one\nold contents, line two\n";
const std::vector<std::string> kPieces = {"NEW first piece\n", "NEW second piece, longer\n",
                                          "NEW third\n", "NEW fourth and last piece\n"};

std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const std::string& p : pieces)
        all += p;
    return all;
}

TEST_F(SafeFile, CommitReplacesTheTargetAndLeavesNoTemporary) {
    Put(target_, kOld);
    CSafeFile f;
    ASSERT_EQ(f.Open(target_.c_str()), 0);
    EXPECT_EQ(f.TempPath(), target_ + ".tmp");
    EXPECT_TRUE(fs::exists(target_ + ".tmp"));
    ASSERT_EQ(WritePieces(f, kPieces), 0);
    EXPECT_EQ(Read(target_), kOld); // nothing reaches the target before the commit
    EXPECT_EQ(f.Commit(), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), Joined(kPieces));
    EXPECT_TRUE(Others().empty());
    EXPECT_FALSE(f.IsOpen());
}

TEST_F(SafeFile, DestructionWithoutCommitLeavesTheTargetAndRemovesTheTemporary) {
    Put(target_, kOld);
    {
        CSafeFile f;
        ASSERT_EQ(f.Open(target_.c_str()), 0);
        ASSERT_EQ(WritePieces(f, kPieces), 0);
    }
    EXPECT_EQ(Read(target_), kOld);
    EXPECT_TRUE(Others().empty());
    // An explicit rollback does the same, and a second one is harmless.
    CSafeFile f;
    ASSERT_EQ(f.Open(target_.c_str()), 0);
    ASSERT_EQ(f.Write("x"), 0);
    f.Rollback();
    f.Rollback();
    EXPECT_EQ(f.Commit(), CSafeFile::kFailed);
    EXPECT_EQ(Read(target_), kOld);
    EXPECT_TRUE(Others().empty());
}

TEST_F(SafeFile, ATemporaryNameGivenByTheCallerIsUsed) {
    Put(target_, kOld);
    const std::string temp = PathBeside(target_.c_str(), "fixed.tmp");
    EXPECT_EQ(temp, dir_ / std::string("fixed.tmp"));
    EXPECT_EQ(PathBeside("plain.ini", "fixed.tmp"), "fixed.tmp");
    CSafeFile f;
    ASSERT_EQ(f.Open(target_.c_str(), 0, temp.c_str()), 0);
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_FALSE(fs::exists(target_ + ".tmp"));
    ASSERT_EQ(f.Write("fresh\n"), 0);
    ASSERT_EQ(f.Commit(), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), "fresh\n");
    EXPECT_TRUE(Others().empty());
}

TEST_F(SafeFile, AStaleTemporaryIsRemovedFirst) {
    Put(target_, kOld);
    const std::string temp = target_ + ".tmp";
    // A torn leftover of a crash, made read-only as a read-only target's temporary would be.
    Put(temp, "torn half of an earlier rewri");
    fs::permissions(temp, fs::perms::owner_read);
    ASSERT_EQ(ReplaceFile(target_.c_str(), "whole\n"), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), "whole\n");
    EXPECT_TRUE(Others().empty());

    // A link planted under the temporary name is removed, not followed.
    const std::string victim = dir_ / std::string("victim.txt");
    Put(victim, "keep me\n");
    fs::create_symlink(victim, temp);
    ASSERT_EQ(ReplaceFile(target_.c_str(), "again\n"), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), "again\n");
    EXPECT_EQ(Read(victim), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(target_));
}

TEST_F(SafeFile, ModeOptions) {
    ASSERT_EQ(ReplaceFile(target_.c_str(), "secret\n", CSafeFile::kOwnerOnly), CSafeFile::kDone);
    const fs::perms others = fs::perms::group_all | fs::perms::others_all;
    EXPECT_EQ(fs::status(target_).permissions() & others, fs::perms::none);
    EXPECT_NE(fs::status(target_).permissions() & fs::perms::owner_write, fs::perms::none);

    ASSERT_EQ(ReplaceFile(target_.c_str(), "locked\n", CSafeFile::kReadOnly), CSafeFile::kDone);
    const fs::perms writable =
        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    EXPECT_EQ(fs::status(target_).permissions() & writable, fs::perms::none);
    EXPECT_EQ(Read(target_), "locked\n");
    // A read-only target is still replaced: the rename needs only the directory.
    ASSERT_EQ(ReplaceFile(target_.c_str(), "next\n", CSafeFile::kReadOnly), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), "next\n");
    EXPECT_TRUE(Others().empty());
}

// Without the wait for the disk the replacement is still all or nothing.
TEST_F(SafeFile, AReplacementLeftToWriteBackIsStillWhole) {
    Put(target_, kOld);
    CSafeFile f;
    ASSERT_EQ(f.Open(target_.c_str(), CSafeFile::kNoSync), 0);
    ASSERT_EQ(WritePieces(f, kPieces), 0);
    EXPECT_EQ(Read(target_), kOld);
    EXPECT_EQ(f.Commit(), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), Joined(kPieces));
    EXPECT_TRUE(Others().empty());

    pl::SetWriteFaults({2, 0, false});
    CSafeFile g;
    ASSERT_EQ(g.Open(target_.c_str(), CSafeFile::kNoSync), 0);
    EXPECT_NE(WritePieces(g, {"a\n", "b\n", "c\n"}), 0);
    EXPECT_EQ(g.Commit(), CSafeFile::kFailed);
    EXPECT_EQ(Read(target_), Joined(kPieces));
}

TEST_F(SafeFile, FailuresNameTheFileAndKeepTheErrorOfTheFailedCall) {
    // The temporary cannot be created where there is no directory.
    const std::string nowhere = dir_ / std::string("nodir/data.txt");
    CSafeFile f;
    EXPECT_EQ(f.Open(nowhere.c_str()), 1);
    EXPECT_STREQ(f.FailedPath(), (nowhere + ".tmp").c_str());
    EXPECT_TRUE(pl::LastErrorWasMissing());
    EXPECT_NE(f.Write("x"), 0);
    EXPECT_EQ(f.Commit(), CSafeFile::kFailed);

    // A rename over a directory fails: the directory stays, the temporary goes, and the error
    // is the rename's even though the temporary was removed afterwards.
    const std::string dirTarget = dir_ / std::string("adir");
    fs::create_directory(dirTarget);
    Put(dir_ / std::string("adir/inside"), "1");
    CSafeFile g;
    ASSERT_EQ(g.Open(dirTarget.c_str()), 0);
    ASSERT_EQ(g.Write("text"), 0);
    EXPECT_EQ(g.Commit(), CSafeFile::kFailed);
    EXPECT_STREQ(g.FailedPath(), (dirTarget + ".tmp").c_str());
    EXPECT_FALSE(pl::LastErrorWasMissing());
    EXPECT_NE(pl::LastError(), 0);
    EXPECT_TRUE(fs::is_directory(dirTarget));
    EXPECT_FALSE(fs::exists(dirTarget + ".tmp"));
}

TEST_F(SafeFile, AFailedWriteRefusesTheCommit) {
    Put(target_, kOld);
    CSafeFile f;
    ASSERT_EQ(f.Open(target_.c_str()), 0);
    ASSERT_EQ(f.Write(kPieces[0]), 0);
    pl::SetWriteFaults({1, 0, false});
    EXPECT_NE(f.Write(kPieces[1]), 0);
    pl::SetWriteFaults({});
    // Later writes would succeed at the layer, but the contents already miss a piece.
    EXPECT_NE(f.Write(kPieces[2]), 0);
    EXPECT_EQ(f.Commit(), CSafeFile::kFailed);
    EXPECT_EQ(Read(target_), kOld);
    EXPECT_TRUE(Others().empty());
}

TEST_F(SafeFile, PositionedWritesBuildTheFileOutOfOrder) {
    CSafeFile f;
    ASSERT_EQ(f.Open(target_.c_str()), 0);
    ASSERT_EQ(f.WriteAt("world", 5, 6), 0);
    ASSERT_EQ(f.WriteAt("hello ", 6, 0), 0);
    // A record file reads back what it wrote before the commit.
    char back[12] = {};
    EXPECT_EQ(f.File().ReadAt(back, 11, 0), 11);
    EXPECT_STREQ(back, "hello world");
    EXPECT_FALSE(fs::exists(target_));
    ASSERT_EQ(f.Commit(), CSafeFile::kDone);
    EXPECT_EQ(Read(target_), "hello world");
}

// The crash loop: a recorded run of a replacement, then every write of it failed or cut, with
// and without the machine stopping there. Whatever happens, the target holds the old contents
// whole or the new ones whole.
TEST_F(SafeFile, AFaultAtAnyWriteLeavesTheOldOrTheNewContentsWhole) {
    const std::string fresh = Joined(kPieces);
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "target existed" : "new target");
        auto reset = [&] {
            fs::remove(target_);
            if (existing) Put(target_, kOld);
        };
        reset();
        pl::SetWriteFaults({});
        {
            CSafeFile f;
            ASSERT_EQ(f.Open(target_.c_str()), 0);
            ASSERT_EQ(WritePieces(f, kPieces), 0);
            ASSERT_EQ(f.Commit(), CSafeFile::kDone);
        }
        const long writes = pl::WriteCount();
        ASSERT_EQ(writes, static_cast<long>(kPieces.size()));
        ASSERT_EQ(Read(target_), fresh);

        for (long n = 1; n <= writes + 1; ++n) {
            for (int kind = 0; kind < 4; ++kind) {
                const bool cut = kind & 1;
                const bool crash = kind & 2;
                SCOPED_TRACE("write " + std::to_string(n) + (cut ? " cut" : " failed") +
                             (crash ? " crash" : ""));
                reset();
                pl::SetWriteFaults(cut ? pl::WriteFaults{0, n, crash}
                                       : pl::WriteFaults{n, 0, crash});
                int written;
                int committed;
                {
                    CSafeFile f;
                    ASSERT_EQ(f.Open(target_.c_str()), 0);
                    written = WritePieces(f, kPieces);
                    committed = f.Commit();
                    // The machine stops here: the target is judged before any clean-up.
                    const std::string now = fs::exists(target_) ? Read(target_) : "<none>";
                    const std::string before = existing ? kOld : "<none>";
                    EXPECT_TRUE(now == before || now == fresh) << now;
                    EXPECT_EQ(now == fresh, committed == CSafeFile::kDone);
                }
                pl::SetWriteFaults({});
                if (n <= writes) {
                    EXPECT_NE(written, 0);
                    EXPECT_EQ(committed, CSafeFile::kFailed);
                    if (existing)
                        EXPECT_EQ(Read(target_), kOld);
                    else
                        EXPECT_FALSE(fs::exists(target_));
                } else {
                    EXPECT_EQ(committed, CSafeFile::kDone); // the fault lies past the run
                    EXPECT_EQ(Read(target_), fresh);
                }
                // A rollback leaves no temporary, and the next replacement goes through.
                EXPECT_TRUE(Others().empty());
                ASSERT_EQ(ReplaceFile(target_.c_str(), fresh), CSafeFile::kDone);
                EXPECT_EQ(Read(target_), fresh);
                EXPECT_TRUE(Others().empty());
            }
        }
    }
}

// A crash that kills the process leaves its temporary behind, torn; the next writer removes
// it and the target never shows any of it.
TEST_F(SafeFile, ATemporaryTornByACrashNeverReachesTheTarget) {
    Put(target_, kOld);
    const std::string fresh = Joined(kPieces);
    for (long n = 1; n <= static_cast<long>(kPieces.size()); ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        pl::SetWriteFaults({0, n, true});
        {
            CSafeFile f;
            ASSERT_EQ(f.Open(target_.c_str()), 0);
            EXPECT_NE(WritePieces(f, kPieces), 0);
            // The process dies with the temporary open: copy what the disk holds, as the
            // next start would find it, before the destructor cleans up.
            fs::copy_file(f.TempPath(), target_ + ".torn", fs::copy_options::overwrite_existing);
        }
        pl::SetWriteFaults({});
        fs::rename(target_ + ".torn", target_ + ".tmp");
        EXPECT_LT(fs::file_size(target_ + ".tmp"), fresh.size());
        EXPECT_EQ(Read(target_), kOld);
        ASSERT_EQ(ReplaceFile(target_.c_str(), kOld), CSafeFile::kDone);
        EXPECT_EQ(Read(target_), kOld);
        EXPECT_TRUE(Others().empty());
    }
}

} // namespace
