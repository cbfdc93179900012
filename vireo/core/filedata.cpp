// Record files and the lists built on them. Every slot write is one positioned write; a slot
// that is reused is first written free and only then marked in use, and a slot appended after
// the last whole one is cut at the next scan if it was torn, so no crash can show half a
// record. A change is synced before it is reported done.
#include "vireo/core/filedata.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <numeric>

#include "vireo/platform/pltime.h"

using vireo::platform::OsFile;

// ---------------------------------------------------------------------------------------------
// CFileData

CFileData::CFileData(const char* fileName, int recordSize)
    : fileName_(fileName != nullptr ? fileName : ""), recordSize_(recordSize),
      slot_(recordSize + 1) {
    VASSERT(recordSize > 0);
    SetClass("CFileData");
}

CFileData::~CFileData() {
    Close();
}

int CFileData::Open() {
    if (File().IsOpen()) return 0;
    // A replacement whose temporary could not be made never falls back on the live file.
    if (replacement_ != nullptr) return 1;
    const unsigned mode =
        OsFile::kRead | OsFile::kWrite | OsFile::kCreate | (private_ ? OsFile::kPrivate : 0u);
    if (File().Open(fileName_.c_str(), mode) != 0) {
        SysError(fileName_.c_str());
        return 1;
    }
    LogDebug("Open %s ==> %d", fileName_.c_str(), File().Descriptor());
    return 0;
}

void CFileData::Close() {
    if (!File().IsOpen()) return;
    Flush();
    // A replacement stays open until it is committed or dropped.
    if (replacement_ == nullptr) file_.Close();
}

int CFileData::Remove() {
    firstFree_ = 0;
    Close();
    if (vireo::platform::RemoveFile(fileName_.c_str()) != 0 &&
        !vireo::platform::LastErrorWasMissing()) {
        SysError(fileName_.c_str());
        slots_ = -1;
        return 1;
    }
    slots_ = 0;
    free_.clear();
    // The file is gone either way; a directory that cannot be synced only leaves the delete
    // at the mercy of the next power cut, which the log must tell.
    if (vireo::platform::SyncDirectoryOf(fileName_.c_str()) != 0) SysError(fileName_.c_str());
    return 0;
}

int CFileData::Seek(int rec) {
    if (rec < 0) {
        LogError("Seek %d in %s", rec, fileName_.c_str());
        return 1;
    }
    if (Open() != 0) return 1;
    return File().Seek(Offset(rec), 0) < 0 ? 1 : 0;
}

int CFileData::ReadSlot(int rec, void* buffer) {
    if (rec < 0 || Open() != 0) return 1;
    const long got = File().ReadAt(slot_.data(), slot_.size(), Offset(rec));
    if (got != static_cast<long>(slot_.size())) {
        if (got < 0) SysError(fileName_.c_str());
        return 1;
    }
    if (slot_[0] != kInUse) return 1;
    std::memcpy(buffer, slot_.data() + 1, recordSize_);
    return 0;
}

int64_t CFileData::WholeSlots() {
    if (Open() != 0) return -1;
    const int64_t size = File().Size();
    if (size < 0) {
        SysError(fileName_.c_str());
        return -1;
    }
    return size / SlotSize();
}

int CFileData::DeleteRecord(int rec, int close) {
    if (rec < 0 || Open() != 0 || KnowLayout() != 0) return 1;
    LogDebug("Cancellazione record %d", rec);
    if (Write(&kFree, 1, Offset(rec)) != 0 || Sync() != 0) {
        CloseIf(close);
        return 1;
    }
    if (rec < slots_) free_.insert(rec);
    firstFree_ = rec;
    CloseIf(close);
    return 0;
}

int CFileData::ReadNext(void* buffer, int& cursor) {
    if (cursor < 0) cursor = 0;
    if (Open() != 0) return -1;
    for (;; ++cursor) {
        char status;
        const long n = File().ReadAt(&status, 1, Offset(cursor));
        if (n < 0) SysError(fileName_.c_str());
        if (n != 1) return -1;
        if (status == kInUse) break;
    }
    if (File().ReadAt(buffer, recordSize_, Offset(cursor) + 1) != recordSize_) {
        SysError(fileName_.c_str());
        return -1;
    }
    return cursor++;
}

int CFileData::Rewrite(int rec, const void* buffer, int close) {
    if (rec < 0 || Open() != 0) return -1;
    char status;
    int rc = 0;
    if (File().ReadAt(&status, 1, Offset(rec)) != 1) {
        rc = -1;
    } else if (status == kInUse) {
        if (Write(buffer, recordSize_, Offset(rec) + 1) != 0 || Sync() != 0) rc = -1;
    }
    CloseIf(close);
    return rc;
}

