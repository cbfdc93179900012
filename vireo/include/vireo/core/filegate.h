// CFileGate: the one question every command that names a file from outside asks before it
// touches it ("may this caller do this to this name, and where is it?"). CLocalDir is the
// directory rule it rests on: names stay inside the terminal's directory, links included.
#pragma once
#include <string>
#include <string_view>

enum class FileOp { kRead, kCreate, kWrite, kRename, kDelete, kList };

// Who asks: the level of the person logged in (monitor, FTP), or kTerminal for the terminal's
// own scripts and the host, which act for no person.
struct FileCaller {
    static constexpr int kTerminal = -1;
    int level = kTerminal;
};

struct FileVerdict {
    enum Refusal {
        kAllowed = 0,
        kBadName,   // empty, absolute, a drive letter or ".."
        kOutside,   // its real location (links followed) is outside the directory
        kNoFolder,  // a new name whose folder does not exist
        kStateFile, // one of the terminal's own files
    };
    Refusal refusal = kBadName;
    std::string path;    // where to act: the directory's real path + "/" + the name
    std::string real;    // the real location: links followed (a new name: its folder's + leaf)
    bool masked = false; // readable only as MaskedText (secret values hidden)

    bool Allowed() const { return refusal == kAllowed; }
    // Why not, for the caller's user and log line ("" when allowed).
    const char* Reason() const { return ReasonText(refusal); }
    static const char* ReasonText(Refusal refusal);
};

class CLocalDir {
public:
    // root: the terminal's directory ("." is the current one), resolved at each use.
    explicit CLocalDir(const char* root = ".") : root_(root != nullptr && *root ? root : ".") {}
    // The directory's real path; empty when it cannot be resolved (every name is refused).
    std::string Root() const;

    // Applies the name rule: "\" reads as "/"; relative, without "..", and a real location
    // inside the directory. A name that is itself a link with a missing target is refused:
    // creating through it would land wherever it points.
    FileVerdict Resolve(std::string_view name) const;
    // The same against a real path Root() gave: a caller checking many names at once
    // resolves the directory once.
    FileVerdict ResolveIn(const std::string& root, std::string_view name) const;

private:
    std::string root_;
};

class CFileGate {
public:
    virtual ~CFileGate() = default;
    virtual FileVerdict Check(FileCaller who, FileOp op, std::string_view name) const = 0;
    // The text to show of a file whose verdict says masked.
    virtual std::string MaskedText(std::string_view raw) const { return std::string(raw); }
};

// A directory with no files of its own to protect: the name rule alone.
class CLocalNameGate : public CFileGate {
public:
    explicit CLocalNameGate(const char* root = ".") : dir_(root) {}
    FileVerdict Check(FileCaller, FileOp, std::string_view name) const override {
        return dir_.Resolve(name);
    }

private:
    CLocalDir dir_;
};
