// File commands. Names are resolved inside the terminal's directory; a file that is
// replaced is written beside it and renamed over it, so it is never lost half-written and a
// command that reads and replaces the same file (COPY a a, GREP a a p) reads it whole.
#include <algorithm>
#include <string>
#include <string_view>

#include "script/scrcmdint.h"
#include "vireo/core/linereader.h"
#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace scrcmd {

namespace {

// Longest line the text commands take at once; a longer one comes in pieces.
constexpr size_t kMaxLine = 1023;
constexpr size_t kCopyBlock = 1024;
// Beside a file being replaced: a suffix no file of the terminal carries.
constexpr const char* kTempSuffix = ".~tmp";

// A file read as lines of at most kMaxLine characters; a longer one comes in pieces.
CLineReader Lines(pl::OsFile& file) {
    return CLineReader([&file](char* buffer, size_t size) { return file.Read(buffer, size); },
                       kMaxLine, CLineReader::kSplitLong);
}

// The replacement of path: its temporary is never the name of the file being read (avoid),
// so COPY and GREP can read the file they replace.
int OpenReplacement(CSafeFile& out, const std::string& path, const std::string& avoid) {
    std::string temp = path + kTempSuffix;
    while (temp == avoid)
        temp += '~';
    return out.Open(path.c_str(), 0, temp.c_str());
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first n characters of a and b are the same, case aside (a and b hold n at least).
bool SameNoCase(std::string_view a, std::string_view b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// The beginning of line matches pattern, '?' matching any one.
bool MatchesStart(const std::string& line, const std::string& pattern) {
    if (pattern.size() > line.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && pattern[i] != line[i]) return false;
    return true;
}

// COPY's writing end: appended in place, or replaced whole.
class CCopyTarget {
public:
    int Open(const std::string& target, const std::string& source, bool append) {
        append_ = append;
        if (!append) return OpenReplacement(replacement_, target, source);
        return file_.Open(target.c_str(),
                          pl::OsFile::kWrite | pl::OsFile::kCreate | pl::OsFile::kAppend);
    }
    bool Write(const void* data, size_t size) {
        return append_ ? file_.Write(data, size) == static_cast<long>(size)
                       : replacement_.Write(data, size) == 0;
    }
    int Close() {
        if (!append_) return replacement_.Commit() == CSafeFile::kFailed ? 1 : 0;
        file_.Close();
        return 0;
    }

private:
    bool append_ = false;
    pl::OsFile file_;
    CSafeFile replacement_;
};

} // namespace

int Copy(CScript& s) {
    std::string source, target;
    if (FileArg(s, 1, source) || FileArg(s, 2, target, FileOp::kWrite)) return 1;
    const std::string& mode = s.TokenText(3);
    const bool append = mode.size() == 6 && SameNoCase(mode, "append", 6);
    s.LogNotice("Copy %s over %s %s", source.c_str(), target.c_str(), append ? "(append)" : "");
    pl::OsFile in;
    if (in.Open(source.c_str(), pl::OsFile::kRead) != 0) {
        s.SysError(source.c_str());
        return 1;
    }
    CCopyTarget out;
    if (out.Open(target, source, append) != 0) {
        s.SysError(target.c_str());
        return 1;
    }
    // No more than the source held when the copy began: a file appended to itself doubles
    // once instead of growing for ever.
    int64_t remaining = in.Size();
    long total = 0;
    char block[kCopyBlock];
    while (remaining > 0) {
        const long n =
            in.Read(block, static_cast<size_t>(std::min<int64_t>(remaining, kCopyBlock)));
        if (n < 0) {
            s.SysError(source.c_str());
            return 1;
        }
        if (n == 0) break;
        if (!out.Write(block, static_cast<size_t>(n))) {
            s.SysError("Write()");
            return 1;
        }
        total += n;
        remaining -= n;
    }
    if (out.Close() != 0) {
        s.SysError(target.c_str());
        return 1;
    }
    s.LogNotice("%s copied over %s %ld bytes", source.c_str(), target.c_str(), total);
    return 0;
}

int Rename(CScript& s) {
    std::string from, to;
    if (FileArg(s, 1, from, FileOp::kRename) || FileArg(s, 2, to, FileOp::kRename)) return 1;
    s.LogNotice("Rename  %s in %s", from.c_str(), to.c_str());
    // An existing file of the new name is never replaced.
    if (pl::RenameNoReplace(from.c_str(), to.c_str()) != 0) {
        s.SysError(from.c_str());
        return 1;
    }
    return 0;
}

int Delete(CScript& s) {
    std::string path;
    if (FileArg(s, 1, path, FileOp::kDelete)) return 1;
    if (pl::RemoveFile(path.c_str()) != 0) {
        s.SysError(path.c_str());
        return 1;
    }
    return 0;
}

int FileSize(CScript& s) {
    std::string path;
    // Only the size: names, sizes and times are listed for every file.
    if (FileArg(s, 2, path, FileOp::kList)) return 1;
    const int64_t size = pl::FileSize(path.c_str());
    return SetVarInt(s, 1, size < 0 ? 0 : size);
}

int Echo(CScript& s) {
    std::string path, line;
    if (FileArg(s, 1, path, FileOp::kWrite)) return 1;
    s.JoinTokens(line, 2);
    line += '\n';
    CSafeFile out;
    if (OpenReplacement(out, path, std::string()) != 0 || out.Write(line) != 0) return 1;
    return out.Commit() == CSafeFile::kFailed ? 1 : 0;
}

int AEcho(CScript& s) {
    std::string path, line;
    if (FileArg(s, 1, path, FileOp::kWrite)) return 1;
    s.JoinTokens(line, 2);
    line += '\n';
    return pl::AppendToFile(path.c_str(), line.data(), line.size()) == 0 ? 0 : 1;
}

int Select(CScript& s) {
    const std::string& key = s.TokenText(4);
    if (key.empty()) return 1;
    std::string path;
    if (FileArg(s, 1, path) || SetVarInt(s, 3, 0)) return 1;
    pl::OsFile in;
    if (in.Open(path.c_str(), pl::OsFile::kRead) != 0) {
        s.SysError(path.c_str());
        return 0;
    }
    CLineReader lines = Lines(in);
    std::string line;
    // A line without its line feed (the last, or a piece of a long one) or an empty line
    // ends the search.
    while (lines.Next(line) == CLineReader::kLine && lines.EndedByLineFeed() && !line.empty()) {
        if (line.size() >= key.size() && SameNoCase(line, key, key.size())) {
            return SetVar(s, 2, line) || SetVarInt(s, 3, 1);
        }
    }
    return 0;
}

int Grep(CScript& s) {
    std::string input, output;
    if (FileArg(s, 1, input) || FileArg(s, 2, output, FileOp::kWrite)) return 1;
    const std::string& pattern = s.TokenText(3);
    s.LogNotice("Grep: %s %s %s", input.c_str(), output.c_str(), pattern.c_str());
    pl::OsFile in;
    if (in.Open(input.c_str(), pl::OsFile::kRead) != 0) {
        s.SysError(input.c_str());
        return 1;
    }
    CSafeFile out;
    if (OpenReplacement(out, output, input) != 0) {
        s.SysError(output.c_str());
        return 1;
    }
    CLineReader lines = Lines(in);
    std::string line;
    // A read error ends the input like its end: what was read is written.
    while (lines.Next(line) == CLineReader::kLine) {
        if (!MatchesStart(line, pattern)) continue;
        if (lines.EndedByLineFeed()) line += '\n';
        if (out.Write(line) != 0) {
            s.SysError("Write()");
            return 1;
        }
    }
    if (out.Commit() == CSafeFile::kFailed) {
        s.SysError(output.c_str());
        return 1;
    }
    return 0;
}

int Wav(CScript& s) {
    std::string path;
    if (FileArg(s, 1, path, FileOp::kList)) return 1;
    // No sound is made: the command tells whether the file is there.
    if (!pl::FileExists(path.c_str())) {
        s.SysError(path.c_str());
        return 1;
    }
    return 0;
}

} // namespace scrcmd