int CFileData::Append(const void* buffer, int close) {
    if (Open() != 0 || KnowLayout() != 0) return -1;
    const int rec = free_.empty() ? slots_ : *free_.begin();
    if (WriteSlot(rec, buffer) != 0) {
        CloseIf(close);
        return -1;
    }
    if (rec == slots_) {
        ++slots_;
    } else {
        free_.erase(rec);
    }
    firstFree_ = rec;
    CloseIf(close);
    return rec;
}

int CFileData::Scan(const std::function<int(int rec, const char* payload)>& onInUse) {
    if (Open() != 0) return 1;
    const int64_t size = File().Size();
    if (size < 0) {
        SysError(fileName_.c_str());
        return 1;
    }
    const int64_t whole = size / SlotSize();
    if (whole > INT_MAX) {
        LogError("%s: troppi record (%lld)", fileName_.c_str(), static_cast<long long>(whole));
        return 1;
    }
    slots_ = -1;
    free_.clear();
    // About a megabyte per read: few system calls, little memory beside the records.
    const int perRead = std::max(1, (1 << 20) / SlotSize());
    std::vector<char> chunk(static_cast<size_t>(perRead) * SlotSize());
    bool calling = static_cast<bool>(onInUse);
    for (int rec = 0; rec < whole;) {
        const int count = static_cast<int>(std::min<int64_t>(perRead, whole - rec));
        const long want = static_cast<long>(count) * SlotSize();
        long got = 0;
        while (got < want) {
            const long n = File().ReadAt(chunk.data() + got, want - got, Offset(rec) + got);
            if (n <= 0) break;
            got += n;
        }
        if (got != want) {
            SysError(fileName_.c_str());
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            const char* slot = chunk.data() + static_cast<size_t>(i) * SlotSize();
            if (slot[0] == kFree) {
                free_.emplace_hint(free_.end(), rec + i);
            } else if (slot[0] == kInUse && calling) {
                calling = onInUse(rec + i, slot + 1) == 0;
            }
        }
        rec += count;
    }
    slots_ = static_cast<int>(whole);
    firstFree_ = free_.empty() ? slots_ : *free_.begin();
    if (size % SlotSize() != 0) {
        // A torn append: the next append would land after it and make it look whole.
        LogWarning("%s: record %d incompleto tagliato", fileName_.c_str(), slots_);
        if (File().Truncate(Offset(slots_)) != 0) SysError(fileName_.c_str());
    }
    return 0;
}

int CFileData::Flush() {
    if (!dirty_ || !File().IsOpen()) return 0;
    return SyncNow();
}

int CFileData::BeginReplacement(const char* temp) {
    replacement_ = std::make_unique<CSafeFile>();
    slots_ = 0;
    free_.clear();
    firstFree_ = 0;
    dirty_ = false;
    if (replacement_->Open(fileName_.c_str(), private_ ? CSafeFile::kOwnerOnly : 0u, temp) != 0) {
        SysError(replacement_->FailedPath());
        return 1;
    }
    return 0;
}

int CFileData::CommitReplacement() {
    if (replacement_ == nullptr) return 1;
    const int rc = replacement_->Commit();
    if (rc != CSafeFile::kDone) SysError(replacement_->FailedPath());
    replacement_.reset();
    dirty_ = false;
    return rc == CSafeFile::kFailed ? 1 : 0;
}

void CFileData::DropReplacement() {
    replacement_.reset();
    dirty_ = false;
}

void CFileData::AdoptLayout(const CFileData& other) {
    slots_ = other.slots_;
    free_ = other.free_;
    firstFree_ = other.firstFree_;
}

int CFileData::KnowLayout() {
    return slots_ >= 0 ? 0 : Scan(nullptr);
}

int CFileData::WriteSlot(int rec, const void* payload) {
    const bool atEnd = rec >= slots_;
    slot_[0] = atEnd ? kInUse : kFree;
    std::memcpy(slot_.data() + 1, payload, recordSize_);
    if (Write(slot_.data(), slot_.size(), Offset(rec)) != 0) return 1;
    if (!atEnd) {
        // The payload must be on the disk before the byte that makes it count.
        if (!scratch_ && SyncNow() != 0) return 1;
        if (Write(&kInUse, 1, Offset(rec)) != 0) return 1;
    }
    return Sync();
}

int CFileData::Write(const void* data, size_t size, int64_t offset) {
    if (File().WriteAt(data, size, offset) == static_cast<long>(size)) {
        dirty_ = true;
        return 0;
    }
    SysError(fileName_.c_str());
    return 1;
}

int CFileData::SyncNow() {
    if (File().Sync() != 0) {
        SysError(fileName_.c_str());
        return 1;
    }
    dirty_ = false;
    return 0;
}

int CFileData::Sync() {
    return deferSync_ ? 0 : SyncNow();
}

void CFileData::CloseIf(int close) {
    if (close) Close();
}

// ---------------------------------------------------------------------------------------------
// Import lines

