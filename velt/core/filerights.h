// CFileRights: the terminal's answer to "may this caller do this to this file": the directory
// rule of CLocalDir, and the terminal's own state files, which change only through their stores.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/filegate.h"

class CConfigFile;

class CFileRights : public CFileGate {
public:
    // root: the terminal's directory; settings: the store whose file is config.ini there and
    // whose keys name the other state files (USER:FILE, TIMB:FILE). configName: the file
    // under root that settings keeps.
    CFileRights(const char* root, CConfigFile& settings, std::string configName);

    // Refuses what CLocalDir refuses, and every operation on a state file (a link to one, or
    // another spelling of it, included) except reading config.ini at level 99, which the
    // verdict marks masked. Listing names is never refused for being a state file.
    FileVerdict Check(FileCaller who, FileOp op, std::string_view name) const override;
    // config.ini's text with the value of every secret key replaced by "********".
    std::string MaskedText(std::string_view raw) const override;

    // The names (relative to the directory) of the state files and their side files, as the
    // settings name them now.
    std::vector<std::string> StateFiles() const;

private:
    CLocalDir dir_;
    CConfigFile& settings_;
    std::string configName_;
};

// The INI text with secret values masked, line by line; everything else is kept as it is.
std::string MaskSecretValues(const CConfigFile& settings, std::string_view iniText);
