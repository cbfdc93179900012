/*
 * Runs the script commands that work on files and checks the return code, the log and what is left
 * on disk. A test writes its input into the working folder with WriteText, gives one command line
 * to Line(), where 0 means success and 1 failure, and reads the outcome back with ReadFile or the
 * filesystem library. Two rules return throughout: a name that leads out of the working folder is
 * refused, and a failed command leaves its target as it was. Many steps use files left by the step
 * before, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "scrcmdfixture.h"
#include "vireo/platform/plfile.h"

namespace {

using scrcmdtest::CommandTest;
namespace fs = std::filesystem;
using scripttest::WriteText;

TEST_F(CommandTest, CopyReplacesOrAppends) {
    WriteText("a", "0123456789");
    ASSERT_EQ(Line("COPY a b"), 0);
    EXPECT_EQ(ReadFile("b"), "0123456789");
    // b grows from 10 to 20 to 30 bytes: the third argument turns replacing into appending, in
    // lower or upper case alike.
    ASSERT_EQ(Line("COPY a b append"), 0);
    ASSERT_EQ(Line("COPY a b APPEND"), 0);
    EXPECT_EQ(fs::file_size("b"), 30u);
    auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "Copy a over b (append)"));
    EXPECT_TRUE(Logged(messages, "a copied over b 10 bytes"));

    // More than one block, and a copy over itself: nothing is lost or repeated for ever.
    std::string big;
    // 3000 characters make two blocks of 1024 and a last one of 952, so a dropped or repeated
    // block would show in the contents.
    for (int i = 0; i < 3000; ++i)
        big += static_cast<char>('a' + i % 26);
    WriteText("big", big);
    ASSERT_EQ(Line("COPY big ./sub_copy"), 0);
    EXPECT_EQ(ReadFile("sub_copy"), big);
    ASSERT_EQ(Line("COPY big big"), 0);
    EXPECT_EQ(ReadFile("big"), big);
    // Source and target are one file: the copy has to take the 3000 characters present at the
    // start and stop, giving 6000, and not chase its own output.
    ASSERT_EQ(Line("COPY big big append"), 0);
    EXPECT_EQ(ReadFile("big"), big + big);
    ASSERT_EQ(Line("COPY b.~tmp b"), 1); // no such source; the target stays
    EXPECT_EQ(fs::file_size("b"), 30u);
    WriteText("b.~tmp", "x");
    ASSERT_EQ(Line("COPY b.~tmp b"), 0); // a source with the temporary's name is read whole
    EXPECT_EQ(ReadFile("b"), "x");
    EXPECT_EQ(ReadFile("b.~tmp"), "x");

    fs::create_directory("dir");
    // The folder above the terminal's is shared with other programs: what counts is that no
    // refused copy created or changed a "b" there.
    const fs::path outside = dir_.Path().parent_path() / "b";
    // An absent file gets the largest uintmax_t as its size, and the error_code overloads return a
    // value instead of throwing. Two stamps of an absent file are therefore equal, while one taken
    // after its creation differs.
    const auto stamp = [&outside] {
        std::error_code ec;
        return std::pair{fs::exists(outside) ? fs::file_size(outside, ec) : ~uintmax_t{0},
                         fs::last_write_time(outside, ec)};
    };
    const auto before = stamp();
    // In dir/../../b the first .. only cancels dir and the second leaves the working folder, so a
    // check of the name's beginning would not catch it. Where several rows expect the bare word
    // "refused", only that fragment of the message is compared.
    const struct {
        const char* line;
        const char* message;
    } refused[] = {
        {"COPY missing b", "missing"},
        {"COPY dir b", "dir"},
        {"COPY a nodir/b", "nodir/b"},
        {"COPY a", "require 3 arguments"},
        {"COPY /etc/hostname b", "File name /etc/hostname refused"},
        {"COPY a ../b", "File name ../b refused"},
        {"COPY a dir/../../b", "refused"},
        {"COPY a \\b", "refused"},
        {"COPY a C:b", "refused"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Line(c.line), 1) << c.line;
        EXPECT_TRUE(LoggedNow(c.message)) << c.line;
    }
    EXPECT_EQ(ReadFile("b"), "x");
    EXPECT_EQ(stamp(), before);
}

TEST_F(CommandTest, AFailedWriteLeavesTheReplacedFileWhole) {
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += static_cast<char>('a' + i % 26);
    WriteText("src", big);
    WriteText("lines", "k1\nk2\nk3\n");
    // Three writes per command make n = 1, 2 and 3 the first, middle and last one. The last
    // matters most: by then nearly all the new contents are written, and still the old file must
    // stand.
    for (long n = 1; n <= 3; ++n) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (cut ? " cut" : " failed"));
            const vireo::platform::WriteFaults fault =
                cut ? vireo::platform::WriteFaults{0, n} : vireo::platform::WriteFaults{n, 0};
            // COPY writes 1024-byte blocks, GREP one write per line: three writes each.
            for (const char* line : {"COPY src dst", "GREP lines dst k"}) {
                // Put back before each command, because the successful GREP that ends a round
                // leaves its own output in dst.
                WriteText("dst", "old\n");
                vireo::platform::SetWriteFaults(fault);
                EXPECT_EQ(Line(line), 1) << line;
                // Cleared before the next command, so that a fault which was not used up cannot
                // hit it.
                vireo::platform::SetWriteFaults({});
                EXPECT_EQ(ReadFile("dst"), "old\n") << line;
                EXPECT_FALSE(fs::exists("dst.~tmp")) << line;
            }
            // The same command without a fault succeeds at once: a failed attempt leaves nothing
            // behind that blocks the next.
            ASSERT_EQ(Line("GREP lines dst k"), 0);
            EXPECT_EQ(ReadFile("dst"), "k1\nk2\nk3\n");
        }
    }
}

TEST_F(CommandTest, RenameNeverReplacesAnExistingFile) {
    WriteText("old", "1");
    WriteText("taken", "2");
    // The two files differ in contents, so the checks below show that neither was overwritten or
    // moved.
    EXPECT_EQ(Line("RENAME old taken"), 1);
    EXPECT_TRUE(LoggedNow("File exists (old)"));
    EXPECT_EQ(ReadFile("taken"), "2");
    EXPECT_EQ(ReadFile("old"), "1");
    ASSERT_EQ(Line("RENAME old new"), 0);
    EXPECT_TRUE(LoggedNow("Rename  old in new"));
    EXPECT_FALSE(fs::exists("old"));
    EXPECT_EQ(ReadFile("new"), "1");
    // The rename above took old away, so this one fails for want of a source.
    EXPECT_EQ(Line("RENAME old other"), 1);
    EXPECT_EQ(Line("RENAME new ../escaped"), 1);
    EXPECT_TRUE(fs::exists("new"));
    EXPECT_EQ(Line("RENAME new"), 1);
}

TEST_F(CommandTest, DeleteAndFileSize) {
    WriteText("f", "12345");
    ASSERT_EQ(Line("FILESIZE _N f"), 0);
    EXPECT_EQ(Var("_N"), "5");
    // A missing file is no error here: the command succeeds and stores 0, so a script has to test
    // for existence in another way.
    ASSERT_EQ(Line("FILESIZE _N missing"), 0);
    EXPECT_EQ(Var("_N"), "0");
    EXPECT_EQ(Line("FILESIZE _N"), 1);
    EXPECT_EQ(Line("FILESIZE _N /etc/passwd"), 1);
    ASSERT_EQ(Line("DELETE f"), 0);
    EXPECT_FALSE(fs::exists("f"));
    // Unlike FILESIZE, DELETE fails when the file is not there.
    EXPECT_EQ(Line("DELETE f"), 1);
    EXPECT_TRUE(LoggedNow("(f)"));
    EXPECT_EQ(Line("DELETE ../f"), 1);
    EXPECT_EQ(Line("DELETE /tmp"), 1);
}

TEST_F(CommandTest, EchoWritesAndAEchoAppendsALine) {
    WriteText("e.txt", "old contents\nmore\n");
    // The text arrives as separate arguments and is joined again with one space, so the double
    // blank shrinks to one.
    ASSERT_EQ(Line("ECHO e.txt one  two"), 0);
    EXPECT_EQ(ReadFile("e.txt"), "one two\n");
    ASSERT_EQ(Line("AECHO e.txt three"), 0);
    ASSERT_EQ(Line("AECHO new.txt first"), 0);
    EXPECT_EQ(ReadFile("e.txt"), "one two\nthree\n");
    EXPECT_EQ(ReadFile("new.txt"), "first\n");
    EXPECT_FALSE(fs::exists("e.txt.~tmp"));
    // A name in a folder that does not exist fails and says why; so does a refused name.
    EXPECT_EQ(Line("ECHO nodir/x.txt hi"), 1);
    EXPECT_EQ(Line("AECHO nodir/x.txt hi"), 1);
    EXPECT_TRUE(LoggedNow("cartella inesistente"));
    EXPECT_EQ(Line("ECHO ../escape.txt hi"), 1);
    EXPECT_EQ(Line("AECHO /tmp/escape.txt hi"), 1);
    EXPECT_TRUE(LoggedNow("refused"));
    EXPECT_FALSE(fs::exists(dir_.Path().parent_path() / "escape.txt"));
}

TEST_F(CommandTest, SelectFindsTheFirstLineByItsBeginning) {
    WriteText("list.txt", "AB001 first\nab002 second\nAB002 third\n\nAB003 after blank\n");
    // Case does not count and the first match in file order wins: AB002 finds "ab002 second"
    // although "AB002 third" fits it letter by letter. A key longer than the line does not match.
    const struct {
        const char* key;
        const char* found;
        const char* line;
    } cases[] = {
        {"ab001", "1", "AB001 first"},
        {"AB002", "1", "ab002 second"},
        {"AB003", "0", "<absent>"}, // past the empty line
        {"AB001 first and more", "0", "<absent>"},
        {"ZZ", "0", "<absent>"},
    };
    for (const auto& c : cases) {
        // Reset for each key, so that a line found by an earlier row cannot pass for this row's
        // result.
        gVars->Set("_LINE", "");
        ASSERT_EQ(Line(std::string("SELECT list.txt _LINE _FOUND \"") + c.key + "\""), 0) << c.key;
        EXPECT_EQ(Var("_FOUND"), c.found) << c.key;
        EXPECT_EQ(Var("_LINE"), c.line) << c.key;
    }
    // The last line without a line feed, and a line longer than 1023 characters, end the search.
    WriteText("tail.txt", "x1\n" + std::string(1500, 'y') + "\nKEY\nKEYLAST");
    // Both lines that begin with KEY stand behind the 1500-character line, so a search that went
    // past it would report 1.
    ASSERT_EQ(Line("SELECT tail.txt _LINE _FOUND KEY"), 0);
    EXPECT_EQ(Var("_FOUND"), "0");
    ASSERT_EQ(Line("SELECT missing.txt _LINE _FOUND KEY"), 0);
    EXPECT_EQ(Var("_FOUND"), "0");
    EXPECT_TRUE(LoggedNow("(missing.txt)"));
    EXPECT_EQ(Line("SELECT list.txt _LINE _FOUND $TERM:NOTHING"), 0); // the text of an unknown key
    host_.config["TERM:EMPTY"] = "";
    EXPECT_EQ(Line("SELECT list.txt _LINE _FOUND $TERM:EMPTY"), 1); // an empty key, silently
    EXPECT_TRUE(log_.Messages().empty());
    EXPECT_EQ(Line("SELECT list.txt _LINE _FOUND"), 1);
    EXPECT_EQ(Line("SELECT ../list.txt _LINE _FOUND AB"), 1);
}

TEST_F(CommandTest, GrepCopiesTheLinesThatBeginWithThePattern) {
    WriteText("in.txt", "A1x\nB1y\nA2z\nA\n" + std::string(1100, 'A') + "\nA3");
    // The question mark needs one character to stand for, so A? takes A1x and A2z but not the lone
    // A. The 1100 characters split into 1023 and 77; both pieces begin with AA and pass, and only
    // the second brings the line feed.
    ASSERT_EQ(Line("GREP in.txt out.txt A?"), 0);
    EXPECT_TRUE(LoggedNow("Grep: in.txt out.txt A?"));
    // A long line comes in pieces of 1023 characters, each matched on its own.
    EXPECT_EQ(ReadFile("out.txt"),
              "A1x\nA2z\n" + std::string(1023, 'A') + std::string(77, 'A') + "\nA3");
    ASSERT_EQ(Line("GREP in.txt out.txt B"), 0);
    EXPECT_EQ(ReadFile("out.txt"), "B1y\n");
    // This works only if the input is read to its end before the output takes its place.
    ASSERT_EQ(Line("GREP in.txt in.txt A1"), 0); // in place
    EXPECT_EQ(ReadFile("in.txt"), "A1x\n");
    EXPECT_EQ(Line("GREP missing.txt out.txt A"), 1);
    EXPECT_EQ(ReadFile("out.txt"), "B1y\n");
    EXPECT_EQ(Line("GREP in.txt nodir/out.txt A"), 1);
    EXPECT_EQ(Line("GREP in.txt ../out.txt A"), 1);
    EXPECT_EQ(Line("GREP in.txt out.txt"), 1);
}

TEST_F(CommandTest, WavChecksThatTheFileExists) {
    // Four bytes hold no playable sound, yet the command succeeds and no tone is recorded: the
    // file's presence is enough.
    WriteText("s.wav", "RIFF");
    EXPECT_EQ(Line("WAV s.wav"), 0);
    EXPECT_TRUE(tones_.Take().empty());
    EXPECT_EQ(Line("WAV none.wav"), 1);
    EXPECT_TRUE(LoggedNow("(none.wav)"));
    EXPECT_EQ(Line("WAV /etc/passwd"), 1);
}

} // namespace