ImportLine ParseImportLine(std::string_view line, CTokenString& tokens, char& command) {
    // A carriage return before the line feed is not part of the line's length.
    const size_t length = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (length > kImportLineMax) return ImportLine::kTooLong;
    tokens.Tokenize(line);
    if (tokens.GetNumToken() == 0) return ImportLine::kEnd;
    command = static_cast<char>(std::toupper(static_cast<unsigned char>(tokens.Get(0)[0])));
    return ImportLine::kCommand;
}

// ---------------------------------------------------------------------------------------------
// The indexes

// What a list keeps in memory to find its records by key. Positions count in key order and
// hold only until the next change; every call runs under the list's lock.
class CFileDataArray::Index {
public:
    virtual ~Index() = default;
    virtual int Count() const = 0;
    // The position of the record whose key equals key's (an object of the list), or -1.
    virtual int Find(const void* key) = 0;
    virtual int Rec(int pos) const = 0;
    // The object at pos, which stays the index's; null when it cannot be made.
    virtual void* Object(int pos) = 0;
    // Indexes obj, stored in slot rec, whose key is not indexed yet; the index then owns obj.
    // 0, or 1 when there was no memory: nothing changed and obj stays the caller's.
    virtual int Insert(int rec, void* obj) = 0;
    // Drops the entry at pos and releases its object.
    virtual void Erase(int pos) = 0;
    // The entry at pos now stands for obj, stored in slot rec; the index owns obj.
    virtual void Replace(int pos, int rec, void* obj) = 0;
    // A load: room for about n records, each in-use slot collected in slot order (nonzero
    // stops the load), then one sort that merges them in. The first slot of a key wins, and
    // a key already indexed keeps its entry; the others are logged and stay on the disk.
    virtual void Reserve(size_t n) = 0;
    virtual int Collect(int rec, const char* payload) = 0;
    virtual void Finish() = 0;
    // Releases every entry and its object.
    virtual void Clear() = 0;
    // Exchanges the entries with other, an index of the same kind.
    virtual void SwapWith(Index& other) = 0;
};

// An object per record, in a CSortedArray ordered by the list's Compare. Entries come from
// blocks, so that a load of many records is not as many small allocations.
class CFileDataArray::ObjectIndex final : public CFileDataArray::Index {
public:
    explicit ObjectIndex(CFileDataArray& owner) : owner_(owner), sorted_(owner) {}

    int Count() const override { return sorted_.GetNumUsed(); }
    int Find(const void* key) override {
        Entry probe{-1, const_cast<void*>(key)};
        int pos = -1;
        return sorted_.Search(&probe, pos) == 0 ? pos : -1;
    }
    int Rec(int pos) const override { return At(pos)->rec; }
    void* Object(int pos) override { return At(pos)->obj; }
    int Insert(int rec, void* obj) override {
        Entry* e = NewEntry(rec, obj);
        if (sorted_.Insert(e) == 0) return 0;
        spare_.push_back(e);
        return 1;
    }
    void Erase(int pos) override {
        Entry* e = At(pos);
        sorted_.DeleteAt(pos);
        owner_.FreeObject(e->obj);
        spare_.push_back(e);
    }
    void Replace(int pos, int rec, void* obj) override {
        Entry* e = At(pos);
        if (e->obj != obj) owner_.FreeObject(e->obj);
        *e = Entry{rec, obj};
    }
    void Reserve(size_t n) override { loaded_.reserve(n); }
    int Collect(int rec, const char* payload) override {
        void* obj = owner_.NewObject();
        if (obj == nullptr) return 1;
        owner_.DiskToMem(payload, obj);
        loaded_.push_back(Entry{rec, obj});
        return 0;
    }
    void Finish() override;
    void Clear() override {
        for (int i = 0; i < sorted_.GetNumUsed(); ++i)
            owner_.FreeObject(At(i)->obj);
        sorted_.RemoveAll();
        blocks_.clear();
        spare_.clear();
        blockSize_ = blockUsed_ = entries_ = 0;
    }
    void SwapWith(Index& other) override {
        auto& o = static_cast<ObjectIndex&>(other);
        sorted_.Swap(o.sorted_);
        blocks_.swap(o.blocks_);
        spare_.swap(o.spare_);
        std::swap(blockSize_, o.blockSize_);
        std::swap(blockUsed_, o.blockUsed_);
        std::swap(entries_, o.entries_);
    }

private:
    struct Entry {
        int rec;
        void* obj;
    };
    class Sorted : public CSortedArray {
    public:
        explicit Sorted(const CFileDataArray& owner) : CSortedArray(100, 10), owner_(owner) {}
        int Compare(const void* element, const void* key) const override {
            return owner_.Compare(static_cast<const Entry*>(element)->obj,
                                  static_cast<const Entry*>(key)->obj);
        }

    private:
        const CFileDataArray& owner_;
    };

