// The directory listing the command monitor's "dir" and the FTP server's LIST share: a line per
// entry (time, name, grouped size) and the summary of bytes, files and directories.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "vireo/platform/pldir.h"

// "*" and "?" wildcards, case-insensitive.
bool WildMatch(const char* pattern, const char* name);
// 1234567 as "1.234.567".
std::string GroupedDigits(int64_t value);

struct DirListing {
    std::vector<std::string> lines; // one per matching entry, without line end
    int64_t bytes = 0;
    int files = 0;
    int dirs = 0;
    // "%s Byte(s) in %d file(s) and %d directorie(s)".
    std::string Summary() const;
};

// The entries of entries whose names match pattern, as listing lines.
DirListing MakeListing(const std::vector<vireo::platform::DirEntry>& entries, const char* pattern);
