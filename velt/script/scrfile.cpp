// A script file is read once into statements, each cut into tokens and classified for
// expansion, and labels hashed by name; the cache keeps it until the file on disk changes.
#include "script/scrfile.h"

#include <cstring>

#include "core/vars.h"
#include "script/scrplan.h"
#include "vireo/platform/plfile.h"
#include "vireo/core/sem.h"

namespace {

using vireo::platform::OsFile;

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsComment(std::string_view line) {
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    return line.size() >= 3 && Upper(line[0]) == 'R' && Upper(line[1]) == 'E' &&
           Upper(line[2]) == 'M';
}

// Reads the whole file; 1 when it cannot be opened or read.
int ReadFile(const char* name, std::string& text, int64_t& size, int64_t& modified) {
    OsFile file;
    if (file.Open(name, OsFile::kRead) != 0) return 1;
    if (file.Status(size, modified) != 0) return 1;
    // Only as much as the file holds when it is opened: a device such as /dev/zero named as
    // a script reads as empty instead of without end.
    text.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < text.size()) {
        const long got = file.Read(text.data() + done, text.size() - done);
        if (got < 0) return 1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    text.resize(done);
    return 0;
}

// The cache: a list of loaded files under one lock, made at the first lookup.
struct ScriptCache {
    CQueue list;
    CCriticalSection lock;
};

ScriptCache& Cache() {
    static ScriptCache* cache = new ScriptCache(); // lives as long as the process
    return *cache;
}

CScriptFile* FindCached(ScriptCache& cache, const char* name) {
    CQueueIter<CScriptFile> it(&cache.list);
    for (CScriptFile* f = it.Current(); f != nullptr; f = it.Next())
        if (std::strcmp(f->GetFileName(), name) == 0) return f;
    return nullptr;
}

CScriptFile* LoadCached(ScriptCache& cache, const char* name, const char* what) {
    auto* file = new CScriptFile(name);
    cache.list.AddBegin(file);
    file->LogNotice("%s %s %d", what, name, cache.list.Count());
    return file;
}

void Drop(ScriptCache& cache, CScriptFile* file) {
    cache.list.Delete(file);
    delete file;
}

} // namespace

TokenKind ClassifyToken(std::string_view token, uint8_t& arg) {
    if (token.empty()) return TokenKind::kPlain;
    switch (token[0]) {
    case '%':
        return TokenKind::kVariable;
    case '@':
        return TokenKind::kField;
    case '$':
        break;
    default:
        return TokenKind::kPlain;
    }
    if (token.find(':') != std::string_view::npos) return TokenKind::kConfig;
    // Only the character after the dollar counts, as it always has.
    const char c = token.size() > 1 ? token[1] : '\0';
    if (c == '$') return TokenKind::kArgCount;
    if (c == 'R' || c == 'r') return TokenKind::kReturn;
    if (c >= '0' && c <= '9') {
        arg = static_cast<uint8_t>(c - '0');
        return TokenKind::kArg;
    }
    return TokenKind::kUnknownArg;
}

CScriptLine::CScriptLine(std::string_view text) : tokens_(text) {
    const int count = tokens_.GetNumToken();
    info_ = std::make_unique<CScriptToken[]>(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        CScriptToken& info = info_[i];
        info.text = tokens_.Get(i);
        info.kind = ClassifyToken(info.text, info.arg);
        if (info.kind == TokenKind::kVariable || info.kind == TokenKind::kPlain)
            info.upper = CVars::Fold(info.text);
    }
    plan_ = CScriptPlan::Compile(info_.get(), count);
}

CScriptLine::~CScriptLine() = default;

CScriptFile::CScriptFile(const char* name) : name_(name) {
    SetClass("CScriptFile");
    std::string text;
    if (ReadFile(name, text, size_, modified_) != 0) {
        SysError(name);
        return;
    }
    LogNotice("Loading %s", name);
    // A DOS end-of-file mark closes some files written on the terminal's older tools.
    while (!text.empty() && text.back() == '\x1a')
        text.pop_back();
    Parse(text);
    LogNotice("Script %s, Line %d, Label %d, Rem %d", name, GetLineCount(), GetLabelCount(), rems_);
}

CScriptFile::~CScriptFile() = default;

void CScriptFile::Parse(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        // A line ends after its line feed or after kMaxLine characters, whichever comes first.
        const size_t window = std::min(kMaxLine, text.size() - pos);
        const size_t lf = text.substr(pos, window).find('\n');
        const size_t length = lf == std::string_view::npos ? window : lf + 1;
        std::string_view line = text.substr(pos, length);
        pos += length;
        line = line.substr(0, line.find('\0'));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);

        if (IsComment(line)) {
            ++rems_;
        } else if (line[0] == ':') {
            AddLabel(line.substr(1));
        } else {
            lines_.push_back(std::make_unique<CScriptLine>(line));
        }
    }
}

void CScriptFile::AddLabel(std::string_view label) {
    while (!label.empty() && label.back() == ' ')
        label.remove_suffix(1);
    std::string name(label);
    for (char& c : name)
        c = Upper(c);
    const int target = GetLineCount();
    LogNotice("Label #%d '%s' at %d", GetLabelCount(), name.c_str(), target);
    labelIndex_.emplace(name, target); // the first of equal labels wins
    labelNames_.push_back(std::move(name));
    labelTargets_.push_back(target);
}

int CScriptFile::FindLabel(std::string& name) const {
    for (char& c : name)
        c = Upper(c);
    const auto found = labelIndex_.find(name);
    return found == labelIndex_.end() ? -1 : found->second;
}

CScriptFile* GetScript(const char* name) {
    ScriptCache& cache = Cache();
    CLock guard(cache.lock);
    CScriptFile* file = FindCached(cache, name);
    if (file == nullptr) file = LoadCached(cache, name, "New script");
    if (file->GetUseCount() == 0) {
        int64_t size;
        int64_t modified;
        if (vireo::platform::FileStatus(name, size, modified) != 0) {
            file->LogNotice("Script Deleted %s", name);
            Drop(cache, file);
            return nullptr;
        }
        if (size != file->GetSize() || modified != file->GetModified()) {
            Drop(cache, file);
            file = LoadCached(cache, name, "Script Changed");
        }
    }
    file->AddUse();
    return file;
}

void ReleaseScript(CScriptFile* file) {
    if (file == nullptr) return;
    CLock guard(Cache().lock);
    file->RemoveUse();
}

int FlushScriptCache() {
    ScriptCache& cache = Cache();
    CLock guard(cache.lock);
    int inUse = 0;
    CQueueIter<CScriptFile> it(&cache.list);
    for (CScriptFile* f = it.Current(); f != nullptr; f = it.Next()) {
        if (f->GetUseCount() != 0) {
            ++inUse;
        } else {
            Drop(cache, f);
        }
    }
    return inUse;
}
