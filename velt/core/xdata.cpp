/*
 * Keeps numbered tables of key and value records, one data file per table, and finds, changes,
 * exports and loads them by table number. A call turns its number into a table through a map
 * guarded by one mutex, then works on the records under that table's own lock. Keys and values are
 * padded with blanks to a fixed width before they are stored or searched, so the same padding must
 * be applied on both sides. LoadAll fills the map from the file names in the directory; a table
 * first written to later is added on demand.
 */
#include "core/xdata.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "vireo/core/safefile.h"
#include "vireo/core/sem.h"
#include "vireo/platform/pldir.h"

namespace {

// Writes width + 1 bytes, so field needs room for the terminator. Longer text is cut without
// notice: "AB" at width 5 becomes "AB", three blanks and a zero, while "ABCDEFG" becomes "ABCDE".
// The test on n keeps the null pointer of an empty view away from memcpy.
void Pad(char* field, size_t width, std::string_view text) {
    const size_t n = std::min(width, text.size());
    if (n > 0) std::memcpy(field, text.data(), n);
    std::memset(field + n, ' ', width - n);
    field[width] = '\0';
}

} // namespace

void XDataRecord::Clear() {
    Pad(key, kKeyMax, {});
    Pad(value, kValueMax, {});
}

void XDataRecord::SetKey(std::string_view text) {
    Pad(key, kKeyMax, text);
}

void XDataRecord::SetValue(std::string_view text) {
    Pad(value, kValueMax, text);
}

// ---- One table -------------------------------------------------------------------------------

CXData::CXData(const std::string& path, int number)
    : CFileDataArray(path.c_str(), kRecordSize), number_(number) {
    SetClass("CXData");
}

CXData::~CXData() {
    // Done here because by the time the base destructor runs, a virtual call no longer reaches
    // this class's FreeObject.
    ReleaseAll();
}

int CXData::Compare(const void* a, const void* b) const {
    // The full padded width is compared, case included. "A" and "A " are therefore one key, and so
    // are two long keys that differ only after kKeyMax characters.
    return std::memcmp(static_cast<const XDataRecord*>(a)->key,
                       static_cast<const XDataRecord*>(b)->key, XDataRecord::kKeyMax);
}

void CXData::FreeObject(void* obj) {
    delete static_cast<XDataRecord*>(obj);
}

void* CXData::NewObject() {
    auto* r = new XDataRecord;
    r->Clear();
    return r;
}

void CXData::DiskToMem(const void* disk, void* obj) {
    auto* r = static_cast<XDataRecord*>(obj);
    std::memcpy(r, disk, sizeof *r);
    // Whatever the file held, the fields end where the record says.
    r->key[XDataRecord::kKeyMax] = '\0';
    r->value[XDataRecord::kValueMax] = '\0';
}

void CXData::MemToDisk(const void* obj, void* disk) {
    std::memcpy(disk, obj, sizeof(XDataRecord));
}

int CXData::TokenToMem(const CTokenString&, void*) {
    LogWarning("TokenToMem");
    return 1;
}

int CXData::OnLoad(int n) {
    if (progress_) progress_(n);
    return 0;
}

// ---- The tables ------------------------------------------------------------------------------

CXDataArray::CXDataArray(std::string dir) : dir_(std::move(dir)) {
    SetClass("CXDataArray");
}

CXDataArray::~CXDataArray() = default;

std::string CXDataArray::FileName(int n) {
    char name[16];
    // Table 7 gives "xdt00007.dat", the 12-character form that TableOf accepts.
    std::snprintf(name, sizeof name, "xdt%05d.dat", n);
    return name;
}

int CXDataArray::TableOf(const std::string& name) {
    // "xdt", five characters, ".dat"; the five must be the digits of a table number, so a
    // name like "xdt+0001.dat" is not taken for a table and then written under another name.
    if (name.size() != 12 || name.compare(0, 3, "xdt") != 0 || name.compare(8, 4, ".dat") != 0)
        return -1;
    int n = 0;
    for (size_t i = 3; i < 8; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
        n = n * 10 + (name[i] - '0');
    }
    // Five digits can name a number above kMaxTable; such a file is passed over like a foreign
    // one.
    return n <= kMaxTable ? n : -1;
}

// The map keeps ownership. The pointer stays good after the mutex is released, since each table is
// allocated apart from the map and no method here erases one.
CXData* CXDataArray::Table(int n, bool create) {
    if (n < 0 || n > kMaxTable) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = tables_.find(n);
    if (found != tables_.end()) return found->second.get();
    if (!create) return nullptr;
    LogNotice("Create record %d", n);
    auto table = std::make_unique<CXData>(dir_ + "/" + FileName(n), n);
    // Taken before the move, which leaves the local pointer null.
    CXData* made = table.get();
    tables_.emplace(n, std::move(table));
    return made;
}

int CXDataArray::TableCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(tables_.size());
}