    Entry* At(int pos) const { return static_cast<Entry*>(sorted_.At(pos)); }
    Entry* NewEntry(int rec, void* obj) {
        Entry* e;
        if (!spare_.empty()) {
            e = spare_.back();
            spare_.pop_back();
        } else {
            if (blockUsed_ == blockSize_) AddBlock(std::max<size_t>(64, entries_ / 2));
            e = &blocks_.back()[blockUsed_++];
        }
        *e = Entry{rec, obj};
        return e;
    }
    void AddBlock(size_t size) {
        blocks_.push_back(std::make_unique<Entry[]>(size));
        blockSize_ = size;
        blockUsed_ = 0;
        entries_ += size;
    }
    bool Less(const Entry& a, const Entry& b) const {
        const int c = owner_.Compare(a.obj, b.obj);
        return c < 0 || (c == 0 && a.rec < b.rec);
    }
    void SortLoaded();

    CFileDataArray& owner_;
    Sorted sorted_;
    std::vector<Entry> loaded_;
    std::vector<std::unique_ptr<Entry[]>> blocks_;
    std::vector<Entry*> spare_;
    size_t blockSize_ = 0;
    size_t blockUsed_ = 0;
    size_t entries_ = 0;
};

void CFileDataArray::ObjectIndex::SortLoaded() {
    // Objects made from neighbouring slots lie close in memory: blocks of them sort in the
    // cache, and a merge of the blocks then reaches each object about once, where a sort over
    // the whole range would miss the cache at every level.
    const auto less = [this](const Entry& a, const Entry& b) { return Less(a, b); };
    constexpr size_t kBlock = 4096;
    const size_t n = loaded_.size();
    struct Run {
        size_t pos;
        size_t end;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < n; i += kBlock) {
        const size_t end = std::min(n, i + kBlock);
        std::sort(loaded_.begin() + i, loaded_.begin() + end, less);
        runs.push_back(Run{i, end});
    }
    if (runs.size() < 2) return;
    const auto later = [&](const Run& a, const Run& b) {
        return less(loaded_[b.pos], loaded_[a.pos]);
    };
    std::make_heap(runs.begin(), runs.end(), later);
    std::vector<Entry> merged;
    merged.reserve(n);
    while (!runs.empty()) {
        std::pop_heap(runs.begin(), runs.end(), later);
        Run& run = runs.back();
        merged.push_back(loaded_[run.pos++]);
        if (run.pos == run.end) {
            runs.pop_back();
        } else {
            std::push_heap(runs.begin(), runs.end(), later);
        }
    }
    loaded_.swap(merged);
}

void CFileDataArray::ObjectIndex::Finish() {
    SortLoaded();
    std::vector<void*> kept;
    kept.reserve(loaded_.size());
    const Entry* last = nullptr;
    for (const Entry& e : loaded_) {
        const Entry* first = nullptr;
        if (last != nullptr && owner_.Compare(last->obj, e.obj) == 0) {
            first = last;
        } else if (const int pos = Find(e.obj); pos >= 0) {
            first = At(pos);
        }
        if (first != nullptr) {
            owner_.LogInfo("Record duplicato %d/%d", e.rec, first->rec);
            owner_.FreeObject(e.obj);
            continue;
        }
        Entry* entry = NewEntry(e.rec, e.obj);
        owner_.LogDebug("Load at %p record %d", static_cast<void*>(entry), entry->rec);
        kept.push_back(entry);
        last = entry;
    }
    std::vector<Entry>().swap(loaded_);
    if (sorted_.GetNumUsed() > 0) {
        const auto before = [this](const void* a, const void* b) {
            return owner_.Compare(static_cast<const Entry*>(a)->obj,
                                  static_cast<const Entry*>(b)->obj) < 0;
        };
        std::vector<void*> merged;
        merged.reserve(sorted_.GetNumUsed() + kept.size());
        for (int i = 0; i < sorted_.GetNumUsed(); ++i)
            merged.push_back(sorted_.At(i));
        const auto middle = merged.insert(merged.end(), kept.begin(), kept.end());
        std::inplace_merge(merged.begin(), middle, merged.end(), before);
        kept.swap(merged);
    }
    if (sorted_.Assign(kept.data(), static_cast<int>(kept.size())) != 0)
        owner_.LogError("%s: memoria esaurita a %zu record", owner_.GetFileName(), kept.size());
}

