// The state file of one terminal's collection: a few words in a text file that is only ever
// replaced whole (a temporary beside it, synced, renamed over it, the directory synced), so a
// crash leaves either the old state or the new one.
//   open YYMMDDhhmm | clean
//   recovery YYMMDDhhmm SECONDS        (optional)
#include "collectstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tool.h"

namespace tool {

namespace {

constexpr size_t kMinuteLength = 10;
// The longest text Save builds from a ten-digit minute is 57 bytes: 16 for the open line and at
// most 41 for the recovery line with a 20-character number. One bounded read therefore takes in
// the whole file.
constexpr size_t kMaxStateSize = 256;

// "a.state" gives ".", "/a.state" gives "/" and "/x/a.state" gives "/x"; without the root case the
// second would give an empty name that cannot be opened.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A write may take only part of the text or be interrupted by a signal, so the loop goes on from
// what was accepted. A result of zero counts as failure, which keeps it from spinning.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A rename lives in the directory's own data, so syncing the file alone would not make its new
// name survive a power loss.
bool SyncDirectory(const std::string& directory) {
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

} // namespace

std::string CollectState::PathFor(const std::string& output, const std::string& terminal) {
    // Only characters that cannot leave the output's directory or hide the file's purpose.
    std::string name;
    for (char c : terminal) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                           (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        name += plain ? c : '-';
    }
    return output + "." + name + ".state";
}

// The fields are cleared first so that nothing from an earlier load survives. A failed load leaves
// IsOpen false just as a clean state does, so callers must look at the result.
bool CollectState::Load(std::string& error) {
    openMinute_.clear();
    lastRecovery_.clear();
    lastRecoveryAt_ = 0;
    // Never through a link: the file is replaced by a rename, which would not follow one.
    const int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat info {};
    char buffer[kMaxStateSize + 1];
    ssize_t got = -1;
    // For a directory or a device got stays -1 and the load is refused below.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) got = read(fd, buffer, kMaxStateSize);
    close(fd);
    if (got < 0) {
        error = "not a plain readable file";
        return false;
    }
    std::istringstream in(std::string(buffer, static_cast<size_t>(got)));
    std::string word, minute;
    in >> word;
    if (word == "open") {
        in >> minute;
        // Emptying word sends a malformed minute into the rejection below, which an empty file
        // reaches too.
        if (!AllDigits(minute, kMinuteLength)) word.clear();
        openMinute_ = minute;
    }
    if (word != "open" && word != "clean") {
        error = "not a state this tool writes";
        openMinute_.clear();
        return false;
    }
    long long when = 0;
    if (in >> word) {
        if (word != "recovery" || !(in >> minute >> when) || !AllDigits(minute, kMinuteLength)) {
            error = "not a state this tool writes";
            openMinute_.clear();
            return false;
        }
        lastRecovery_ = minute;
        lastRecoveryAt_ = when;
    }
    return true;
}

bool CollectState::MarkOpen(const std::string& minute) {
    // The file is replaced whole, so the last recovery is written again or it would be lost.
    if (!Save(minute, lastRecovery_, lastRecoveryAt_)) return false;
    openMinute_ = minute;
    return true;
}

bool CollectState::MarkClean() {
    if (!Save("", lastRecovery_, lastRecoveryAt_)) return false;
    openMinute_.clear();
    return true;
}

bool CollectState::MarkRecovered(const std::string& minute, int64_t when) {
    // Clean and the new recovery go out in one replacement, so a crash cannot leave one without
    // the other.
    if (!Save("", minute, when)) return false;
    openMinute_.clear();
    lastRecovery_ = minute;
    lastRecoveryAt_ = when;
    return true;
}

bool CollectState::Save(const std::string& openMinute, const std::string& recovery, int64_t when) {
    std::string text = openMinute.empty() ? "clean\n" : "open " + openMinute + "\n";
    if (!recovery.empty())
        text += "recovery " + recovery + " " + std::to_string(static_cast<long long>(when)) + "\n";
    const std::string temporary = path_ + ".tmp";
    const int fd =
        open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The contents are synced before the rename; otherwise a crash could leave the final name on
    // an incomplete file.
    bool saved = fd >= 0 && WriteAll(fd, text) && fsync(fd) == 0;
    // Close can report a late write error, so its failure also prevents the rename.
    if (fd >= 0 && close(fd) != 0) saved = false;
    saved =
        saved && rename(temporary.c_str(), path_.c_str()) == 0 && SyncDirectory(DirectoryOf(path_));
    if (!saved) {
        std::fprintf(stderr, "clocktool: cannot write %s: %s\n", path_.c_str(),
                     std::strerror(errno));
        // If only the directory sync failed, the temporary has already been renamed and there is
        // nothing left to remove.
        if (fd >= 0) unlink(temporary.c_str());
    }
    return saved;
}

} // namespace tool
