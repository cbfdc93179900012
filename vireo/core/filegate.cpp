#include "vireo/core/filegate.h"

#include "vireo/core/config.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

const char* FileVerdict::ReasonText(Refusal refusal) {
    switch (refusal) {
    case kAllowed:
        return "";
    case kBadName:
        return "nome non ammesso (vuoto, assoluto o con ..)";
    case kOutside:
        return "fuori dalla directory del terminale";
    case kNoFolder:
        return "cartella inesistente";
    case kStateFile:
        return "file di stato del terminale: cambia solo tramite il terminale";
    }
    return "rifiutato";
}

namespace {

bool Inside(const std::string& real, const std::string& root) {
    if (root == "/") return true;
    return real.compare(0, root.size(), root) == 0 &&
           (real.size() == root.size() || real[root.size()] == '/');
}

} // namespace

std::string CLocalDir::Root() const {
    std::string real;
    return pl::RealPath(root_.c_str(), real) == 0 ? real : std::string();
}

FileVerdict CLocalDir::Resolve(std::string_view name) const {
    return ResolveIn(Root(), name);
}

FileVerdict CLocalDir::ResolveIn(const std::string& root, std::string_view name) const {
    FileVerdict v;
    std::string local(name);
    for (char& c : local)
        if (c == '\\') c = '/';
    if (local.empty() || local.find('\0') != std::string::npos ||
        !CConfigFile::IsLocalFileName(local.c_str()) || root.empty())
        return v;
    v.path = root + "/" + local;
    // A plain name directly in the (real) directory that is not a link is its own real
    // location: one lstat instead of a walk of every folder above it. The terminal checks a
    // few dozen names per badge (its state files among them).
    if (local.find('/') == std::string::npos && local != "." &&
        !pl::IsSymbolicLink(v.path.c_str())) {
        v.real = v.path;
        v.refusal = FileVerdict::kAllowed;
        return v;
    }
    if (pl::RealPath(v.path.c_str(), v.real) != 0) {
        if (pl::IsSymbolicLink(v.path.c_str())) {
            v.refusal = FileVerdict::kOutside;
            return v;
        }
        // A new name: its folder must exist and lie inside; the leaf is plain (no link yet).
        const size_t slash = v.path.rfind('/');
        std::string folder;
        if (pl::RealPath(v.path.substr(0, slash).c_str(), folder) != 0) {
            v.refusal = FileVerdict::kNoFolder;
            return v;
        }
        v.real = folder + "/" + v.path.substr(slash + 1);
    }
    v.refusal = Inside(v.real, root) ? FileVerdict::kAllowed : FileVerdict::kOutside;
    return v;
}