int CXDataArray::Insert(int n, std::string_view key, std::string_view value) {
    CXData* table = Table(n, true);
    if (table == nullptr) return 1;
    auto* r = static_cast<XDataRecord*>(table->NewObject());
    r->SetKey(key);
    r->SetValue(value);
    // The log line uses this copy because r belongs to the table once Add succeeds, and another
    // thread may then replace or free it.
    XDataRecord probe = *r;
    const int result = table->Add(r, 1);
    if (result != 0) table->FreeObject(r);
    LogInfo("Insert %d %32.32s = %d", n, probe.key, result);
    return result;
}

int CXDataArray::InsertUpdate(int n, std::string_view key, std::string_view value) {
    CXData* table = Table(n, true);
    if (table == nullptr) return 1;
    XDataRecord probe;
    probe.SetKey(key);
    LogInfo("Insert update %32.32s (%d)", probe.key, n);
    auto* r = static_cast<XDataRecord*>(table->NewObject());
    *r = probe;
    // The assignment replaced the whole record and probe had only its key set, so the value has to
    // be filled in after it.
    r->SetValue(value);
    // Replaced in place of delete-then-insert: the new value is written to a slot of its own
    // before the old one is freed, so a failed write keeps the old value.
    CLock lock(table->GetLock());
    // The search and the write share one hold of the lock, so the key cannot come or go between
    // them.
    const int result = table->Find(r) != nullptr ? table->Update(r) : table->Add(r, 1);
    if (result != 0) {
        table->FreeObject(r);
        LogWarning("Insert update %32.32s (%d) not written", probe.key, n);
    }
    return result;
}

int CXDataArray::Delete(int n, std::string_view key) {
    XDataRecord probe;
    probe.SetKey(key);
    // No table is made for a delete; an unknown number gives 1, like any failure.
    CXData* table = Table(n, false);
    const int result = table != nullptr ? table->Delete(&probe) : 1;
    LogInfo("Delete %d %32.32s = %d", n, probe.key, result);
    return result;
}

bool CXDataArray::Get(int n, std::string_view key, std::string& value) {
    CXData* table = Table(n, false);
    if (table == nullptr) return false;
    XDataRecord probe;
    probe.SetKey(key);
    // The indexed record may be replaced by another thread: copied out under the lock.
    CLock lock(table->GetLock());
    const auto* found = static_cast<const XDataRecord*>(table->Find(&probe));
    if (found == nullptr) return false;
    // The value comes back at full width with its trailing blanks, so a caller wanting the bare
    // text must trim it.
    value.assign(found->value, XDataRecord::kValueMax);
    return true;
}

int CXDataArray::Clear(int n) {
    CXData* table = Table(n, false);
    const int dropped = table != nullptr ? table->Purge() : 0;
    LogNotice("Clear rec %d = %d", n, dropped);
    return dropped;
}

int CXDataArray::Export(int n, const char* path) {
    CSafeFile out;
    if (out.Open(path) != 0) {
        SysError(out.FailedPath());
        return -1;
    }
    LogInfo("Export %s record %d", path, n);
    int count = 0;
    // An unknown table still commits an empty file and returns 0, which differs from the -1 of a
    // file error.
    if (CXData* table = Table(n, false)) {
        CLock lock(table->GetLock());
        std::string text;
        for (int i = 0; i < table->GetCount(); ++i) {
            const auto* r = static_cast<const XDataRecord*>(table->At(i));
            // The 16 extra bytes cover the longest int (11 characters), two blanks and the
            // newline.
            char line[16 + sizeof(XDataRecord)];
            std::snprintf(line, sizeof line, "%5d %s %s\n", n, r->key, r->value);
            text += line;
            ++count;
        }
        out.Write(text);
    }
    if (out.Commit() == CSafeFile::kFailed) {
        SysError(out.FailedPath());
        return -1;
    }
    LogInfo("Exported %d", count);
    return count;
}

int CXDataArray::LoadAll() {
    std::vector<vireo::platform::DirEntry> entries;
    if (vireo::platform::ListDirectory(dir_.c_str(), entries) != 0) {
        SysError(dir_.c_str());
        return 0;
    }
    int total = 0;
    loaded_ = 0;
    for (const auto& e : entries) {
        const int n = e.directory ? -1 : TableOf(e.name);
        if (n < 0) continue;
        CXData* table = Table(n, true);
        table->SetLoadProgress([this](int) {
            // Counts across all tables, ignoring the table's own count, and reports before adding:
            // the first record shows 0.
            if (progress_) progress_(loaded_);
            ++loaded_;
        });
        total += table->Load();
        table->SetLoadProgress(nullptr);
    }
    return total;
}

void CXDataArray::CloseAll() {
    // Held throughout, so no table can be looked up or added while the files are closed. The
    // tables stay in the map.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [n, table] : tables_)
        table->Close();
}