// Each record's key packed into W bytes beside its slot. The entries lie in a pool and a
// second array holds their pool numbers in key order: a load sorts the pool itself by value
// (small fixed-size entries, in place) and the order is then the identity, while a change
// moves only four bytes per entry of the order, less than an index of pointers moves. A
// record is read from the file only when its object is asked for; that object is kept until
// its key changes, as the contract of Find wants.
template <size_t W> class CFileDataArray::PackedIndex final : public CFileDataArray::Index {
    static_assert(W % 8 == 0, "keys are compared a word at a time");

public:
    PackedIndex(CFileDataArray& owner, CFileData& file)
        : owner_(owner), file_(file), disk_(owner.GetRecordSize()) {}

    int Count() const override { return static_cast<int>(order_.size()); }
    int Find(const void* key) override { return Position(KeyOf(key, -1)); }
    int Rec(int pos) const override { return pool_[order_[pos]].rec; }
    void* Object(int pos) override {
        const int rec = Rec(pos);
        const auto known = objects_.find(rec);
        if (known != objects_.end()) return known->second;
        if (file_.ReadSlot(rec, disk_.data()) != 0) {
            owner_.LogError("%s: record %d illeggibile", owner_.GetFileName(), rec);
            return nullptr;
        }
        void* obj = owner_.NewObject();
        if (obj == nullptr) return nullptr;
        owner_.DiskToMem(disk_.data(), obj);
        objects_.emplace(rec, obj);
        return obj;
    }
    int Insert(int rec, void* obj) override {
        if (Place(KeyOf(obj, rec)) != 0) return 1;
        // The file holds the record now; the index keeps only its key.
        owner_.FreeObject(obj);
        return 0;
    }
    void Erase(int pos) override {
        const uint32_t entry = order_[pos];
        Forget(pool_[entry].rec, nullptr);
        order_.erase(order_.begin() + pos);
        spare_.push_back(entry);
    }
    void Replace(int pos, int rec, void* obj) override {
        Item& item = pool_[order_[pos]];
        Forget(item.rec, obj);
        item.rec = rec;
        owner_.FreeObject(obj);
    }
    // A little room beyond the load, so that the first changes after it do not copy the pool.
    void Reserve(size_t n) override { loaded_.reserve(n + n / 16 + 64); }
    int Collect(int rec, const char* payload) override {
        Item item{};
        owner_.DiskKey(payload, item.key);
        item.rec = rec;
        try {
            loaded_.push_back(item);
        } catch (const std::bad_alloc&) {
            owner_.LogError("%s: memoria esaurita a %zu record", owner_.GetFileName(),
                            loaded_.size());
            return 1;
        }
        return 0;
    }
    void Finish() override;
    void Clear() override {
        for (const auto& known : objects_)
            owner_.FreeObject(known.second);
        objects_.clear();
        std::vector<Item>().swap(pool_);
        std::vector<uint32_t>().swap(order_);
        std::vector<uint32_t>().swap(spare_);
    }
    void SwapWith(Index& other) override {
        auto& o = static_cast<PackedIndex&>(other);
        pool_.swap(o.pool_);
        order_.swap(o.order_);
        spare_.swap(o.spare_);
        objects_.swap(o.objects_);
    }

private:
    struct Item {
        unsigned char key[W];
        int rec;
    };
    // memcmp's order, a word at a time: a load sorts by millions of these, and the library's
    // memcmp is a call where this is a few inlined instructions.
    static int KeyCompare(const Item& a, const Item& b) {
        for (size_t i = 0; i < W; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a.key + i, 8);
            std::memcpy(&y, b.key + i, 8);
            if (x != y) return BigEndian(x) < BigEndian(y) ? -1 : 1;
        }
        return 0;
    }
    static uint64_t BigEndian(uint64_t word) {
        if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
        return word;
    }
    Item KeyOf(const void* obj, int rec) {
        owner_.FillDisk(disk_, obj);
        Item item{};
        owner_.DiskKey(disk_.data(), item.key);
        item.rec = rec;
        return item;
    }
    // The first position in key order whose key is not below item's.
    size_t LowerBound(const Item& item) const {
        const auto it = std::lower_bound(
            order_.begin(), order_.end(), item,
            [this](uint32_t entry, const Item& key) { return KeyCompare(pool_[entry], key) < 0; });
        return static_cast<size_t>(it - order_.begin());
    }
    // The position of the entry with item's key, or -1.
    int Position(const Item& item) const {
        const size_t pos = LowerBound(item);
        return pos < order_.size() && KeyCompare(pool_[order_[pos]], item) == 0
                   ? static_cast<int>(pos)
                   : -1;
    }
    // Adds item, whose key is not indexed yet: 0, or 1 when there was no memory.
    int Place(const Item& item) {
        const size_t pos = LowerBound(item);
        const bool reuse = !spare_.empty();
        const uint32_t entry = reuse ? spare_.back() : static_cast<uint32_t>(pool_.size());
        try {
            if (!reuse) pool_.push_back(item);
            try {
                order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(pos), entry);
            } catch (const std::bad_alloc&) {
                if (!reuse) pool_.pop_back();
                throw;
            }
        } catch (const std::bad_alloc&) {
            return 1;
        }
        if (reuse) {
            pool_[entry] = item;
            spare_.pop_back();
        }
        return 0;
    }
    // The object read for slot rec goes, unless it is keep (the caller's, released by it).
    void Forget(int rec, const void* keep) {
        const auto known = objects_.find(rec);
        if (known == objects_.end()) return;
        if (known->second != keep) owner_.FreeObject(known->second);
        objects_.erase(known);
    }

    CFileDataArray& owner_;
    CFileData& file_;
    std::vector<char> disk_;
    std::vector<Item> pool_;       // entries, in no particular order after changes
    std::vector<uint32_t> order_;  // pool numbers in key order
    std::vector<uint32_t> spare_;  // pool numbers free for reuse
    std::vector<Item> loaded_;
    std::map<int, void*> objects_; // records read for Find and At, by slot
};

