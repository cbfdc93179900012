/*
 * Decides whether a caller may touch a file under the terminal's directory, and hides secret
 * values when the configuration is shown. Check first lets dir_ resolve the name, then compares
 * the resolved path with that of each name from StateFiles, so the result does not depend on how
 * the caller spelled it. A match is refused, except a top-level read of the configuration file,
 * which comes back marked masked. MaskedText then goes through MaskSecretValues, which walks the
 * INI text line by line and asks the settings' key table which values are secret.
 */
#include "core/filerights.h"

#include <array>
#include <cctype>

#include "vireo/core/config.h"
#include "vireo/core/datetime.h"

namespace {

constexpr int kTopLevel = 99;
constexpr const char* kMask = "********";

// Files the stores keep at fixed names.
constexpr std::array<const char*, 8> kFixedStateFiles = {
    "eeprom.bin",  "tcaterm.dat", "tcasett.dat", "tcafest.dat",
    "tcagior.dat", "tcadip.dat",  "tcavis.dat",  kClockOffsetFile,
};
// What a store leaves beside its file while it replaces, rebuilds or imports it.
constexpr std::array<const char*, 3> kSideSuffixes = {".tmp", ".new", ".bad"};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

} // namespace

CFileRights::CFileRights(const char* root, CConfigFile& settings, std::string configName)
    : dir_(root), settings_(settings), configName_(std::move(configName)) {}

// The list is built again on each call, so a changed USER:FILE or TIMB:FILE counts from the next
// Check. Duplicates, such as a setting equal to its default, do no harm because Check stops at the
// first match.
std::vector<std::string> CFileRights::StateFiles() const {
    std::vector<std::string> stores = {configName_};
    for (const char* section : {"USER", "TIMB"}) {
        // A key missing from the table names no store. Start-up falls back to the default
        // when the value is not usable, so both are the store's.
        const CConfigFile::KeyInfo* info = settings_.FindKey(section, "FILE");
        if (info == nullptr) continue;
        stores.push_back(settings_.GetString(section, "FILE"));
        stores.push_back(info->textDefault);
    }
    for (const char* name : kFixedStateFiles)
        stores.emplace_back(name);
    std::vector<std::string> all;
    for (const std::string& s : stores) {
        // Without this an empty setting would add the bare suffixes ".tmp", ".new" and ".bad" as
        // names.
        if (s.empty()) continue;
        all.push_back(s);
        for (const char* suffix : kSideSuffixes)
            all.push_back(s + suffix);
    }
    all.emplace_back("inifiles.tmp");
    return all;
}

FileVerdict CFileRights::Check(FileCaller who, FileOp op, std::string_view name) const {
    // Root is fetched once so the requested name and the state files are resolved against the same
    // directory.
    const std::string root = dir_.Root();
    FileVerdict v = dir_.ResolveIn(root, name);
    if (!v.Allowed() || op == FileOp::kList) return v;
    const FileVerdict config = dir_.ResolveIn(root, configName_);
    for (const std::string& state : StateFiles()) {
        const FileVerdict s = dir_.ResolveIn(root, state);
        // An empty real path identifies no file, so it must not count as equal to another empty
        // one.
        if (s.real.empty() || s.real != v.real) continue;
        // The path must be the configuration file itself: its ".tmp", ".new" and ".bad" companions
        // resolve elsewhere and stay refused even at level 99.
        if (op == FileOp::kRead && who.level >= kTopLevel && s.real == config.real) {
            v.masked = true;
            return v;
        }
        v.refusal = FileVerdict::kStateFile;
        return v;
    }
    return v;
}

std::string CFileRights::MaskedText(std::string_view raw) const {
    return MaskSecretValues(settings_, raw);
}

std::string MaskSecretValues(const CConfigFile& settings, std::string_view iniText) {
    std::string out;
    out.reserve(iniText.size());
    std::string section;
    while (!iniText.empty()) {
        const size_t end = iniText.find('\n');
        std::string_view line = iniText.substr(0, end);
        // The last line may lack a line feed; find then gives npos and the rest of the text is
        // consumed, which ends the loop.
        iniText.remove_prefix(end == std::string_view::npos ? iniText.size() : end + 1);
        const bool lineFeed = end != std::string_view::npos;
        const std::string_view body = Trim(line);
        if (body.size() >= 2 && body.front() == '[' && body.find(']') != std::string_view::npos) {
            // For "[USER]" the bracket is at 5, so substr(1, 4) gives "USER". The section holds
            // for the keys below it until the next header.
            section = std::string(Trim(body.substr(1, body.find(']') - 1)));
        } else if (const size_t eq = line.find('='); eq != std::string_view::npos) {
            const std::string key(Trim(line.substr(0, eq)));
            const CConfigFile::KeyInfo* info = settings.FindKey(section.c_str(), key.c_str());
            if (info != nullptr && CConfigFile::KeyAccess(*info) == CConfigFile::Access::kSecret) {
                // "Key=abc\r\n" becomes "Key=********\r\n": the text up to '=' and the line ending
                // survive, and the fixed mask does not show how long the value was.
                out.append(line.substr(0, eq + 1));
                out += kMask;
                if (!line.empty() && line.back() == '\r') out += '\r';
                if (lineFeed) out += '\n';
                continue;
            }
        }
        out.append(line);
        if (lineFeed) out += '\n';
    }
    return out;
}
