/*
 * Decides which names in the terminal's directory a remote login may use, and produces the masked
 * text of config.ini. Allows turns down malformed names first, then names that resolve outside the
 * root, then state files. Filtered looks only at the name and not at the level, so Allows has to
 * be asked first.
 */
#include "services/termfiles.h"

#include <algorithm>

#include "vireo/core/config.h"
#include "vireo/core/string.h"
#include "vireo/platform/pldir.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

constexpr const char* kConfigFile = "config.ini";
// The files each store keeps for itself, with the temporaries they replace them through.
constexpr const char* kFixedStateFiles[] = {
    kConfigFile,    "inifiles.tmp", "eeprom.bin",  "eeprom.bin.tmp", "clockofs.dat",
    "clockofs.dat.tmp", "tcaterm.dat", "tcasett.dat", "tcafest.dat", "tcagior.dat",
    "tcadip.dat",   "tcavis.dat",
};
// Keys naming a state file, and the names a store derives from it.
constexpr struct {
    const char* section;
    const char* key;
} kStateKeys[] = {{"USER", "FILE"}, {"TIMB", "FILE"}};
constexpr const char* kDerived[] = {"", ".tmp", ".bad", ".new"};

std::string Value(CConfigFile& config, const char* section, const char* key) {
    return config.GetString(section, key);
}

} // namespace

// The configuration is held by reference and must outlive the rule.
TermFileRule::TermFileRule(CConfigFile& config, std::string root)
    : config_(config), root_(std::move(root)) {}

bool TermFileRule::IsStateFile(const std::string& relative) const {
    for (const char* name : kFixedStateFiles)
        if (relative == name) return true;
    for (const auto& k : kStateKeys) {
        // The setting is read on each call, not kept. If it names users.dat, then users.dat,
        // users.dat.tmp, users.dat.bad and users.dat.new are all state files.
        const std::string base = Value(config_, k.section, k.key);
        for (const char* suffix : kDerived)
            if (!base.empty() && relative == base + suffix) return true;
    }
    return false;
}

bool TermFileRule::StaysInside(const std::string& relative) const {
    std::string root;
    // A root that cannot be resolved refuses every name.
    if (pl::CanonicalPath(root_.c_str(), root) != 0) return false;
    // The deepest part of the name that exists decides: a new file takes its directory's place.
    std::string probe = relative;
    // For "a/b/new.txt" where only a exists, the probes are a/b/new.txt, a/b and a, and the real
    // path of a decides. The last probe is the root itself, which resolved above, so the loop
    // ends.
    for (;;) {
        std::string real;
        const std::string path = probe == "." ? root_ : root_ + "/" + probe;
        // The comparison includes the slash after the root, so with root /data/term the path
        // /data/terminal does not count as inside.
        if (pl::CanonicalPath(path.c_str(), real) == 0)
            return real == root || real.compare(0, root.size() + 1, root + "/") == 0;
        const size_t slash = probe.rfind('/');
        probe = slash == std::string::npos ? "." : probe.substr(0, slash);
    }
}

bool TermFileRule::Allows(const std::string& relative, FileUse use, int level) const {
    if (relative.empty() || relative[0] == '/' || !CConfigFile::IsLocalFileName(relative.c_str()))
        return false;
    if (!StaysInside(relative)) return false;
    if (!IsStateFile(relative)) return true;
    // State files are never writable here, and config.ini is the only one that can be read.
    return use == FileUse::kRead && relative == kConfigFile && level >= kConfigReadLevel;
}

bool TermFileRule::Filtered(const std::string& relative, std::string& contents) const {
    if (relative != kConfigFile) return false;
    const std::string path = root_ + "/" + relative;
    pl::OsFile file;
    contents.clear();
    // Still true when the file cannot be opened: the caller gets empty contents and does not fall
    // back to the file itself.
    if (file.Open(path.c_str(), pl::OsFile::kRead) != 0) return true;
    std::string text;
    char buffer[4096];
    long n;
    while ((n = file.Read(buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    // Line by line: a secret key's value is masked, everything else goes as it is.
    std::string section;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The line keeps its newline, so unmasked lines are copied unchanged; a last line without
        // one runs to the end of the text.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') {
            const size_t close = line.find(']', first);
            // The section stays in force for the lines that follow, since a key is looked up by
            // section and name. A header without its closing bracket sets an empty section.
            section = line.substr(first + 1, close == std::string::npos ? 0 : close - first - 1);
        } else if (const size_t eq = line.find('='); eq != std::string::npos) {
            std::string key = line.substr(0, eq);
            // Blanks are removed from the copy used for the lookup only, so "KEY = x" is found as
            // KEY while the output keeps its spacing.
            key.erase(std::remove_if(key.begin(), key.end(),
                                     [](char c) { return c == ' ' || c == '\t'; }),
                      key.end());
            const CConfigFile::KeyInfo* info = config_.FindKey(section.c_str(), key.c_str());
            if (info != nullptr && CConfigFile::KeyAccess(*info) == CConfigFile::Access::kSecret) {
                const bool crlf = line.size() >= 2 && line[line.size() - 2] == '\r';
                // The mask has a fixed width, so it does not show how long the value is. The line
                // ending is kept as CR LF or LF, and a last line without one gains a newline.
                line = line.substr(0, eq + 1) + "********" + (crlf ? "\r\n" : "\n");
            }
        }
        contents += line;
    }
    return true;
}