template <size_t W> void CFileDataArray::PackedIndex<W>::Finish() {
    // Equal keys in slot order, so that the lowest slot comes first and wins.
    std::sort(loaded_.begin(), loaded_.end(), [](const Item& a, const Item& b) {
        const int c = KeyCompare(a, b);
        return c < 0 || (c == 0 && a.rec < b.rec);
    });
    size_t kept = 0;
    for (size_t i = 0; i < loaded_.size(); ++i) {
        const Item& e = loaded_[i];
        int first = -1;
        if (kept > 0 && KeyCompare(loaded_[kept - 1], e) == 0) {
            first = loaded_[kept - 1].rec;
        } else if (const int pos = Position(e); pos >= 0) {
            first = Rec(pos);
        }
        if (first >= 0) {
            owner_.LogInfo("Record duplicato %d/%d", e.rec, first);
            continue;
        }
        loaded_[kept++] = e;
    }
    loaded_.resize(kept);
    try {
        if (order_.empty()) {
            // The sorted load becomes the pool, in key order already.
            pool_.swap(loaded_);
            spare_.clear();
            order_.resize(pool_.size());
            std::iota(order_.begin(), order_.end(), 0u);
        } else {
            for (const Item& e : loaded_)
                if (Place(e) != 0) throw std::bad_alloc();
        }
    } catch (const std::bad_alloc&) {
        owner_.LogError("%s: memoria esaurita a %zu record", owner_.GetFileName(), pool_.size());
    }
    std::vector<Item>().swap(loaded_);
}

// ---------------------------------------------------------------------------------------------
// CFileDataArray

// The list an import rebuilds beside the live one after a P line; it replaces the live file
// by a rename only when it is whole on the disk.
class CFileDataArray::Rebuild {
public:
    explicit Rebuild(CFileDataArray& owner)
        : file(owner.GetFileName(), owner.GetRecordSize()),
          temp(std::string(owner.GetFileName()) + ".new"), index(owner.MakeIndex(file)),
          buffer(owner.GetRecordSize()) {
        file.SetPrivate(owner.IsPrivate());
        file.SetScratch(true);
        file.DeferSync(true);
    }
    Store GetStore() { return Store{file, *index, buffer}; }

    // The record file with the operations a rebuild needs opened up.
    struct File : CFileData {
        using CFileData::BeginReplacement;
        using CFileData::CFileData;
        using CFileData::CommitReplacement;
        using CFileData::DeferSync;
        using CFileData::DropReplacement;
        using CFileData::Flush;
        using CFileData::SetScratch;
    } file;
    std::string temp;
    std::unique_ptr<Index> index;
    std::vector<char> buffer;
};

CFileDataArray::CFileDataArray(const char* fileName, int recordSize)
    : CFileData(fileName, recordSize), index_(MakeIndex(*this)), bufferDisk_(recordSize) {
    SetClass("CFileDataArray");
}

CFileDataArray::~CFileDataArray() {
    // The objects can only be released by the concrete list, which has gone by now.
    if (index_->Count() > 0)
        LogError("%s: %d record non rilasciati", GetFileName(), index_->Count());
}

std::unique_ptr<CFileDataArray::Index> CFileDataArray::MakeIndex(CFileData& file) {
    if (keyWidth_ <= 0) return std::make_unique<ObjectIndex>(*this);
    if (keyWidth_ <= 8) return std::make_unique<PackedIndex<8>>(*this, file);
    if (keyWidth_ <= 16) return std::make_unique<PackedIndex<16>>(*this, file);
    if (keyWidth_ <= 24) return std::make_unique<PackedIndex<24>>(*this, file);
    if (keyWidth_ <= 32) return std::make_unique<PackedIndex<32>>(*this, file);
    if (keyWidth_ <= 48) return std::make_unique<PackedIndex<48>>(*this, file);
    return std::make_unique<PackedIndex<kPackedKeyMax>>(*this, file);
}

void CFileDataArray::PackIndex(int keyWidth) {
    VASSERT(keyWidth > 0 && keyWidth <= kPackedKeyMax);
    CLock lock(lock_);
    VASSERT(index_->Count() == 0);
    keyWidth_ = keyWidth;
    index_ = MakeIndex(*this);
}

int CFileDataArray::OnLoad(int) {
    return 0;
}

