// The terminal's rule for file names that come over FTP and TFTP: a name relative to the
// terminal's directory that no link leads out of, never one of the terminal's own state files
// (config.ini only read, by a level-99 login, with its secret values masked). One place, which
// both servers ask.
#pragma once
#include <string>

class CConfigFile;

enum class FileUse { kRead, kWrite };

class TermFileRule {
public:
    static constexpr int kConfigReadLevel = 99;

    // Files of the terminal in root, named by the settings of config.
    TermFileRule(CConfigFile& config, std::string root = ".");

    // relative: a clean relative name ("a/b", "." for the root). True when a login of this
    // level may use it so.
    bool Allows(const std::string& relative, FileUse use, int level) const;
    // The text a read of relative serves instead of the file (config.ini with its secrets
    // masked): true when it does.
    bool Filtered(const std::string& relative, std::string& contents) const;

private:
    bool IsStateFile(const std::string& relative) const;
    bool StaysInside(const std::string& relative) const;

    CConfigFile& config_;
    std::string root_;
};