std::string CFileDataArray::ImportLineForLog(const CTokenString& tokens) const {
    std::string text;
    tokens.Join(text);
    return text;
}

void CFileDataArray::DiskKey(const void*, unsigned char*) const {}

int CFileDataArray::GetCount() const {
    return index_->Count();
}

void* CFileDataArray::At(int i) const {
    CLock lock(lock_);
    return index_->Object(i);
}

int CFileDataArray::RecordAt(int i) const {
    return index_->Rec(i);
}

void CFileDataArray::ReleaseAll() {
    CLock lock(lock_);
    index_->Clear();
}

void* CFileDataArray::Find(const void* key) {
    CLock lock(lock_);
    const int pos = index_->Find(key);
    return pos >= 0 ? index_->Object(pos) : nullptr;
}

int CFileDataArray::ReadRecord(const void* key, void* out) {
    CLock lock(lock_);
    const int pos = index_->Find(key);
    if (pos < 0) return 1;
    if (ReadSlot(index_->Rec(pos), bufferDisk_.data()) != 0) {
        LogError("%s: record %d illeggibile", GetFileName(), index_->Rec(pos));
        return 1;
    }
    DiskToMem(bufferDisk_.data(), out);
    return 0;
}

void CFileDataArray::FillDisk(std::vector<char>& buffer, const void* obj) {
    std::memset(buffer.data(), ' ', buffer.size());
    MemToDisk(obj, buffer.data());
}

CFileDataArray::Change CFileDataArray::AddTo(Store store, void* obj, int close) {
    if (store.index.Find(obj) >= 0) return kRefused;
    FillDisk(store.buffer, obj);
    const int rec = store.file.Append(store.buffer.data(), close);
    if (rec < 0) return kWriteFailed;
    if (store.index.Insert(rec, obj) != 0) {
        // No room in memory: the slot must not come back at the next load either.
        return store.file.DeleteRecord(rec, close) == 0 ? kRefused : kWriteFailed;
    }
    return kDone;
}

CFileDataArray::Change CFileDataArray::DeleteFrom(Store store, const void* key, int close) {
    const int pos = store.index.Find(key);
    if (pos < 0) return kRefused;
    if (store.file.DeleteRecord(store.index.Rec(pos), close) != 0) return kWriteFailed;
    store.index.Erase(pos);
    return kDone;
}

int CFileDataArray::Add(void* obj, int close) {
    CLock lock(lock_);
    return AddTo(Store{*this, *index_, bufferDisk_}, obj, close) == kDone ? 0 : 1;
}

int CFileDataArray::Update(void* obj) {
    CLock lock(lock_);
    const int pos = index_->Find(obj);
    if (pos < 0) return 1;
    const int old = index_->Rec(pos);
    // The new form goes to another slot and the old one is freed after it: a crash in
    // between leaves both whole, never one half overwritten.
    FillDisk(bufferDisk_, obj);
    const int rec = Append(bufferDisk_.data(), 0);
    if (rec < 0) {
        Close();
        return 1;
    }
    if (DeleteRecord(old, 1) != 0) {
        if (DeleteRecord(rec, 1) != 0)
            LogError("%s: record %d e %d con la stessa chiave", GetFileName(), old, rec);
        return 1;
    }
    LogDebug("Update record %d -> %d", old, rec);
    index_->Replace(pos, rec, obj);
    return 0;
}

int CFileDataArray::Put(void* obj, int close) {
    bool known;
    {
        CLock lock(lock_);
        known = index_->Find(obj) >= 0;
    }
    return known ? Update(obj) : Add(obj, close);
}

int CFileDataArray::Delete(const void* key) {
    CLock lock(lock_);
    return DeleteFrom(Store{*this, *index_, bufferDisk_}, key, 1) == kDone ? 0 : 1;
}

int CFileDataArray::Load() {
    CLock lock(lock_);
    const int64_t slots = WholeSlots();
    if (slots > 0) index_->Reserve(static_cast<size_t>(slots));
    int n = 0;
    Scan([&](int rec, const char* payload) {
        if (OnLoad(n++) != 0) return 1;
        return index_->Collect(rec, payload);
    });
    index_->Finish();
    return index_->Count();
}

int CFileDataArray::Purge() {
    CLock lock(lock_);
    const uint64_t start = vireo::platform::MonotonicMillis();
    // The file goes first: when it cannot be deleted the list stays as it is.
    if (Remove() != 0) return -1;
    const int count = index_->Count();
    index_->Clear();
    LogInfo("%s Purged %d in %ld", GetFileName(), count,
            static_cast<long>(vireo::platform::MonotonicMillis() - start));
    return count;
}

int CFileDataArray::StartRebuild(std::unique_ptr<Rebuild>& rebuild) {
    if (rebuild == nullptr) {
        rebuild = std::make_unique<Rebuild>(*this);
    } else {
        rebuild->index->Clear();
    }
    return rebuild->file.BeginReplacement(rebuild->temp.c_str());
}

void CFileDataArray::DropRebuild(Rebuild& rebuild) {
    rebuild.index->Clear();
    rebuild.file.DropReplacement();
}

int CFileDataArray::CommitRebuild(Rebuild& rebuild) {
    const uint64_t start = vireo::platform::MonotonicMillis();
    // The long sync happens before the lock; the commit's own sync then finds little to do.
    if (rebuild.file.Flush() != 0) return 1;
    CLock lock(lock_);
    Close();
    if (rebuild.file.CommitReplacement() != 0) return 1;
    AdoptLayout(rebuild.file);
    const int count = index_->Count();
    index_->Clear();
    index_->SwapWith(*rebuild.index);
    LogInfo("%s Purged %d in %ld", GetFileName(), count,
            static_cast<long>(vireo::platform::MonotonicMillis() - start));
    return 0;
}

CFileDataArray::Change CFileDataArray::ImportAdd(Rebuild* rebuild, void* obj) {
    if (rebuild != nullptr) return AddTo(rebuild->GetStore(), obj, 0);
    CLock lock(lock_);
    DeferSync(true);
    const Change rc = AddTo(Store{*this, *index_, bufferDisk_}, obj, 0);
    DeferSync(false);
    return rc;
}

CFileDataArray::Change CFileDataArray::ImportDelete(Rebuild* rebuild, const void* key) {
    if (rebuild != nullptr) return DeleteFrom(rebuild->GetStore(), key, 0);
    CLock lock(lock_);
    DeferSync(true);
    const Change rc = DeleteFrom(Store{*this, *index_, bufferDisk_}, key, 0);
    DeferSync(false);
    return rc;
}

int CFileDataArray::ImportLines(const char* path, CLineReader& reader,
                                std::unique_ptr<Rebuild>& rebuild, bool& failed) {
    int count = 0;
    std::string line;
    CTokenString tokens;
    for (;;) {
        const CLineReader::Result r = reader.Next(line);
        if (r == CLineReader::kEnd) break;
        if (r == CLineReader::kError) {
            SysError(path);
            failed = true;
            break;
        }
        if (r == CLineReader::kTooLong) {
            LogWarning("Import %s riga oltre %zu caratteri ignorata", path, kImportLineMax);
            continue;
        }
        char command = 0;
        const ImportLine kind = ParseImportLine(line, tokens, command);
        if (kind == ImportLine::kTooLong) {
            LogWarning("Import %s riga oltre %zu caratteri ignorata", path, kImportLineMax);
            continue;
        }
        if (kind == ImportLine::kEnd) break;
        if (command == 'P') {
            if (StartRebuild(rebuild) != 0) {
                failed = true;
                break;
            }
            continue;
        }
        if (command != 'A' && command != 'D') {
            LogWarning("Import %s bad command %s", path, tokens.Get(0));
            break;
        }
        const std::string shown = ImportLineForLog(tokens);
        void* obj = NewObject();
        if (obj == nullptr || TokenToMem(tokens, obj) != 0) {
            LogWarning("Import %s errore conversione %s", path, shown.c_str());
            if (obj != nullptr) FreeObject(obj);
            continue;
        }
        Change rc;
        if (command == 'A') {
            LogDebug("Import %s %s ", path, shown.c_str());
            rc = ImportAdd(rebuild.get(), obj);
            if (rc != kDone) {
                LogWarning("Errore Import %s %s", path, shown.c_str());
                FreeObject(obj);
            }
        } else {
            LogInfo("Delete %s %s ", path, shown.c_str());
            rc = ImportDelete(rebuild.get(), obj);
            if (rc != kDone) LogWarning("Errore delete %s %s", path, shown.c_str());
            FreeObject(obj);
        }
        if (rc == kDone) ++count;
        // A rebuilt list that missed a write would replace the whole list with less.
        if (rc == kWriteFailed && rebuild != nullptr) {
            failed = true;
            break;
        }
    }
    return count;
}

int CFileDataArray::Import(const char* path) {
    OsFile in;
    if (in.Open(path, OsFile::kRead) != 0) {
        SysError(path);
        return -1;
    }
    // One more for a carriage return; ParseImportLine applies the limit itself.
    CLineReader reader([&in](char* buffer, size_t size) { return in.Read(buffer, size); },
                       kImportLineMax + 1);
    std::unique_ptr<Rebuild> rebuild;
    bool failed = false;
    int count = ImportLines(path, reader, rebuild, failed);
    in.Close();
    if (rebuild != nullptr) {
        if (failed || CommitRebuild(*rebuild) != 0) {
            LogWarning("Import %s: lista %s lasciata com'era", path, GetFileName());
            DropRebuild(*rebuild);
            failed = true;
        }
    }
    CLock lock(lock_);
    // The changes count as done only once they are on the disk.
    if (Flush() != 0) failed = true;
    Close();
    return failed ? -1 : count;
}
